// The header field store: line splitting, trimming, case-insensitive names, ordering, header text,
// calls through the object, the stream form and the 65,535-field limit.
#include "message/mess_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"

namespace {

// Pins down how a TMessFields store treats names, values, header text, its stream form and its
// count limit, using only its public calls. Each test builds its own stores, so the tests can run
// in any order. The stream tests write a store with TMessFields::Streamer into a TMemObjOutStream,
// then either compare the bytes with a vector built from Header and AppendString, or read them
// back through TMemObjInStream. TRecordingFields logs the SetField calls that reach it, which
// shows whether other calls go through the virtual method.
struct TLineCase {
    const char* line;
    int result;
    const char* name;  // the field it stores (when result is 1)
    const char* value;
};

TEST(MessFieldsTest, AddLineSplitsAndTrimsNewFields) {
    const TLineCase cases[] = {
        {"Subject:", 1, "Subject", ""},
        {"  From :  x y  ", 1, "From", "x y"},
        {"X-Note:\tvalue", 1, "X-Note", "value"},
        {"Date: Tue, 1 Jan 1996 10:30:15 +0100", 1, "Date", "Tue, 1 Jan 1996 10:30:15 +0100"},
        {"no colon here", 0, nullptr, nullptr},
        {"   : value", 0, nullptr, nullptr},
        {":", 0, nullptr, nullptr},
    };
    for (const TLineCase& c : cases) {
        TMessFields fields;
        EXPECT_EQ(fields.AddLine(c.line), c.result) << c.line;
        // Refused lines have null name and value pointers, so the loop must move on before the
        // checks below use them.
        if (c.result == 0) {
            EXPECT_EQ(fields.GetCount(), 0) << c.line;
            continue;
        }
        // An assertion, because FindField's result is dereferenced below and there must be a field
        // to find.
        ASSERT_EQ(fields.GetCount(), 1);
        EXPECT_TRUE(fields.HasField(c.name));
        EXPECT_EQ(fields.FindField(c.name)->Name, c.name) << c.line;
        EXPECT_EQ(fields.GetField(c.name), c.value) << c.line;
    }
}

TEST(MessFieldsTest, ReplacementKeepsTheFirstSpellingAndDoesNotTrim) {
    TMessFields fields;
    fields.AddLine("X-Note:\tvalue");
    // The name is already stored, so this is a replacement: the tab after the colon stays in the
    // value, while the first AddLine, which created the field, dropped it.
    fields.AddLine("x-note:\tvalue");
    EXPECT_EQ(fields.GetCount(), 1);
    EXPECT_EQ(fields.GetField("X-NOTE"), "\tvalue");
    EXPECT_EQ(fields.FindField("x-note")->Name, "X-Note");

    fields.SetField("To", "y");
    fields.SetField("TO", "x");
    EXPECT_EQ(fields.GetCount(), 2);
    EXPECT_EQ(fields.FindField("to")->Name, "To");
    EXPECT_EQ(fields.GetField("to"), "x");
    // Blanks around the name are ignored in finding the field, but the value is stored with its
    // spaces.
    fields.SetField(" \tTo\t ", " padded ");
    EXPECT_EQ(fields.GetField("To"), " padded ");
}

TEST(MessFieldsTest, MissingNamesGiveZeroAndEmpty) {
    TMessFields fields;
    fields.SetField("A", "1");
    EXPECT_EQ(fields.RemoveField("B"), 0);
    EXPECT_EQ(fields.HasField("B"), 0);
    EXPECT_EQ(fields.GetField("B"), "");
    // Removal ignores case as well: "a" takes out the field stored as "A".
    EXPECT_EQ(fields.RemoveField("a"), 1);
    EXPECT_EQ(fields.GetCount(), 0);
    EXPECT_EQ(fields.GetHeaderText(), "");
}

TEST(MessFieldsTest, HeaderTextListsFieldsInNameOrderWithoutPrivateOnes) {
    TMessFields fields;
    // The names go in unsorted, so the expected text can only come from the store's own ordering.
    for (const char* n : {"b", "A", "_hidden", "C"}) fields.SetField(n, std::string("v") + n);
    EXPECT_EQ(fields.GetHeaderText(), "A: vA\r\nb: vb\r\nC: vC\r\n");
    TMessFields subject;
    subject.AddLine("Subject:");
    // An empty value still gives a line, with the space after the colon.
    EXPECT_EQ(subject.GetHeaderText(), "Subject: \r\n");
    TMessFields onlyPrivate;
    onlyPrivate.SetField("_x", "1");
    EXPECT_EQ(onlyPrivate.GetHeaderText(), "");
}

TEST(MessFieldsTest, NamesOrderCaseInsensitivelyWithPrefixesFirstAndUnderscoreAfterLetters) {
    struct TOrderCase {
        const char* smaller;
        const char* greater;
    };
    // The pairs fix the folding direction: "zz" sorts before "_a" only if letters fold to upper
    // case, since 'Z' is 0x5A, '_' is 0x5F and 'z' is 0x7A. The last pair needs bytes compared as
    // unsigned, because 0x80 as a signed char would be negative and sort before 0x7F.
    const TOrderCase cases[] = {
        {"Content-Type", "content-typeX"},
        {"Z", "_"},
        {"zz", "_a"},
        {"a", "B"},
        {"[", "_"} /* 0x5B before 0x5F */,
        {"Subject", "subjectA"},
        {"x\x7f", "x\x80"},
    };
    for (const TOrderCase& c : cases) {
        EXPECT_LT(CompareFieldNames(c.smaller, c.greater), 0) << c.smaller << " < " << c.greater;
        EXPECT_GT(CompareFieldNames(c.greater, c.smaller), 0) << c.greater << " > " << c.smaller;
    }
    EXPECT_EQ(CompareFieldNames("CONTENT-type", "content-TYPE"), 0);
    // These bytes differ by 0x20, just as 'A' and 'a' do, so folding by that bit alone would
    // wrongly make them equal.
    EXPECT_NE(CompareFieldNames("\xc4", "\xe4"), 0);  // only a-z map
}

// A store whose SetField is overridden, as the MIME entities do: every path must reach it.
class TRecordingFields : public TMessFields {
  public:
    std::int16_t SetField(std::string name, std::string value) override {
        // Logged before the call below, which moves both strings away.
        Seen.push_back(name + "=" + value);
        return TMessFields::SetField(std::move(name), std::move(value));
    }
    std::vector<std::string> Seen;
};

TEST(MessFieldsTest, AddLineAndTheStreamReaderCallSetFieldThroughTheObject) {
    TRecordingFields fields;
    fields.AddLine("Subject: hi");
    EXPECT_EQ(fields.Seen, (std::vector<std::string>{"Subject=hi"}));

    TMessFields source;
    source.SetField("b", "2");
    source.SetField("a", "1");
    TMemObjOutStream os;
    os.WriteBase(TMessFields::Streamer(source));
    TMemObjInStream is(os.Data(), os.Size());
    // The streamer gets the derived object, so reading shows whether it calls the override.
    TMessFields::Streamer reader(fields);
    is.ReadBase(reader);
    ASSERT_TRUE(is.Good());
    // Seen is never cleared, so the earlier entry stays in front; "a" comes before "b" because the
    // stream lists fields in name order, not in the order they were set.
    EXPECT_EQ(fields.Seen, (std::vector<std::string>{"Subject=hi", "a=1", "b=2"}));
    EXPECT_EQ(fields.HasField("Subject"), 0);  // reading cleared the store first
}

std::vector<std::uint8_t> Bytes(const TMemObjOutStream& os) {
    return {os.Data(), os.Data() + os.Size()};
}

std::vector<std::uint8_t> Header() {
    return {0x3A, 0x01, 0x01, 0x00, 0x00};
}

void AppendString(std::vector<std::uint8_t>& v, const std::string& s) {
    std::uint32_t n = static_cast<std::uint32_t>(s.size());
    // The length goes out low byte first: the 7 bytes of "spaced\t" are preceded by 07 00 00 00.
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    v.insert(v.end(), s.begin(), s.end());
}

TEST(MessFieldsTest, StreamFormListsAllFieldsInOrderWithSpacesStripped) {
    TMessFields fields;
    fields.SetField("b", "2");
    fields.SetField("A", "1");
    fields.SetField("_hidden", "h");
    fields.SetField("C", "3");
    fields.AddLine("C:  spaced  ");  // a replacement keeps its spaces; the stream strips them
    EXPECT_EQ(fields.GetField("C"), "spaced");
    // AddLine has just stored "spaced" without its spaces, so SetField puts blanks back to give
    // the stream something to strip. Only spaces go: the inner tab survives in the expected bytes.
    fields.SetField("C", "  spaced\t ");
    TMemObjOutStream os;
    os.WriteBase(TMessFields::Streamer(fields));
    std::vector<std::uint8_t> want = Header();
    // The class version 1 that WriteBase puts first, then the count 4 as a word16. The count
    // includes "_hidden", which the header text would leave out.
    want.insert(want.end(), {0x01, 0x00, 0x00, 0x00, 0x04, 0x00});
    for (const char* s : {"A", "1", "b", "2", "C", "spaced\t", "_hidden", "h"}) AppendString(want, s);
    EXPECT_EQ(Bytes(os), want);

    TMessFields empty;
    TMemObjOutStream eos;
    eos.WriteBase(TMessFields::Streamer(empty));
    std::vector<std::uint8_t> emptyWant = Header();
    emptyWant.insert(emptyWant.end(), {0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(Bytes(eos), emptyWant);
}

TEST(MessFieldsTest, ClearFieldsDeletesEverything) {
    TMessFields fields;
    fields.SetField("a", "1");
    fields.SetField("b", "2");
    fields.ClearFields();
    EXPECT_EQ(fields.GetCount(), 0);
    EXPECT_EQ(fields.HasField("a"), 0);
    fields.SetField("a", "3");
    EXPECT_EQ(fields.GetField("A"), "3");
}

// The count travels as a word16: a store never holds more than 65,535 fields, so the stream's count
// always matches the fields that follow it.
TEST(MessFieldsTest, TheFieldAfterTheLastCountIsRefusedAndTheStreamStaysWhole) {
    TMessFields fields;
    char name[16];
    for (unsigned i = 0; i < 0xFFFF; ++i) {
        std::snprintf(name, sizeof name, "X-%05u", i);
        // An assertion, so that a failure stops the loop instead of being reported for thousands
        // of names.
        ASSERT_EQ(fields.SetField(name, "v"), 1);
    }
    EXPECT_EQ(fields.SetField("X-overflow", "v"), 0);
    EXPECT_EQ(fields.AddLine("X-overflow: v"), 0);
    EXPECT_EQ(fields.HasField("X-overflow"), 0);
    // Replacing adds no field, so it is allowed when the store is full.
    EXPECT_EQ(fields.SetField("X-00007", "replaced"), 1);  // replacing still works
    EXPECT_EQ(fields.GetCount(), 0xFFFF);

    // The fields nearly fill this buffer: 65,535 fields of 4 + 7 + 4 + 1 bytes, 11 bytes in front
    // and 7 more for "replaced" make 1,048,578 bytes, 2 more than 1 << 20, so the buffer also has
    // to grow once.
    TMemObjOutStream os(1 << 20);
    os.WriteBase(TMessFields::Streamer(fields));
    ASSERT_TRUE(os.Good());
    // The count follows the 5-byte header and the 4-byte class version, so it lies at offsets 9
    // and 10.
    EXPECT_EQ(os.Data()[9], 0xFF);
    EXPECT_EQ(os.Data()[10], 0xFF);
    TMemObjInStream is(os.Data(), os.Size());
    TMessFields back;
    TMessFields::Streamer reader(back);
    is.ReadBase(reader);
    ASSERT_TRUE(is.Good());
    // Nothing left over means the count matched the fields written after it.
    EXPECT_EQ(is.Remaining(), 0u);
    EXPECT_EQ(back.GetCount(), 0xFFFF);
    EXPECT_EQ(back.GetField("x-00007"), "replaced");
}

}  // namespace
