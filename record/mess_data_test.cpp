// The message record: header unfolding (checked against storing the whole unfolded line again, as the
// record's contract describes it), the plain body and its bound, the MIME body, the stream form byte
// for byte and a round trip through the object stream.
#include "record/mess_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "mime/mime_object.h"

namespace {

bool IsHeaderSpace(char c) {
    return std::strchr(" \t\r\n\v\f", c) != nullptr && c != '\0';
}

// The unfolding as first described: every continuation stores the whole grown line again.
void LiteralHeader(TMessFields& fields, const std::vector<std::string>& lines) {
    std::string pending;
    for (const std::string& raw : lines) {
        std::string line = raw;
        if (!line.empty() && IsHeaderSpace(line[0])) {
            std::size_t skip = 0;
            while (skip < line.size() && IsHeaderSpace(line[skip])) ++skip;
            line = pending + " " + line.substr(skip);
        }
        pending = line;
        fields.AddLine(line);
    }
}

std::vector<std::pair<std::string, std::string>> FieldsOf(const TMessFields& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (TMessFields::Iterator it(fields.Fields()); it; it.Next())
        out.emplace_back(it.Current()->Name, it.Current()->Value);
    return out;
}

std::unique_ptr<TMessData> Build(const std::vector<std::string>& lines) {
    auto record = std::make_unique<TMessData>();
    for (const std::string& line : lines) record->AddDataLine(line);
    return record;
}

TEST(MessDataUnfolding, SameFieldsAsStoringTheWholeLineAgain) {
    const std::vector<std::vector<std::string>> headers = {
        {"Subject: first", "\tsecond"},
        {"Subject: one", " two", "\t three", "  \t four"},
        {" X-Lead: continuation of nothing", "\tmore"},
        {" no colon at all", "\tstill none"},
        {"No colon here", "\tbut: here", " and on"},
        {"Subject:\tleading tab ", "\t", " ", "\tend\t "},
        {"Subject:   ", "\t", "  text  ", "\t"},
        {"Subject: a", "Subject: b\t", "\tc"},
        {": empty name", "\tgoes nowhere"},
        {"To: a@example.org,", "\tb@example.org,", "\tc@example.org"},
        {"Subject: x", "\t\v\f spaced", "\r"},
        {"Subject: x", " ", "\t", "  ", " y ", " ", "\tz"},
        {"Subject:", " ", "\t \t", " y"},
    };
    for (const auto& header : headers) {
        TMessFields literal;
        LiteralHeader(literal, header);
        std::unique_ptr<TMessData> record = Build(header);
        EXPECT_EQ(FieldsOf(*record), FieldsOf(literal)) << "header starting " << header[0];
    }
}

TEST(MessDataUnfolding, EdgeCases) {
    EXPECT_EQ(Build({"Subject: Hello", "\tWorld"})->GetField("Subject"), "Hello World");
    EXPECT_EQ(Build({"Subject: a", " b", "\tc", "  d"})->GetField("Subject"), "a b c d");
    std::unique_ptr<TMessData> lead = Build({"\tX-Lead: value"});
    EXPECT_EQ(lead->GetCount(), 1);
    EXPECT_EQ(lead->GetField("X-Lead"), "value");
    EXPECT_EQ(Build({"\tno colon"})->GetCount(), 0);
}

TEST(MessDataUnfolding, ManyContinuationsStayCheap) {
    // Far too many for storing the grown line again each time to finish in reasonable time.
    TMessData record;
    record.AddDataLine("Received: start");
    for (int i = 0; i < 200000; ++i) record.AddDataLine("\tpart");
    std::string value = record.GetField("Received");
    EXPECT_EQ(value.size(), std::string("start").size() + 200000 * std::string(" part").size());
    EXPECT_EQ(value.substr(0, 16), "start part part ");
}

TEST(MessDataUnfolding, ManyBlankContinuationsStayCheap) {
    // Each blank continuation adds a space to the pending line; none of them may rescan that tail.
    TMessData record;
    record.AddDataLine("Subject: start");
    for (int i = 0; i < 400000; ++i) record.AddDataLine(" ");
    record.AddDataLine("\tend");
    EXPECT_EQ(record.GetField("Subject"), "start" + std::string(400001, ' ') + "end");
}

TEST(MessDataUnfolding, TheHeaderIsBounded) {
    TMessData record;
    record.AddDataLine("Subject: kept");
    const std::string fold(64 * 1024, 'f');
    for (std::size_t i = 0; i < MaxHeaderSize / fold.size() + 4; ++i) record.AddDataLine("\t" + fold);
    record.AddDataLine("To: dropped@example.org");
    const std::string value = record.GetField("Subject");
    EXPECT_LE(value.size(), MaxHeaderSize);
    EXPECT_EQ(value.substr(0, 6), "kept f");
    EXPECT_FALSE(record.HasField("To"));
    EXPECT_EQ(record.LimitPassed(), TRecordLimit::HeaderSize);
    // The empty line still ends the header, and the body is taken.
    record.AddDataLine("");
    record.AddDataLine("body");
    EXPECT_EQ(record.Body, "body\n");
    // The next message has the whole bound again.
    std::unique_ptr<TMessData> next = Build({"To: a@example.org", "", "b"});
    EXPECT_EQ(next->GetField("To"), "a@example.org");
    EXPECT_EQ(next->LimitPassed(), TRecordLimit::None);
}

TEST(MessDataUnfolding, AFieldTheFullStoreCannotTakeIsTold) {
    TMessData record;
    for (int i = 0; i < 65535; ++i) record.AddDataLine("X-" + std::to_string(i) + ": v");
    EXPECT_EQ(record.GetCount(), 65535);
    // Lines that store nothing, and a field already present, leave the record whole.
    record.AddDataLine("no colon");
    record.AddDataLine(": no name");
    record.AddDataLine("X-7: again");
    EXPECT_EQ(record.LimitPassed(), TRecordLimit::None);
    EXPECT_EQ(record.GetField("X-7"), "again");
    record.AddDataLine("Subject: one too many");
    EXPECT_EQ(record.LimitPassed(), TRecordLimit::FieldCount);
    EXPECT_FALSE(record.HasField("Subject"));
}

TEST(MessDataBody, PlainBodyLines) {
    std::unique_ptr<TMessData> record = Build({"Subject: s", "", "a", "", "b"});
    EXPECT_EQ(record->Body, "a\n\nb\n");
    EXPECT_EQ(record->ParseState, 1);
    EXPECT_EQ(record->MimeRoot, nullptr);
    // Without an empty line everything is header.
    std::unique_ptr<TMessData> headerOnly = Build({"Subject: s", "body?"});
    EXPECT_EQ(headerOnly->Body, "");
    EXPECT_EQ(headerOnly->ParseState, 0);
    // Content-Type alone gives no MIME root.
    EXPECT_EQ(Build({"Content-Type: multipart/mixed; boundary=x", "", "--x"})->MimeRoot, nullptr);
}

// A body past its bound is no longer the message that was sent: it is dropped whole (no cut text
// with a notice), and the record tells the bound, so the reception refuses the message.
TEST(MessDataBody, AFloodPassesTheBoundAndDropsTheBody) {
    TMessData record;
    record.AddDataLine("");
    const std::string line(1024 * 1024 - 1, 'x');
    // Exactly at the bound the body is whole.
    for (std::size_t i = 0; i < MaxPlainBodySize / (1024 * 1024); ++i) record.AddDataLine(line);
    EXPECT_EQ(record.Body.size(), MaxPlainBodySize);
    EXPECT_EQ(record.LimitPassed(), TRecordLimit::None);
    EXPECT_EQ(record.HeldTextBytes(), MaxPlainBodySize);
    record.AddDataLine("");
    EXPECT_EQ(record.LimitPassed(), TRecordLimit::Body);
    EXPECT_EQ(record.Body, "");
    record.AddDataLine("later");
    EXPECT_EQ(record.Body, "");
    EXPECT_EQ(record.HeldTextBytes(), 0u);
    // The next message starts afresh.
    std::unique_ptr<TMessData> next = Build({"", "a"});
    EXPECT_EQ(next->Body, "a\n");
    EXPECT_EQ(next->LimitPassed(), TRecordLimit::None);
}

TEST(MessDataBody, MimeBodyGoesToTheRoot) {
    std::unique_ptr<TMessData> record =
        Build({"Mime-Version: 1.0", "Content-Type: text/plain", "Subject: m", "", "hello", "world"});
    ASSERT_NE(record->MimeRoot, nullptr);
    EXPECT_EQ(record->Body, "");
    EXPECT_FALSE(record->HasField("Content-Type"));  // moved into the root
    record->MimeRoot->EndBody();
    EXPECT_EQ(record->MimeRoot->GetText(0, nullptr), "hello\nworld\n");
}

std::vector<std::uint8_t> Stream(const TMessData& record) {
    TMemObjOutStream out;
    out.WriteObject(&record);
    EXPECT_TRUE(out.Good()) << out.ErrorText();
    return std::vector<std::uint8_t>(out.Data(), out.Data() + out.Size());
}

void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void PutString(std::vector<std::uint8_t>& v, const std::string& s) {
    Put32(v, static_cast<std::uint32_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
}

TEST(MessDataStream, FreshRecordByteForByte) {
    TMessData record;
    record.MessageDate = 0x11223344;
    record.ReceivedTime = 0x55667788;
    std::vector<std::uint8_t> want = {0x3A};
    Put32(want, 0x0101);
    want.push_back(0x02);
    want.push_back('[');
    PutString(want, "TMessData");
    Put32(want, 1);
    Put32(want, 1);  // the base part's class version
    want.push_back(0);
    want.push_back(0);  // no fields
    Put32(want, 0xFFFFFFFF);
    PutString(want, "");
    PutString(want, "");
    PutString(want, "INT");
    Put32(want, 0);
    Put32(want, 0);
    Put32(want, 0);
    PutString(want, "");
    PutString(want, "");  // Body
    Put32(want, 0x11223344);
    Put32(want, 0x55667788);
    Put32(want, 0);  // no MIME root
    want.push_back(']');
    EXPECT_EQ(Stream(record), want);
}

TEST(MessDataStream, ShortsAreSignExtendedAndMimeBodyIsEmpty) {
    std::unique_ptr<TMessData> record = Build({"Mime-Version: 1.0", "", "text"});
    record->ClientShort1 = -2;
    record->Body = "not streamed";
    std::vector<std::uint8_t> bytes = Stream(*record);
    std::vector<std::uint8_t> shortWord = {0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), shortWord.begin(), shortWord.end()), bytes.end());
    std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find("not streamed"), std::string::npos);
}

