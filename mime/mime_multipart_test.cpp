/*
 * Feeds body lines to multipart entities and checks the child tree, text views, attachment files,
 * written-out lines and stream bytes that come of them. Most cases go through Received, which
 * takes an entity from its Content-Type through BeginBody, WriteBodyLine and EndBody; the tests
 * then look into Children, using BodyOf for stored bytes and WrittenOut for the way back to lines.
 * Others build trees with AddChild or write stream bytes by hand, to reach depths and counts that
 * the splitter itself would not produce. The fixture gives each test its own download folder,
 * since receiving an attachment writes a file.
 */
#include "mime/mime_multipart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "message/strip_spaces.h"
#include "mime/free_file_name.h"
#include "mime/mime_application.h"
#include "mime/mime_text.h"
#include "platform/test_dir.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// GoogleTest makes a new fixture object for each TEST_F, so the folder and Results are never
// shared between tests.
class MimeMultipartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(Dir.path().empty());
        // The path is relative, so this folder, the attachments written under DownloadDir and the
        // file opened in TwoChildren all depend on the same current directory.
        fs::create_directory("DL");
        DownloadDir = "DL";
        ForgetFreeFileNames();  // every test starts in a fresh folder
    }

    // A multipart entity made from its Content-Type, fed with lines; the results of WriteBodyLine
    // are kept.
    std::unique_ptr<TMimeMultipartObject> Received(const std::string& contentType, const Lines& body) {
        TMessFields header;
        header.AddLine("Content-Type: " + contentType);
        std::unique_ptr<TMimeObject> e = CreateMimeObject(header);
        auto* m = dynamic_cast<TMimeMultipartObject*>(e.get());
        EXPECT_NE(m, nullptr);
        // The cast gives a second pointer to the same object, not ownership. Letting go here keeps
        // e from deleting the entity on return; the pointer made in the return statement owns it
        // from then on.
        e.release();
        m->BeginBody();
        Results.clear();
        for (const std::string& line : body) Results.push_back(m->WriteBodyLine(line));
        // EndBody is needed even when the lines stop early: it finishes a part that is still open
        // and turns a kept preamble into a child.
        m->EndBody();
        return std::unique_ptr<TMimeMultipartObject>(m);
    }
    static std::string BodyOf(const TMimeObject& e) {
        // The explicit length keeps the zero byte that ends a stored body, so expected values
        // count it too: "hello\n\0" is 5 + 1 + 1 = 7 bytes. An entity without a body gives an
        // empty string.
        return e.Body ? std::string(e.Body.get(), std::size_t(e.BodySize)) : std::string();
    }
    static Lines WrittenOut(TMimeObject& e) {
        Lines lines;
        TMimeObjectIterator it(&e);
        std::string line;
        // The iterator's Entity turns null once the last line has been handed out, so testing it
        // before each NextLine collects no extra line at the end.
        while (it.Entity != nullptr) {
            it.NextLine(line);
            lines.push_back(line);
        }
        return lines;
    }

    platform::testing::TempDir Dir;
    // Holds the results of the latest Received call, which clears it first; check it before
    // receiving another entity.
    std::vector<std::int16_t> Results;
};

// DelimitersMatchOnlyWhole replaces lines by position, so index 4 must stay the second delimiter
// and index 9 the closing one. The base64 line AAEC decodes to the bytes 0, 1, 2.
const Lines TwoParts = {"--b",
                        "Content-Type: text/plain",
                        "",
                        "hello",
                        "--b",
                        "Content-Type: application/octet-stream; name=x.bin",
                        "Content-Transfer-Encoding: base64",
                        "",
                        "AAEC",
                        "--b--"};