TEST(MessDataStream, RoundTrip) {
    std::unique_ptr<TMessData> plain = Build({"Subject: plain", "From: a@example.org", "", "a", "b"});
    plain->ClientText1 = "one";
    plain->ClientShort2 = -7;
    plain->ClientValue2 = 123456;
    plain->WorkValue1 = 5;
    std::vector<std::uint8_t> bytes = Stream(*plain);
    TMemObjInStream in(bytes.data(), bytes.size());
    std::unique_ptr<TMessData> back = in.ReadObjectAs<TMessData>();
    ASSERT_TRUE(in.Good()) << in.ErrorText();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(FieldsOf(*back), FieldsOf(*plain));
    EXPECT_EQ(back->Body, "a\nb\n");
    EXPECT_EQ(back->ClientText1, "one");
    EXPECT_EQ(back->ClientText3, "INT");
    EXPECT_EQ(back->ClientShort2, -7);
    EXPECT_EQ(back->ClientValue2, 123456);
    EXPECT_EQ(back->WorkValue1, -1);
    EXPECT_EQ(back->MessageDate, plain->MessageDate);
    EXPECT_EQ(back->MimeRoot, nullptr);

    std::unique_ptr<TMessData> mime =
        Build({"Mime-Version: 1.0", "Content-Type: text/plain", "Subject: m", "", "hello"});
    mime->MimeRoot->EndBody();
    bytes = Stream(*mime);
    TMemObjInStream in2(bytes.data(), bytes.size());
    back = in2.ReadObjectAs<TMessData>();
    ASSERT_TRUE(in2.Good()) << in2.ErrorText();
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->MimeRoot, nullptr);
    EXPECT_EQ(back->MimeRoot->GetText(0, nullptr), "hello\n");
    EXPECT_EQ(back->Body, "");
}

TEST(MessDataStream, TruncatedStreamsFailCleanly) {
    std::unique_ptr<TMessData> mime =
        Build({"Mime-Version: 1.0", "Content-Type: text/plain", "Subject: m", "", "hello"});
    mime->MimeRoot->EndBody();
    std::vector<std::uint8_t> bytes = Stream(*mime);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        TMemObjInStream in(bytes.data(), n);
        std::unique_ptr<TMessData> back = in.ReadObjectAs<TMessData>();
        EXPECT_TRUE(!in.Good() || back == nullptr) << n;
    }
}

// The record owns the budget of its MIME entities: the header lines, the text of every part (a part of
// a part too) and what a part header lost count in the record that received them, and in no other.
TEST(MessDataMime, EachRecordCountsTheTextAndFaultsOfItsOwnEntities) {
    const std::string longValue(40 * 1024, 'v');
    std::unique_ptr<TMessData> first =
        Build({"Mime-Version: 1.0", "Content-Type: multipart/mixed; boundary=b", "", "--b",
               "Content-Type: multipart/mixed; boundary=c", "", "--c", "", "abc", "--c--", "--b--"});
    // 17 + 41 header bytes, the two part header lines (41 and 0 bytes of the inner one, then the
    // empty one ends the header), and "abc" with its LF.
    const std::uint64_t header = 17 + 41;
    EXPECT_EQ(first->HeldTextBytes(), header + 41 + 4);
    EXPECT_EQ(first->MimeFault(), TMimeFault::None);
    // A part header line that unfolds past what a part header takes is lost: the fault is the
    // second record's alone.
    std::unique_ptr<TMessData> second =
        Build({"Mime-Version: 1.0", "Content-Type: multipart/mixed; boundary=b", "", "--b",
               "X-Long: " + longValue, " " + longValue, "", "text", "--b--"});
    EXPECT_EQ(second->MimeFault(), TMimeFault::TooBig);
    EXPECT_EQ(first->MimeFault(), TMimeFault::None);
    EXPECT_EQ(first->HeldTextBytes(), header + 41 + 4);
}

}  // namespace