TEST_F(MimeMultipartTest, TwoChildren) {
    auto m = Received("multipart/mixed; boundary=b", TwoParts);
    EXPECT_EQ(m->Boundary, "b");
    ASSERT_EQ(m->Children.size(), 2u);
    // Header lines, blank lines and body lines all answer 1; the closing delimiter, the last of
    // the ten, is the one that answers 0.
    EXPECT_EQ(Results, (std::vector<std::int16_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_NE(dynamic_cast<TMimeTextObject*>(m->Children[0].get()), nullptr);
    EXPECT_EQ(BodyOf(*m->Children[0]), std::string("hello\n\0", 7));
    EXPECT_EQ(m->Children[0]->GetCount(), 1);  // its Content-Type; other part fields are not kept
    auto* app = dynamic_cast<TMimeApplicationObject*>(m->Children[1].get());
    ASSERT_NE(app, nullptr);
    // The stored name joins folder and file with a backslash, while the test opens the same file
    // with a forward slash.
    EXPECT_EQ(app->GetParam("x-fullname"), "DL\\x.bin");
    std::ifstream in("DL/x.bin", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The length is given because the first byte is zero; without it the expected string would be
    // empty.
    EXPECT_EQ(bytes.str(), std::string("\0\1\2", 3));
    EXPECT_EQ(m->Finished, 1);
    EXPECT_EQ(m->LastChild(), app);
    EXPECT_EQ(m->CountFileAttachments(), 1);
    // The size is the header text plus the children's sizes; delimiter lines add nothing to it.
    EXPECT_EQ(m->TotalSize(), std::int32_t(m->BuildHeaderText().size() + m->Children[0]->TotalSize() +
                                           m->Children[1]->TotalSize()));
}

TEST_F(MimeMultipartTest, DelimitersMatchOnlyWhole) {
    // Each variant differs from "--b" and "--b--" by a space, a letter's case, a missing dash or
    // other characters. Put in place of the second delimiter, it must be taken as text, so the
    // first part runs on to "--b--".
    for (const char* variant : {"--b ", "--B", "--b-", " --b", "--b-x", "--c--", "-xb", "--", "-"}) {
        SCOPED_TRACE(variant);
        Lines body = TwoParts;
        body[4] = variant;
        body[9] = "--b--";
        auto m = Received("multipart/mixed; boundary=\"b\"", body);
        ASSERT_EQ(m->Children.size(), 1u);
        // The would-be second part's header and its undecoded base64 line end up as plain text of
        // the first part, followed by the single zero byte.
        EXPECT_EQ(BodyOf(*m->Children[0]), std::string("hello\n") + variant +
                                               "\nContent-Type: application/octet-stream; name=x.bin\n"
                                               "Content-Transfer-Encoding: base64\n\nAAEC\n" +
                                               std::string(1, '\0'));
    }
}

TEST_F(MimeMultipartTest, PreambleEpilogueAndHeaderlessPart) {
    auto m = Received("multipart/mixed; boundary=b",
                      {"preamble", "--b", "", "text", "--b--", "epilogue", "--b", "", "more"});
    ASSERT_EQ(m->Children.size(), 1u);
    // The 0 for "--b--" stays 0 for all that follows, so the later "--b" does not open a new part
    // and "more" is not received.
    EXPECT_EQ(Results, (std::vector<std::int16_t>{1, 1, 1, 1, 0, 0, 0, 0, 0}));
    TMimeObject& part = *m->Children[0];
    EXPECT_NE(dynamic_cast<TMimeTextObject*>(&part), nullptr);
    EXPECT_EQ(part.Type, "text");
    EXPECT_EQ(part.Subtype, "plain");
    // The blank line right after the delimiter ends an empty part header, and the part then gets
    // the defaults text/plain and us-ascii.
    EXPECT_EQ(part.GetParam("charset"), "us-ascii");
    EXPECT_EQ(BodyOf(part), std::string("text\n\0", 6));
}

// A multipart that never saw a delimiter keeps what it took for its preamble as one text/plain
// child, so the message's only text is not lost; once a delimiter came, the preamble is dropped.
TEST_F(MimeMultipartTest, NoDelimiterKeepsThePreambleAsText) {
    struct Case {
        const char* ContentType;
        Lines Body;
        const char* Text;  // the one child's body, or null for no child
    };
    // Near misses such as "--B" count as preamble text. One empty line is still a line and gives a
    // child holding "\n", while no lines at all give no child. In the last case a delimiter does
    // come, so "dropped" is lost.
    const Case cases[] = {
        {"multipart/mixed", {"Dear all,", "", "see you."}, "Dear all,\n\nsee you.\n"},
        {"multipart/mixed; boundary=b", {"--B", "--b ", "text"}, "--B\n--b \ntext\n"},
        {"multipart/related; boundary=\"b\"", {""}, "\n"},
        {"multipart/mixed; boundary=b", {}, nullptr},
        {"multipart/mixed; boundary=b", {"dropped", "--b", "", "kept"}, "kept\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ContentType);
        auto m = Received(c.ContentType, c.Body);
        if (c.Text == nullptr) {
            EXPECT_TRUE(m->Children.empty());
            continue;
        }
        ASSERT_EQ(m->Children.size(), 1u);
        TMimeObject& part = *m->Children[0];
        EXPECT_NE(dynamic_cast<TMimeTextObject*>(&part), nullptr);
        EXPECT_EQ(part.Subtype, "plain");
        EXPECT_EQ(part.GetParam("charset"), "us-ascii");
        EXPECT_EQ(BodyOf(part), c.Text + std::string(1, '\0'));
        // Outside multipart/alternative, the text view adds a newline after a text child, so
        // "kept\n" is shown as "kept\n\n".
        EXPECT_EQ(m->GetText(0, nullptr), c.Text + std::string("\n"));
    }
    // A nested multipart without delimiters keeps its text the same way, inside its parent.
    auto nested = Received("multipart/mixed; boundary=b",
                           {"--b", "Content-Type: multipart/related; boundary=i", "", "inner text", "--b--"});
    ASSERT_EQ(nested->Children.size(), 1u);
    // The second newline comes from the inner multipart, which shows its kept preamble as it would
    // any text child.
    EXPECT_EQ(nested->Children[0]->GetText(0, nullptr), "inner text\n\n");
}

TEST_F(MimeMultipartTest, MissingCloseAndEndlessHeader) {
    auto open = Received("multipart/mixed; boundary=b", {"--b", "", "last"});
    ASSERT_EQ(open->Children.size(), 1u);
    EXPECT_EQ(BodyOf(*open->Children[0]), std::string("last\n\0", 6));

    // A part header that does not end before the next delimiter takes the delimiter as a header
    // line (without colon, so it is dropped); folded header lines are joined.
    auto endless = Received(
        "multipart/mixed; boundary=b",
        {"--b", "Content-Type: text/html;", "\t charset=latin1", "--b", "X-A: 1", " ", "", "body", "--b--"});
    // The line holding one space starts with white space, so it continues X-A and does not end the
    // header; the empty line after it does. Had it ended the header, the body would start with an
    // empty line.
    ASSERT_EQ(endless->Children.size(), 1u);
    EXPECT_EQ(endless->Children[0]->Subtype, "html");
    EXPECT_EQ(endless->Children[0]->GetParam("charset"), "latin1");
    EXPECT_EQ(BodyOf(*endless->Children[0]), std::string("body\n\0", 6));

    // Without a boundary parameter the boundary is empty, so "--" itself opens a part and "----"
    // closes the multipart.
    auto noBoundary = Received("multipart/mixed", {"--", "", "x", "----", "ignored"});
    ASSERT_EQ(noBoundary->Children.size(), 1u);
    EXPECT_EQ(BodyOf(*noBoundary->Children[0]), std::string("x\n\0", 3));
}

TEST_F(MimeMultipartTest, NestingClosedByTheOuterDelimiter) {
    auto m = Received("multipart/mixed; boundary=b",
                      {"--b", "Content-Type: multipart/alternative;", "   boundary=\"i\"", "", "--i",
                       "Content-Type: text/plain", "", "plain", "--i", "Content-Type: text/html", "", "<p>",
                       "--b", "", "after", "--b--"});
    ASSERT_EQ(m->Children.size(), 2u);
    auto* inner = dynamic_cast<TMimeMultipartObject*>(m->Children[0].get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->Boundary, "i");
    // The parameter keeps its quotes as received, while Boundary holds the bare text that
    // delimiter lines are compared with.
    EXPECT_EQ(inner->GetParam("boundary"), "\"i\"");
    ASSERT_EQ(inner->Children.size(), 2u);
    EXPECT_EQ(BodyOf(*inner->Children[1]), std::string("<p>\n\0", 5));
    // The inner multipart never gets "--i--"; the outer "--b" ends it together with its open html
    // part.
    EXPECT_EQ(inner->Finished, 1);
    EXPECT_EQ(BodyOf(*m->Children[1]), std::string("after\n\0", 7));
    EXPECT_EQ(inner->GetText(0, nullptr), "plain\n");
}

TEST_F(MimeMultipartTest, TextViews) {
    auto mixed = Received("multipart/mixed; boundary=b",
                          {"--b", "", "hi", "--b", "Content-Type: application/pdf; name=p.pdf", "", "x",
                           "--b", "Content-Type: image/png; name=i.png", "", "y", "--b--"});
    // The text part comes first, then the image's path, then a row of 20 plus signs and the path
    // of the pdf, although the pdf was received before the image.
    EXPECT_EQ(mixed->GetText(0, nullptr),
              "hi\n\n"
              "DL\\i.png\n" +
                  std::string(20, '+') + "\nDL\\p.pdf\n");

    auto alternative = Received("multipart/alternative; boundary=b",
                                {"--b", "Content-Type: text/plain", "", "plain", "--b",
                                 "Content-Type: text/html", "", "<b>html</b>", "--b--"});
    EXPECT_EQ(alternative->GetText(0, nullptr), "plain\n");
    EXPECT_EQ(
        alternative->GetText(1, nullptr),
        alternative->BuildHeaderText() + "\n" + alternative->Children[0]->BuildHeaderText() + "\nplain\n");
    // An html child does not displace the plain one, even in the preferred view; the rtf child in
    // the next case does.
    EXPECT_EQ(alternative->GetPreferredText(0, nullptr), "plain\n");

    auto rtf = Received(
        "multipart/alternative; boundary=b",
        {"--b", "Content-Type: text/plain", "", "plain", "--b", "Content-Type: rtf/x", "", "{rtf}", "--b--"});
    EXPECT_EQ(rtf->GetPreferredText(0, nullptr), "{rtf}\n");

    auto noText = Received("multipart/alternative; boundary=b",
                           {"--b", "Content-Type: image/gif; name=g.gif", "", "x", "--b--"});
    EXPECT_EQ(noText->GetText(0, nullptr),
              "DL\\g.gif\n");  // the test is on the type: images are no attachments here
}

TEST_F(MimeMultipartTest, StoreEnabledReachesTheChildren) {
    auto m = Received("multipart/mixed; boundary=b", TwoParts);
    EXPECT_EQ(m->SetStoreEnabled(0), 0);
    // Setting the flag on the multipart must pass it on to the children, as the attachment is one
    // of them and not the multipart itself.
    EXPECT_EQ(m->Children[1]->IsStoreEnabled(), 0);
    EXPECT_EQ(m->IsStoreEnabled(), 0);
}

TEST_F(MimeMultipartTest, DerivedBoundariesOnWriting) {
    // Each pair is an outer boundary and the one derived for a nested multipart. A number after
    // the underscore goes up by one (x_7 gives x_8); without one, _1 is appended. In the last pair
    // the space before 41 and the z after it are ignored, giving y_42.
    const std::pair<const char*, const char*> cases[] = {
        {"", "=====================806638704==_1"},
        {"abc", "abc_1"},
        {"x_7", "x_8"},
        {" y_ 41z ", "y_42"},
    };
    for (const auto& [outer, inner] : cases) {
        TMimeMultipartObject m;
        m.Boundary = outer;
        m.AddChild(std::make_unique<TMimeMultipartObject>());
        m.AddChild(std::make_unique<TMimeTextObject>());
        // Opening the reader is enough to settle the boundaries: it stores the outer one in
        // Boundary and the quoted parameter, and sets the nested multipart's before any line is
        // read.
        EXPECT_EQ(m.OpenReader(), 0);
        const std::string used = *outer ? StripSpaces(outer) : DefaultMimeBoundary;
        EXPECT_EQ(m.Boundary, used);
        EXPECT_EQ(m.GetParam("boundary"), "\"" + used + "\"");
        EXPECT_EQ(static_cast<TMimeMultipartObject&>(*m.Children[0]).Boundary, inner);
    }
    TMimeMultipartObject empty;
    empty.Boundary = "e";
    // A multipart without children still writes an opening delimiter before the closing one.
    EXPECT_EQ(WrittenOut(empty),
              (Lines{"Content-Type: multipart/mixed;charset=us-ascii;boundary=\"e\"", "", "--e", "--e--"}));
}

TEST_F(MimeMultipartTest, WrittenOutLines) {
    auto m = Received("multipart/mixed; boundary=b",
                      {"--b", "Content-Type: multipart/alternative; boundary=i", "", "--i", "", "one",
                       "--i--", "--b", "Content-Transfer-Encoding: quoted-printable", "", "a=3Db", "--b--"});
    // The received inner boundary i is replaced by b_1, derived from the outer b. The last part
    // came without a Content-Type and is written with the default one.
    EXPECT_EQ(WrittenOut(*m), (Lines{
                                  "Content-Type: multipart/mixed;boundary=\"b\"",
                                  "",
                                  "--b",
                                  "Content-Type: multipart/alternative;boundary=\"b_1\"",
                                  "",
                                  "--b_1",
                                  "Content-Type: text/plain;charset=us-ascii",
                                  "",
                                  "one",
                                  "--b_1--",
                                  "--b",
                                  "Content-Transfer-Encoding: Quoted-Printable",
                                  "Content-Type: text/plain;charset=us-ascii",
                                  "",
                                  "a=3Db",
                                  "--b--",
                              }));
    // A second walk gives the same lines.
    EXPECT_EQ(WrittenOut(*m).size(), 16u);
    // The starting value shows that a call which returns 0 leaves the caller's line untouched.
    std::string line = "kept";
    EXPECT_EQ(m->ReadEncodedLine(line), 0);
    EXPECT_EQ(line, "kept");
}

// Lines nesting multiparts 70 deep: the splitter keeps 64 multipart levels, and the part below
// the last one is a text entity of its lines.
Lines DeeplyNested(int depth) {
    Lines lines;
    // Level 1 is the root, whose Content-Type the caller supplies, so depth - 1 part headers are
    // written. Depth 3 gives parts announcing b2 and b3, then "--b3", an empty line, "core", and
    // the closing lines from b3 back to b1.
    for (int level = 1; level < depth; ++level) {
        lines.push_back("--b" + std::to_string(level));
        lines.push_back("Content-Type: multipart/mixed; boundary=b" + std::to_string(level + 1));
        lines.push_back("");
    }
    lines.push_back("--b" + std::to_string(depth));
    lines.push_back("");
    lines.push_back("core");
    for (int level = depth; level >= 1; --level) lines.push_back("--b" + std::to_string(level) + "--");
    return lines;
}

TEST_F(MimeMultipartTest, NestingIsCapped) {
    auto root = Received("multipart/mixed; boundary=b1", DeeplyNested(70));
    TMimeObject* e = root.get();
    int levels = 0;
    while (auto* m = dynamic_cast<TMimeMultipartObject*>(e)) {
        ++levels;
        ASSERT_EQ(m->Children.size(), 1u) << levels;
        e = m->Children[0].get();
    }
    EXPECT_EQ(levels, MaxMimeNesting);
    ASSERT_NE(dynamic_cast<TMimeTextObject*>(e), nullptr);
    // The entity below the cap is of the text class but keeps the type from its header, so the
    // class and Type must not be taken for the same thing.
    EXPECT_EQ(e->Type, "multipart");
    const std::string kept = e->GetText(0, nullptr);
    // The root with b1 is level 1, so the 64th multipart splits at b64. The part inside it
    // announces b65, and its lines, from "--b65" on, are kept unsplit.
    EXPECT_EQ(kept.rfind("--b65\n", 0), 0u);
    EXPECT_NE(kept.find("core\n--b70--\n"), std::string::npos);
    // Each of the 64 multipart levels adds one newline after its child's text.
    EXPECT_EQ(root->GetText(0, nullptr), kept + std::string(64, '\n'));
    EXPECT_EQ(root->CountFileAttachments(), 0);

    TMemObjOutStream os;
    os.WriteObject(root.get());
    ASSERT_TRUE(os.Good()) << os.ErrorText();
    TMemObjInStream is(os.Data(), os.Size());
    std::unique_ptr<TMimeObject> back = is.ReadObjectAs<TMimeObject>();
    ASSERT_TRUE(is.Good()) << is.ErrorText();
    EXPECT_EQ(back->GetText(1, nullptr), root->GetText(1, nullptr));
    EXPECT_EQ(WrittenOut(*back).size(), WrittenOut(*root).size());
}

// A tree built deeper than the cap by other means: the walks stop descending at the cap, the stream
// writer fails its stream, and destruction does not recurse.
TEST_F(MimeMultipartTest, DeeperTreesAreRefusedByTheStreamAndDestroyedWithoutRecursion) {
    auto root = std::make_unique<TMimeMultipartObject>();
    TMimeMultipartObject* at = root.get();
    for (int i = 0; i < 50000; ++i) {
        auto child = std::make_unique<TMimeMultipartObject>();
        // The raw pointer must be taken before the move, which leaves child null.
        TMimeMultipartObject* next = child.get();
        at->AddChild(std::move(child));
        at = next;
    }
    at->AddChild(std::make_unique<TMimeTextObject>());
    EXPECT_EQ(root->CountFileAttachments(), 0);
    EXPECT_GT(root->TotalSize(), 0);
    // Each visited level adds its newline, but the walk ends before it reaches the text entity at
    // the bottom.
    EXPECT_EQ(root->GetText(0, nullptr), std::string(MaxMimeNesting, '\n'));
    // A multipart takes four lines of its own: Content-Type, blank line, opening and closing
    // delimiter. That makes 64 * 4 = 256 lines for the capped walk, against some 200,000 for the
    // whole tree.
    EXPECT_LT(WrittenOut(*root).size(), 400u);
    TMemObjOutStream os;
    os.WriteObject(root.get());
    EXPECT_FALSE(os.Good());
    // Deleting the tree here is itself a check: one nested destructor call per level would go
    // 50,000 deep and could exhaust the stack.
    root.reset();
}

// Low byte first, so Word16(1) is 01 00; Word32 likewise puts its low word first.
std::string Word16(std::uint16_t v) {
    return std::string{char(v & 0xFF), char(v >> 8)};
}
std::string Word32(std::uint32_t v) {
    return Word16(std::uint16_t(v & 0xFFFF)) + Word16(std::uint16_t(v >> 16));
}

// The bytes of multiparts nested depth deep, written by hand.
std::string NestedFrames(int depth) {
    const std::string name = "TMimeMultipartObject";
    std::string frame = "\x02[" + Word32(std::uint32_t(name.size())) + name + Word32(1);
    frame += Word32(1) + Word32(1) + Word16(0) + Word32(0);  // the TMimeObject part: no fields, no body
    // The children count, then the child's whole frame inside this one. For depth 2 the outer
    // count is 1, the inner count is 0, and two closing brackets follow.
    frame += Word16(depth > 1 ? 1 : 0);
    if (depth > 1) frame += NestedFrames(depth - 1);
    return frame + "]";
}

TEST(MimeMultipartStream, ReaderCapsTheNesting) {
    // The two depths lie on either side of the limit: 64 levels must load, while 65 must fail the
    // stream and return no object.
    for (int depth : {MaxMimeNesting, MaxMimeNesting + 1}) {
        const std::string bytes = ":" + Word32(0x101) + NestedFrames(depth);
        TMemObjInStream is(bytes.data(), bytes.size());
        std::unique_ptr<TMimeObject> e = is.ReadObjectAs<TMimeObject>();
        EXPECT_EQ(is.Good(), depth <= MaxMimeNesting) << depth;
        EXPECT_EQ(e != nullptr, depth <= MaxMimeNesting) << depth;
    }
}

TEST(MimeMultipartStream, ChildrenCountIsAWord16) {
    TMimeMultipartObject m;
    for (std::size_t i = 0; i < MaxMimeChildren; ++i)
        ASSERT_TRUE(m.AddChild(std::make_unique<TMimeObject>()));
    // 65,535 is the largest count a 16-bit word can hold; one more child would wrap it to 0 in the
    // stream, so the child is refused and the list stays as it was.
    EXPECT_FALSE(m.AddChild(std::make_unique<TMimeObject>()));
    EXPECT_EQ(m.Children.size(), MaxMimeChildren);
    EXPECT_FALSE(m.AddChild(nullptr));
    TMemObjOutStream os;
    os.WriteObject(&m);
    ASSERT_TRUE(os.Good());
    TMemObjInStream is(os.Data(), os.Size());
    std::unique_ptr<TMimeObject> back = is.ReadObjectAs<TMimeObject>();
    ASSERT_TRUE(is.Good()) << is.ErrorText();
    // Getting the full count back shows that the word is read as unsigned; as a signed value it
    // would be -1.
    EXPECT_EQ(static_cast<TMimeMultipartObject&>(*back).Children.size(), MaxMimeChildren);
}

}  // namespace
