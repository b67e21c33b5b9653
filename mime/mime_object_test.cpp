/*
 * Exercises MIME entities from header text to parsed object, from received lines to stored body,
 * and back to MIME lines or to the object stream and out again. Small helpers build an entity from
 * header lines, feed it a body between BeginBody and EndBody, and collect the lines an iterator
 * gives back. Many tests walk a table of inputs and expected results, with SCOPED_TRACE or a
 * message naming the case that failed. A stored body normally ends in a zero byte that BodySize
 * counts, so expected sizes are one more than the visible text. The key provider is global state,
 * which the encryption test sets and clears itself.
 */
#include "mime/mime_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/crypt_method.h"
#include "codec/quoted_printable.h"
#include "message/file_obj_stream.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "mime/body_buffer.h"
#include "mime/mime_application.h"
#include "mime/mime_multipart.h"
#include "mime/mime_text.h"
#include "mime/mime_writer.h"
#include "platform/test_dir.h"

namespace {

using Lines = std::vector<std::string>;

// CreateMimeObject takes the MIME fields out of the list it is given, so the list is a local one
// that can be thrown away. Lines are complete "Name: value" texts without a line end.
std::unique_ptr<TMimeObject> FromHeader(const Lines& header) {
    TMessFields fields;
    for (const std::string& line : header) fields.AddLine(line);
    return CreateMimeObject(fields);
}

// The three calls must come in this order: lines written before BeginBody are dropped, and EndBody
// adds the terminating zero. Lines carry no line end of their own. Tests that need a decoder set
// Encoding, or a header field that implies it, before they call this.
void Feed(TMimeObject& e, const Lines& lines) {
    e.BeginBody();
    for (const std::string& line : lines) e.WriteBodyLine(line);
    e.EndBody();
}

// The length comes from BodySize, not from a search for a zero, so inner zeros and the terminating
// one are part of the result. A missing body gives an empty string, while a received empty body
// gives one zero byte.
std::string BodyBytes(const TMimeObject& e) {
    return e.Body ? std::string(e.Body.get(), std::size_t(e.BodySize)) : std::string();
}

// Entity turns null once the walk is over. It is tested before each NextLine, so the line
// delivered by the call that ends the walk is still collected.
Lines ReadAllLines(TMimeObject& e) {
    Lines out;
    TMimeObjectIterator it(&e);
    std::string line;
    while (it.Entity != nullptr) {
        it.NextLine(line);
        out.push_back(line);
    }
    return out;
}

// ---- factory and Content-Type ----------------------------------------------------------------------

enum class Kind { Text, Application, Multipart };

// The expectation is not fatal: an entity of none of the three classes, such as a plain
// TMimeObject, marks the test as failed and is still reported as Text.
Kind KindOf(const TMimeObject& e) {
    if (dynamic_cast<const TMimeMultipartObject*>(&e)) return Kind::Multipart;
    if (dynamic_cast<const TMimeApplicationObject*>(&e)) return Kind::Application;
    EXPECT_NE(dynamic_cast<const TMimeTextObject*>(&e), nullptr);
    return Kind::Text;
}

// Params are compared in the order they were parsed, with names in lower case and values as sent,
// their quotes included.
struct ContentTypeCase {
    const char* Value;
    Kind Class;
    const char* Type;
    const char* Subtype;
    std::vector<std::pair<std::string, std::string>> Params;
};

TEST(MimeContentType, ParseCases) {
    // A quoted value may hold semicolons and escaped quotes, but it counts as quoted only if the
    // closing quote ends the parameter. In k="a;b"c the letter after the quote breaks that, so the
    // value is cut at the first semicolon to "a, the rest b"c has no equals sign and is dropped,
    // and d=1 is read normally. A missing closing quote is handled the same way. A space before
    // the slash still gives the type multipart, yet the entity is a text one.
    const ContentTypeCase cases[] = {
        {"TEXT/HTML; Charset=ISO-8859-1", Kind::Text, "text", "html", {{"charset", "ISO-8859-1"}}},
        {"text/html", Kind::Text, "text", "html", {}},
        {"multipart/mixed; boundary=\"b1\"", Kind::Multipart, "multipart", "mixed", {{"boundary", "\"b1\""}}},
        {"multipart /mixed", Kind::Text, "multipart", "mixed", {}},
        {"message/rfc822", Kind::Text, "message", "rfc822", {}},
        {"text/plain; charset", Kind::Text, "text", "plain", {}},
        {"text/plain;;x=1", Kind::Text, "text", "plain", {{"x", "1"}}},
        {"text/plain; A = b ; c=\"d;e\"", Kind::Text, "text", "plain", {{"a", "b"}, {"c", "\"d;e\""}}},
        {"text/plain; q=\"a\\\";b\"; z=2", Kind::Text, "text", "plain", {{"q", "\"a\\\";b\""}, {"z", "2"}}},
        {"text/plain; open=\"abc; b=1", Kind::Text, "text", "plain", {{"open", "\"abc"}, {"b", "1"}}},
        {"text/plain; k=\"a;b\"c; d=1", Kind::Text, "text", "plain", {{"k", "\"a"}, {"d", "1"}}},
        {"text/plain; e=\"\" ; f=\"x\"", Kind::Text, "text", "plain", {{"e", "\"\""}, {"f", "\"x\""}}},
        {"text", Kind::Text, "text", "", {}},
        {"  Image/GIF ", Kind::Application, "image", "gif", {}},
        {"audio/basic", Kind::Application, "audio", "basic", {}},
        {"video/mpeg", Kind::Application, "video", "mpeg", {}},
        {"application/pdf; name=x.pdf", Kind::Application, "application", "pdf", {{"name", "x.pdf"}}},
        {"unknown/thing", Kind::Text, "unknown", "thing", {}},
        {"", Kind::Text, "", "", {}},
    };
    for (const ContentTypeCase& c : cases) {
        SCOPED_TRACE(c.Value);
        // An empty value is still a Content-Type field, so its case expects an empty type and
        // subtype, not the text/plain that a header without the field gets.
        auto e = FromHeader({std::string("Content-Type: ") + c.Value});
        EXPECT_EQ(KindOf(*e), c.Class);
        EXPECT_EQ(e->Type, c.Type);
        EXPECT_EQ(e->Subtype, c.Subtype);
        std::vector<std::pair<std::string, std::string>> params;
        for (const TMimeParam& p : e->Params) params.emplace_back(p.Name, p.Value);
        EXPECT_EQ(params, c.Params);
        // The code stays MIME_ENC_OTHER for image, audio, video and application types too, because
        // no Content-Transfer-Encoding was given. What the class would prefer is held apart, in
        // DefaultEncoding.
        EXPECT_EQ(e->Encoding, MIME_ENC_OTHER);
    }
}

TEST(MimeContentType, NoContentTypeIsPlainTextUntilTheHeaderIsBuilt) {
    auto e = FromHeader({"Content-ID: <a@b>"});
    EXPECT_EQ(KindOf(*e), Kind::Text);
    EXPECT_EQ(e->Type, "text");
    EXPECT_EQ(e->Subtype, "plain");
    EXPECT_EQ(e->GetParam("charset"), "us-ascii");
    EXPECT_EQ(e->HasField("Content-Type"), 0);
    // Until here the defaults live in Type, Subtype and Params alone. BuildHeaderText turns them
    // into a real field, so code that looks for the field has to build the header first.
    e->BuildHeaderText();
    EXPECT_EQ(e->GetField("Content-Type"), "text/plain;charset=us-ascii");
}

TEST(MimeContentType, CommentBecomesDescriptionAndEncryptionIsRecognised) {
    // The parameter moves: its value goes to the Content-Description field and it is taken out of
    // Params, so it cannot be written twice.
    auto comment = FromHeader({"Content-Type: text/plain; x-comment=hello"});
    EXPECT_EQ(comment->GetField("Content-Description"), "hello");
    EXPECT_EQ(comment->HasParam("x-comment"), 0);
    EXPECT_TRUE(comment->Params.empty());

    auto rot = FromHeader({"Content-Type: text/plain; x-encryption=rot13"});
    EXPECT_EQ(rot->CryptMethod, CRYPT_ROT13);
    EXPECT_EQ(rot->IsClear, 0);
    // The received text is stored as it came, still encrypted. Without a key GetText returns a
    // fixed notice; with a key it decrypts, and rot13 accepts whatever key is passed, so "nop"
    // comes back as "abc" plus the line end added on reception.
    Feed(*rot, {"nop"});
    EXPECT_EQ(rot->GetText(0, nullptr), "Content is Encrypted");
    EXPECT_EQ(rot->GetText(0, "any"), "abc\n");
}

TEST(MimeFactory, CreateMovesTheFiveMimeFieldsOnly) {
    TMessFields header;
    header.AddLine("Subject: hi");
    header.AddLine("content-type: text/plain");
    header.AddLine("Content-ID: <x@y>");
    header.AddLine("Content-Transfer-Encoding: base64");
    header.AddLine("Content-Description: d");
    header.AddLine("Content-Disposition: inline");
    auto e = CreateMimeObject(header);
    // Six lines went in and five were moved to the entity, matched without regard to case, as
    // "content-type" shows. Subject is left behind for the message that owns the header.
    EXPECT_EQ(header.GetCount(), 1);
    EXPECT_EQ(header.GetField("Subject"), "hi");
    EXPECT_EQ(e->GetCount(), 5);
    EXPECT_EQ(e->GetField("Content-ID"), "<x@y>");
    EXPECT_EQ(e->Encoding, MIME_ENC_BASE64);
}

TEST(MimeFactory, MultipartCanBeRefused) {
    // With false as second argument a multipart type falls back to a text entity, so its body is
    // kept as plain lines and not split into parts.
    EXPECT_EQ(KindOf(*MakeMimeObject("multipart/mixed", false)), Kind::Text);
    EXPECT_EQ(KindOf(*MakeMimeObject("multipart/mixed")), Kind::Multipart);
    EXPECT_EQ(MakeMimeObject("image/png")->DefaultEncoding, MIME_ENC_BASE64);
}

TEST(MimeTransferEncoding, Codes) {
    // Case and surrounding spaces do not matter. Names that are not known, the empty one and
    // "uuencode" without its x- prefix among them, give code 1.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"BASE64", 8}, {"Quoted-Printable", 4}, {"x-uuencode", 128}, {"uuencode", 1},      {"", 1},
        {"7bit", 2},   {" 8BIT ", 32},          {"binary", 64},      {"mac-binhex40", 16}, {"x", 1},
    };
    // One entity serves all cases, so each parse must overwrite the code before it: "x" has to
    // bring the 16 left by mac-binhex40 back to 1.
    TMimeTextObject e;
    for (const auto& [value, code] : cases) {
        e.ParseTransferEncoding(value);
        EXPECT_EQ(e.Encoding, code) << value;
    }
}

// ---- parameters ------------------------------------------------------------------------------------

TEST(MimeParams, SetReplaceRemove) {
    TMimeTextObject e;
    // Names are trimmed and put in lower case, so " Name " and "NAME" are one parameter. The
    // second call replaces the value in place, and the list keeps its order and length.
    EXPECT_EQ(e.SetParam(" Name ", "a"), 1);
    EXPECT_EQ(e.SetParam("NAME", "b"), 1);
    EXPECT_EQ(e.Params.size(), 2u);  // charset, name
    EXPECT_EQ(e.Params[1].Name, "name");
    EXPECT_EQ(e.GetParam("name"), "b");
    EXPECT_EQ(e.HasParam("Name"), 1);
    EXPECT_EQ(e.RemoveParam("name"), 1);
    EXPECT_EQ(e.RemoveParam("name"), 0);
    EXPECT_EQ(e.GetParam("name"), "");
    // Reset leaves Params empty, without the charset that a newly made text entity starts with.
    e.Reset();
    EXPECT_TRUE(e.Params.empty());
    EXPECT_EQ(e.Type, "text");
}

// ---- body reception --------------------------------------------------------------------------------

struct BodyCase {
    std::uint16_t Encoding;
    Lines Received;
    std::string Body;  // with the terminating zero
};

TEST(MimeBody, DecodedBytesAndSize) {
    using namespace std::string_literals;
    // Without a transfer encoding each line gets a line end. In the quoted-printable case "a=3Db"
    // becomes "a=b" and a line end, "abc=" is joined to "def" by its soft break, and the empty
    // line adds one more line end. The 8-bit line is cut at its inner zero, leaving "ab". Base64
    // adds no line ends. No lines at all still give the terminating zero, so the size is 1.
    const BodyCase cases[] = {
        {MIME_ENC_OTHER, {"a", "b"}, "a\nb\n\0"s},
        {MIME_ENC_BASE64, {"YWJj"}, "abc\0"s},
        {MIME_ENC_QP, {"a=3Db", "abc=", "def", ""}, "a=b\nabcdef\n\n\0"s},
        {MIME_ENC_8BIT, {"ab\0cd"s, ""}, "ab\n\n\0"s},
        {MIME_ENC_OTHER, {}, "\0"s},
    };
    for (const BodyCase& c : cases) {
        TMimeTextObject e;
        e.Encoding = c.Encoding;
        Feed(e, c.Received);
        EXPECT_EQ(BodyBytes(e), c.Body);
        EXPECT_EQ(e.BodySize, std::int32_t(c.Body.size()));
        // The writer exists only while a body is being received; EndBody has to give it up.
        EXPECT_EQ(e.Writer, nullptr);
    }
}

TEST(MimeBody, LinesWithoutWriterAreDiscarded) {
    TMimeTextObject e;
    // BeginBody was not called, so there is no writer. The line is ignored, EndBody still reports
    // 0, and no body is made, not even one holding the terminating zero.
    e.WriteBodyLine("lost");
    EXPECT_EQ(e.EndBody(), 0);
    EXPECT_EQ(e.Body, nullptr);
}

// The body buffer against a plain string as its model: appends that fill, cross and span its blocks
// (the small first ones and the largest), truncation into an earlier block, and the joined block
// that Release hands over.
TEST(MimeBodyBuffer, BytesSurviveBlocksAndTruncation) {
    // One step does one thing. Because an Append of 0 marks a truncation, {0, 0} means cut back to
    // nothing, and an empty append cannot be expressed in this table.
    struct Step {
        std::size_t Append;    // bytes to append, or
        std::size_t Truncate;  // the size to cut back to (when Append is 0)
    };
    struct BufferCase {
        const char* What;
        std::vector<Step> Steps;
    };
    constexpr std::size_t M = MaxBodyChunk;
    // The block limits are written in terms of MinBodyChunk and MaxBodyChunk, so those cases
    // follow the constants if they change. In the truncation case the size falls back to 100 and
    // the next 50 bytes must land right behind it, for 150 in all.
    const BufferCase cases[] = {
        {"nothing", {}},
        {"one byte", {{1, 0}}},
        {"the first block exactly", {{MinBodyChunk, 0}}},
        {"one byte past the first block", {{MinBodyChunk, 0}, {1, 0}}},
        {"small appends over several blocks", {{255, 0}, {1, 0}, {1, 0}, {700, 0}, {3, 0}}},
        {"one append over many blocks", {{3 * M + 17, 0}}},
        {"largest blocks filled by lines", {{M - 1, 0}, {2, 0}, {M, 0}, {M + 1, 0}}},
        {"truncation into an earlier block", {{MinBodyChunk + 10, 0}, {2 * M, 0}, {0, 100}, {50, 0}}},
        {"truncation to nothing and again", {{5000, 0}, {0, 0}, {300, 0}}},
        {"truncation past the end changes nothing", {{40, 0}, {0, 400}}},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.What);
        TBodyBuffer buffer;
        std::string model;
        for (const Step& step : c.Steps) {
            if (step.Append == 0) {
                buffer.Truncate(step.Truncate);
                // The minimum is needed because resize would otherwise lengthen the model with
                // zeros. Cutting 40 bytes back to 400 must leave 40, as it does in the buffer.
                model.resize(std::min(model.size(), step.Truncate));
                continue;
            }
            std::string bytes(step.Append, '\0');
            // Each byte depends on its position in the whole body, not in its own append. The
            // pattern repeats after 251 bytes, so bytes that are lost, doubled or shifted by
            // another distance show up in the comparison.
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((model.size() + i) * 131 % 251);
            ASSERT_TRUE(buffer.Append(bytes.data(), bytes.size()));
            model += bytes;
        }
        ASSERT_EQ(buffer.Size(), model.size());
        // Release passes ownership of one joined block to the caller and leaves the buffer empty.
        // If nothing is stored the result is null, not an empty block.
        const std::unique_ptr<char[]> block = buffer.Release();
        EXPECT_EQ(buffer.Size(), 0u);
        if (model.empty()) {
            EXPECT_EQ(block, nullptr);
        } else {
            ASSERT_NE(block, nullptr);
            // The comparison is made inside EXPECT_TRUE so that a mismatch does not print two very
            // long strings.
            EXPECT_TRUE(std::string(block.get(), model.size()) == model);
        }
    }
}

// Bytes that would make a body larger than a memory body may be are refused whole, before anything
// is read or taken; the terminating zero byte still fits.
TEST(MimeBodyBuffer, TooLargeIsRefusedWhole) {
    TBodyBuffer buffer;
    ASSERT_TRUE(buffer.Append("ab", 2));
    // One byte is enough behind the pointer because the refusal must come before a copy starts.
    // Two bytes are already stored, so the request would lead to MaxMemoryBody + 1.
    const char dummy = 0;
    EXPECT_FALSE(buffer.Append(&dummy, MaxMemoryBody - 1));
    EXPECT_EQ(buffer.Size(), 2u);
    buffer.AppendZero();
    const std::unique_ptr<char[]> block = buffer.Release();
    EXPECT_EQ(std::string(block.get(), 3), std::string("ab\0", 3));
}

// A text body of lines many times the largest block of the buffer arrives whole, every line in its
// place, with its terminating zero.
TEST(MimeBody, LargeTextBodyIsWhole) {
    TMimeTextObject e;
    e.BeginBody();
    std::string expected;
    // Line lengths run through a cycle of 997, from the bare number up to 996 more characters, so
    // line ends fall at many different places in the blocks. The number at the start tells lines
    // apart that would otherwise look alike.
    for (int i = 0; expected.size() < 3 * MaxBodyChunk; ++i) {
        const std::string line = std::to_string(i) + std::string(std::size_t(i % 997), 'x');
        e.WriteBodyLine(line);
        expected += line + '\n';
    }
    e.EndBody();
    expected += '\0';
    ASSERT_EQ(e.BodySize, std::int32_t(expected.size()));
    EXPECT_TRUE(BodyBytes(e) == expected);
}

// A received line larger than the work area is decoded in pieces, with the same bytes as a decoder
// that sees the whole line at once.
TEST(MimeBody, LongLinesAreDecodedInPiecesWithoutLoss) {
    std::string qp;
    // Three rounds of the loop give 10 characters, "=3Dab =E9x", that decode to 6 bytes. Escapes,
    // spaces and plain letters thus lie close together wherever the line is divided.
    for (int i = 0; i < 700; ++i) qp += (i % 3 == 0) ? "=3D" : (i % 3 == 1 ? "ab " : "=E9x");
    std::string bytes;
    // Seven and 256 have no common factor, so the 3000 bytes run through all byte values.
    for (int i = 0; i < 3000; ++i) bytes += char(i * 7);
    std::string b64;
    // 57 bytes encode to 76 characters without padding, and so do the last 36 bytes, to 48. The
    // joined text is therefore one unbroken Base64 run of 4000 characters; a piece size not
    // divisible by three would put padding in the middle.
    for (std::size_t i = 0; i < bytes.size(); i += 57)
        b64 += EncodeBase64(bytes.data() + i, std::min<std::size_t>(57, bytes.size() - i));
    // 2000 characters are 500 full groups, so the padded group starts on a group boundary.
    // Decoding gives 1500 bytes and one more, and the 400 characters behind the padding add
    // nothing.
    const std::string padded = b64.substr(0, 2000) + "YQ==" + b64.substr(0, 400);  // stops at the padding

    struct LongCase {
        std::uint16_t Encoding;
        std::string Line;
    };
    const LongCase cases[] = {
        {MIME_ENC_QP, qp},
        {MIME_ENC_QP, qp + "=4"},     // an escape cut off at the end
        {MIME_ENC_QP, qp + "  =  "},  // a soft break after trailing spaces
        {MIME_ENC_QP, qp + "==="},    // a soft break of several "="
        {MIME_ENC_QP, std::string(1023, 'x') + "=4"},
        {MIME_ENC_QP, std::string(1022, 'x') + "=41"},
        {MIME_ENC_BASE64, b64},
        {MIME_ENC_BASE64, padded},
        {MIME_ENC_BASE64, b64 + "QQ"},  // 1 to 3 characters at the end are ignored
        {MIME_ENC_OTHER, std::string(5000, 'z')},
    };
    for (const LongCase& c : cases) {
        // Guards the purpose of the table: a line that fits the work area would not be divided at
        // all. The two short cases are 1025 characters long, with their escapes right at the end.
        ASSERT_GT(c.Line.size(), MIME_WORK_AREA);
        // The reference result comes from the decoders given the whole line in one call. Only the
        // unencoded case needs its line end added here, and the terminating zero follows in each
        // case.
        std::ostringstream expected;
        if (c.Encoding == MIME_ENC_QP) DecodeQPTo(expected, c.Line);
        if (c.Encoding == MIME_ENC_BASE64) DecodeBase64To(expected, c.Line, false);
        if (c.Encoding == MIME_ENC_OTHER) expected << c.Line << '\n';
        expected << '\0';
        TMimeTextObject e;
        e.Encoding = c.Encoding;
        Feed(e, {c.Line});
        // The end of the line is printed because most cases share their beginning and differ only
        // in the last few characters.
        EXPECT_EQ(BodyBytes(e), expected.str()) << c.Line.substr(c.Line.size() - 10);
    }
    // The whole Base64 body is there.
    TMimeTextObject e;
    e.Encoding = MIME_ENC_BASE64;
    Feed(e, {b64});
    EXPECT_EQ(BodyBytes(e), bytes + '\0');
}

TEST(MimeBody, AdoptAndSet) {
    TMimeTextObject e;
    auto block = std::make_unique<char[]>(3);
    std::memcpy(block.get(), "ab", 3);
    // Makes the entity look as if its body lay in a file. AdoptBody has to set the handle back to
    // -1, so that the body is taken from the adopted block.
    e.FileHandle = 5;
    e.AdoptBody(std::move(block), 3);
    EXPECT_EQ(e.BodySize, 3);
    EXPECT_EQ(e.FileHandle, -1);
    EXPECT_EQ(e.GetText(0, nullptr), "ab");
    e.SetBody("xyz", 3);  // no terminating zero: the text view stops at the size
    EXPECT_EQ(e.GetText(0, nullptr), "xyz");
    // The total is the length of the rebuilt header text plus BodySize, with nothing counted for a
    // separator between them.
    EXPECT_EQ(e.TotalSize(), std::int32_t(e.BuildHeaderText().size() + 3));
}

// ---- header rebuilding -----------------------------------------------------------------------------

TEST(MimeHeader, BuildHeaderText) {
    TMimeTextObject fresh;
    EXPECT_EQ(fresh.BuildHeaderText(), "Content-Type: text/plain;charset=us-ascii");

    TMimeTextObject b64;
    b64.Encoding = MIME_ENC_BASE64;
    EXPECT_EQ(b64.BuildHeaderText(),
              "Content-Transfer-Encoding: Base64\nContent-Type: text/plain;charset=us-ascii");

    TMimeTextObject qp;
    qp.Encoding = MIME_ENC_QP;
    // Puts a field into the header that no longer agrees with the code set on the next line.
    // BuildHeaderText goes by the code and must remove the old field.
    qp.SetField("Content-Transfer-Encoding", "7bit");
    qp.Encoding = MIME_ENC_8BIT;  // codes other than 4 and 8 leave no Content-Transfer-Encoding
    qp.AddLine("_Own: kept");
    EXPECT_EQ(qp.BuildHeaderText(), "Content-Type: text/plain;charset=us-ascii\n_Own: kept");

    TMimeTextObject enc;
    // Drops the default charset, so that the encryption method is the one parameter left in the
    // expected text.
    enc.Params.clear();
    enc.CryptMethod = CRYPT_BLOWFISH;
    // The method is written although the body is marked as clear. Building the header must not
    // leave a changed state behind, as the two checks after it show.
    enc.IsClear = 1;
    EXPECT_EQ(enc.BuildHeaderText(), "Content-Type: text/plain;x-encryption=blowfish");
    EXPECT_EQ(enc.IsClear, 1);  // restored
    EXPECT_EQ(enc.CryptMethod, CRYPT_BLOWFISH);
}

// ---- content encryption ----------------------------------------------------------------------------

int SuppliedKey(std::string& key) {
    key = "provided";
    return 1;
}

TEST(MimeEncryption, Rot13AndBlowfish) {
    TMimeTextObject none;
    EXPECT_EQ(none.Encrypt("rot13", nullptr), MIME_NO_BODY);
    EXPECT_EQ(none.DecryptBuffer(nullptr, 0, nullptr), MIME_NO_BODY);

    TMimeTextObject rot;
    rot.SetText("Hello", "7bit");
    EXPECT_EQ(rot.Encrypt("ROT13", nullptr), 0);
    EXPECT_EQ(rot.GetText(0, nullptr), "Content is Encrypted");
    EXPECT_EQ(std::string(rot.Body.get()), "Uryyb");
    // A second Encrypt is refused. With rot13 it would turn "Uryyb" back into "Hello" while the
    // entity still counted as encrypted.
    EXPECT_EQ(rot.Encrypt("rot13", nullptr), MIME_WRONG_STATE);
    // DecryptedText returns the clear text and leaves the stored body encrypted, which is why
    // DecryptBody can still succeed afterwards.
    EXPECT_EQ(rot.DecryptedText("k"), "Hello");
    EXPECT_EQ(rot.DecryptBody(nullptr), 0);
    EXPECT_EQ(rot.IsEncrypted(), 0);
    EXPECT_EQ(rot.GetText(0, nullptr), "Hello");
    EXPECT_EQ(rot.DecryptBody(nullptr), MIME_WRONG_STATE);

    const std::string text = "A body long enough for a few Blowfish blocks.";
    TMimeTextObject bf;
    bf.SetText(text, "base64");
    // The provider is global, so it is cleared before the checks that expect MIME_KEY_NEEDED and
    // again once the test is done with it. An empty key counts as no key.
    SetKeyProvider(nullptr);
    EXPECT_EQ(bf.Encrypt("blowfish", nullptr), MIME_KEY_NEEDED);
    EXPECT_EQ(bf.Encrypt("blowfish", ""), MIME_KEY_NEEDED);
    EXPECT_EQ(bf.EncryptByCode(CRYPT_BLOWFISH, "secret"), 0);
    EXPECT_EQ(bf.NeedsKey(), 1);
    EXPECT_NE(std::string(bf.Body.get(), text.size()), text);
    EXPECT_EQ(bf.DecryptedText(nullptr), "");  // no key and no provider
    EXPECT_EQ(bf.DecryptedText("secret"), text);
    EXPECT_EQ(bf.BuildHeaderText().find("x-encryption=blowfish") != std::string::npos, true);

    TMimeTextObject provided;
    provided.SetText(text, "");
    SetKeyProvider(&SuppliedKey);
    EXPECT_EQ(provided.Encrypt("blowfish", nullptr), 0);
    EXPECT_EQ(provided.DecryptBody(nullptr), 0);
    EXPECT_EQ(provided.GetText(0, nullptr), text);
    SetKeyProvider(nullptr);

    // A body beyond 32 KiB is encrypted whole: every full block up to the terminating zero changes.
    std::string large;
    for (int i = 0; i < 40000; ++i) large += char('a' + i % 26);
    TMimeTextObject big;
    big.SetText(large, "");
    EXPECT_EQ(big.Encrypt("blowfish", "secret"), 0);
    // For 40000 letters this is (5000 - 1) * 8 = 39992, the start of the last full block before
    // the terminating zero. If encryption stopped early, these 8 bytes would still be readable.
    const std::size_t lastBlock = (large.size() / 8 - 1) * 8;
    EXPECT_NE(std::string(big.Body.get() + lastBlock, 8), large.substr(lastBlock, 8));
    EXPECT_EQ(big.DecryptedText("secret"), large);

    TMimeTextObject unknown;
    unknown.SetText("x", "");
    EXPECT_EQ(unknown.Encrypt("rot-13", nullptr), 0);  // method 0 changes nothing
    EXPECT_EQ(unknown.IsClear, 1);
    // DecryptBody refuses a clear body with MIME_WRONG_STATE, so the entity has to count as
    // encrypted before the method code is looked at.
    unknown.IsClear = 0;
    unknown.CryptMethod = 7;
    EXPECT_EQ(unknown.DecryptBody(nullptr), MIME_UNKNOWN_METHOD);
}

// Encryption and decryption work on the same bytes, with or without a terminating zero.
TEST(MimeEncryption, SameBytesBothWays) {
    struct Case {
        const char* Method;
        std::string Body;  // as it is set, terminating zero or none
    };
    // The sizes lie on both sides of the 8-byte Blowfish block: two full blocks, two full blocks
    // with the zero as last byte, and one block with a single byte left over. A round trip must
    // restore the same bytes and the same size.
    const Case cases[] = {
        {"rot13", std::string("Hello")},
        {"rot13", std::string("Hello\0", 6)},
        {"rot13", std::string("x")},
        {"blowfish", std::string("sixteen bytes!!!")},
        {"blowfish", std::string("sixteen bytes!!\0", 16)},
        {"blowfish", std::string("nine byte")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Method + (":" + std::to_string(c.Body.size())));
        TMimeTextObject e;
        e.SetBody(c.Body.data(), std::int32_t(c.Body.size()));
        ASSERT_EQ(e.Encrypt(c.Method, "key"), 0);
        // The text view ends at the first zero. If there is none, find returns npos and substr
        // keeps the whole body.
        const std::string text = c.Body.substr(0, c.Body.find('\0'));
        EXPECT_EQ(e.DecryptedText("key"), text);
        EXPECT_EQ(e.DecryptBody("key"), 0);
        EXPECT_EQ(std::string(e.Body.get(), std::size_t(e.BodySize)), c.Body);
    }
    // rot13 leaves no letter of the content in the clear, the last one included.
    TMimeTextObject last;
    last.SetBody("abc", 3);
    ASSERT_EQ(last.Encrypt("rot13", nullptr), 0);
    EXPECT_EQ(std::string(last.Body.get(), 3), "nop");
}

// The path of an attachment, kept plain, is written as a quoted string only when its text needs it
// and read back plain; ordinary paths are written as they are. A sender's x-fullname on an entity that
// saves no file is a parameter like any other, kept and written as it came.
TEST(MimeParams, FullNameQuotedOnlyWhenNeeded) {
    struct Case {
        const char* Path;
        const char* Written;  // the parameter as the Content-Type field carries it
    };
    // Backslashes alone do not call for quotes, so ordinary paths stay as they are. Once a
    // semicolon or a quote makes them necessary, backslashes and quotes inside are escaped:
    // D:\a;b\x.bin is written as "D:\\a;b\\x.bin".
    const Case cases[] = {
        {"DL\\x.bin", "x-fullname=DL\\x.bin"},
        {"D:\\MAIL\\DL\\rep00000.doc", "x-fullname=D:\\MAIL\\DL\\rep00000.doc"},
        {"D:\\a;b\\x.bin", "x-fullname=\"D:\\\\a;b\\\\x.bin\""},
        {"/srv/say \"hi\"/x", "x-fullname=\"/srv/say \\\"hi\\\"/x\""},
        {"/srv/a;b/x=y", "x-fullname=\"/srv/a;b/x=y\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        TMimeApplicationObject e;
        e.SetField("Content-Type", "application/octet-stream; name=\"x;y\"");
        // SetParam is given the plain path; quoting happens when the field is built. Other
        // parameters are treated differently: name keeps the quotes it was sent with, in memory as
        // well.
        e.SetParam("x-fullname", c.Path);
        e.SetParam("size", "3");
        e.BuildHeaderText();
        const std::string field = e.GetField("Content-Type");
        EXPECT_EQ(field, "application/octet-stream;name=\"x;y\";" + std::string(c.Written) + ";size=3");

        TMemObjOutStream os;
        os.WriteObject(&e);
        TMemObjInStream is(os.Data(), os.Size());
        std::unique_ptr<TMimeObject> back = is.ReadObjectAs<TMimeObject>();
        ASSERT_TRUE(is.Good());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->GetParam("x-fullname"), c.Path);
        EXPECT_EQ(back->GetParam("name"), "\"x;y\"");
        EXPECT_EQ(back->GetParam("size"), "3");
        back->BuildHeaderText();
        EXPECT_EQ(back->GetField("Content-Type"), field);
    }
    // A sender's quoted x-fullname on a text entity, or an inline part, keeps its quotes, in memory,
    // written out and read back; on an attachment it is read plain (and replaced by the saved path).
    struct Sent {
        std::unique_ptr<TMimeObject> entity;
        const char* type;
        const char* kept;  // in memory and as written
    };
    // The same field goes to three entities. The first two save no file and keep the quoted value
    // untouched. The octet-stream one is an attachment, so its value is read as a\b, and since
    // that needs no quotes it is written back without them.
    Sent sent[3] = {{std::make_unique<TMimeTextObject>(), "text/plain", "\"a\\\\b\""},
                    {std::make_unique<TMimeApplicationObject>(), "application/rtf", "\"a\\\\b\""},
                    {std::make_unique<TMimeApplicationObject>(), "application/octet-stream", "a\\b"}};
    for (Sent& c : sent) {
        SCOPED_TRACE(c.type);
        c.entity->SetField("Content-Type",
                           std::string(c.type) + "; x-fullname=\"a\\\\b\"; charset=\"utf-8\"");
        EXPECT_EQ(c.entity->GetParam("x-fullname"), c.kept);
        EXPECT_EQ(c.entity->GetParam("charset"), "\"utf-8\"");
        c.entity->BuildHeaderText();
        const std::string field = c.entity->GetField("Content-Type");
        EXPECT_EQ(field, std::string(c.type) + ";x-fullname=" + c.kept + ";charset=\"utf-8\"");
        TMemObjOutStream os;
        os.WriteObject(c.entity.get());
        TMemObjInStream is(os.Data(), os.Size());
        std::unique_ptr<TMimeObject> back = is.ReadObjectAs<TMimeObject>();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->GetParam("x-fullname"), c.kept);
        back->BuildHeaderText();
        EXPECT_EQ(back->GetField("Content-Type"), field);
    }
}

// ---- back to MIME lines ----------------------------------------------------------------------------

struct ReaderCase {
    std::uint16_t Encoding;
    std::string Text;
    Lines Expected;  // header lines, the empty line, then body lines
};

TEST(MimeReader, EncodedLines) {
    std::string bytes(100, 'q');
    // A line end closes a line and does not open another, so "a" and "b" come back without an
    // empty third line, while "a" with two line ends gives one empty line. Base64 takes 57 bytes a
    // line, so 100 bytes become 57 and 43; as they are all alike, both expected lines can be
    // encoded from the start. An empty text still gives one empty body line.
    const ReaderCase cases[] = {
        {MIME_ENC_OTHER, "a\nb\n", {"Content-Type: text/plain;charset=us-ascii", "", "a", "b"}},
        {MIME_ENC_OTHER, "a\n\n", {"Content-Type: text/plain;charset=us-ascii", "", "a", ""}},
        {MIME_ENC_QP,
         "a=b\n",
         {"Content-Transfer-Encoding: Quoted-Printable", "Content-Type: text/plain;charset=us-ascii", "",
          "a=3Db"}},
        {MIME_ENC_BASE64,
         bytes,
         {"Content-Transfer-Encoding: Base64", "Content-Type: text/plain;charset=us-ascii", "",
          EncodeBase64(bytes.data(), 57), EncodeBase64(bytes.data(), 43)}},
        {MIME_ENC_OTHER, "", {"Content-Type: text/plain;charset=us-ascii", "", ""}},
    };
    for (const ReaderCase& c : cases) {
        TMimeTextObject e;
        e.SetText(c.Text, "");
        // Set after SetText, which takes an encoding argument of its own.
        e.Encoding = c.Encoding;
        EXPECT_EQ(ReadAllLines(e), c.Expected) << c.Text;
    }
}

TEST(MimeReader, ResultsAndAnEntityWithoutBody) {
    TMimeTextObject e;
    std::string line = "x";
    // Reading before OpenReader gives -1, and so does opening a reader when there is no body.
    EXPECT_EQ(e.ReadEncodedLine(line), -1);
    EXPECT_EQ(e.OpenReader(), -1);
    // The walk over an entity without a body still comes to an end.
    EXPECT_EQ(ReadAllLines(e), (Lines{"Content-Type: text/plain;charset=us-ascii", "", ""}));

    e.SetText("one\ntwo", "");
    EXPECT_EQ(e.OpenReader(), 0);
    // 1 means that more lines follow and 0 that this was the last. The line returned with 0 is
    // still valid, so a caller must use it before stopping; a further call gives 0 and an empty
    // line.
    EXPECT_EQ(e.ReadEncodedLine(line), 1);
    EXPECT_EQ(line, "one");
    EXPECT_EQ(e.ReadEncodedLine(line), 0);
    EXPECT_EQ(line, "two");
    EXPECT_EQ(e.ReadEncodedLine(line), 0);
    EXPECT_EQ(line, "");
    EXPECT_EQ(e.CloseReader(), 0);
    EXPECT_EQ(e.Reader, nullptr);
}

// ---- stream form -----------------------------------------------------------------------------------

std::string Word32(std::uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}
// Strings are stored as their length and their bytes, without a terminating zero.
std::string Str(const std::string& s) {
    return Word32(std::uint32_t(s.size())) + s;
}

TEST(MimeStream, DataPartOfATextEntityByteForByte) {
    TMimeTextObject e;
    e.SetField("Content-Type", "text/plain");
    e.SetParam("charset", "us-ascii");
    // The size of 4 takes in the zero that ends the literal, so the stored body is terminated.
    e.SetBody("hi\n", 4);
    TMemObjOutStream os;
    os.WriteObject(&e);
    ASSERT_TRUE(os.Good());
    using namespace std::string_literals;
    // Fixes the stored form byte by byte, so a change here means that existing streams are no
    // longer read the same way. The Content-Type field carries the charset set through SetParam,
    // although the test never builds the header itself. The s suffix is needed to keep the zero
    // bytes inside the literals.
    const std::string expected = ":"s + Word32(0x101) + "\x02["s + Str("TMimeTextObject") + Word32(1) +
                                 Word32(1) + Word32(1) + "\x01\x00"s + Str("Content-Type") +
                                 Str("text/plain;charset=us-ascii") + Word32(4) + "hi\n\0"s + "]";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(os.Data()), os.Size()), expected);
}

TEST(MimeStream, MemoryRoundTripOfEveryClass) {
    TMimeMultipartObject root;
    root.SetField("Content-Type", "multipart/alternative; boundary=zz");
    auto text = std::make_unique<TMimeTextObject>();
    text->SetField("Content-Transfer-Encoding", "base64");
    text->SetText("plain text\n", "base64");
    auto inlineApp = std::make_unique<TMimeApplicationObject>();
    inlineApp->SetField("Content-Type", "application/rtf");
    inlineApp->SetBody("{\\rtf}", 7);
    // An object of the base class itself, to check that it is restored as such and not as a text
    // entity, which its type name might suggest.
    auto base = std::make_unique<TMimeObject>("text", "x", MIME_ENC_OTHER);
    root.AddChild(std::move(text));
    root.AddChild(std::move(inlineApp));
    root.AddChild(std::move(base));

    TMemObjOutStream os;
    os.WriteObject(&root);
    ASSERT_TRUE(os.Good()) << os.ErrorText();
    TMemObjInStream is(os.Data(), os.Size());
    std::unique_ptr<TMimeObject> back = is.ReadObjectAs<TMimeObject>();
    ASSERT_TRUE(is.Good()) << is.ErrorText();
    auto* m = dynamic_cast<TMimeMultipartObject*>(back.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Boundary, "zz");
    EXPECT_EQ(m->Subtype, "alternative");
    ASSERT_EQ(m->Children.size(), 3u);
    EXPECT_NE(dynamic_cast<TMimeTextObject*>(m->Children[0].get()), nullptr);
    EXPECT_EQ(m->Children[0]->Encoding, MIME_ENC_BASE64);
    EXPECT_EQ(m->Children[0]->GetText(0, nullptr), "plain text\n");
    EXPECT_NE(dynamic_cast<TMimeApplicationObject*>(m->Children[1].get()), nullptr);
    EXPECT_EQ(m->Children[1]->GetText(0, nullptr), "{\\rtf}");
    const TMimeObject& plain = *m->Children[2];
    // typeid compares the exact class. A dynamic_cast to TMimeObject would succeed for the derived
    // classes too and prove nothing.
    EXPECT_EQ(typeid(plain), typeid(TMimeObject));
    EXPECT_EQ(back->GetText(1, nullptr), root.GetText(1, nullptr));
}

// The stream carries no default encoding: an entity without Content-Transfer-Encoding comes back
// with code 1, whatever its class's factory default.
TEST(MimeStream, ReaderGivesEntitiesWithoutEncodingFieldCodeOne) {
    TMessFields header;
    header.AddLine("Content-Type: application/rtf");
    std::unique_ptr<TMimeObject> e = CreateMimeObject(header);
    e->BeginBody();
    e->WriteBodyLine("e3J0Zn0=");
    e->EndBody();
    TMemObjOutStream os;
    os.WriteObject(e.get());
    TMemObjInStream is(os.Data(), os.Size());
    std::unique_ptr<TMimeObject> back = is.ReadObjectAs<TMimeObject>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Encoding, MIME_ENC_OTHER);
    // Code 1 adds no Content-Transfer-Encoding field, so the header text must be the same on both
    // sides of the stream.
    EXPECT_EQ(back->BuildHeaderText(), e->BuildHeaderText());
}

TEST(MimeStream, HostileBodySizesFailTheStream) {
    TMimeTextObject e;
    e.SetText("abc", "");
    TMemObjOutStream os;
    os.WriteObject(&e);
    std::string bytes(reinterpret_cast<const char*>(os.Data()), os.Size());
    // Counted from the end: 1 byte for the closing bracket, 4 for "abc" with its zero, and 4 for
    // the size word itself. The assertion below stops the test if the layout changes and this
    // offset no longer points at the size.
    const std::size_t sizeAt = bytes.size() - 1 - 4 - 4;  // before the body and "]"
    ASSERT_EQ(bytes.substr(sizeAt, 4), Word32(4));
    // The first two values are negative when read as a signed 32-bit size. 5000 is a possible size
    // but far more than the few bytes left in the stream. In each case the reader returns null and
    // the stream stays failed.
    for (std::uint32_t size : {0x80000000u, 0xFFFFFFFFu, 5000u}) {
        std::string bad = bytes;
        bad.replace(sizeAt, 4, Word32(size));
        TMemObjInStream is(bad.data(), bad.size());
        EXPECT_EQ(is.ReadObjectAs<TMimeObject>(), nullptr);
        EXPECT_FALSE(is.Good());
    }
}

// A body that the stream reader leaves in its file is read through the block file stream when it is
// needed, and written again byte for byte.
TEST(MimeStream, BodyLeftInTheFile) {
    // Declared first and so destroyed last, after the stream that still has entity.dat open.
    platform::testing::TempDir dir;
    TMimeTextObject e;
    e.SetText("first\nsecond\n", "quoted-printable");
    {
        TFileObjOutStream out("entity.dat");
        out.WriteObject(&e);
        // The file has to be closed before it is opened for reading below, and the result of Close
        // shows whether the writing succeeded.
        ASSERT_TRUE(out.Close());
    }
    TMemObjOutStream original;
    original.WriteObject(&e);

    TFileObjInStream in("entity.dat");
    std::unique_ptr<TMimeObject> back = in.ReadObjectAs<TMimeObject>();
    ASSERT_TRUE(in.Good()) << in.ErrorText();
    ASSERT_NE(back, nullptr);
    // A file stream leaves the body where it is and records handle, offset and size. The size is
    // known without loading: 6 + 7 characters and the terminating zero make 14.
    EXPECT_EQ(back->Body, nullptr);
    EXPECT_GT(back->FileHandle, 0);
    EXPECT_GT(back->FileOffset, 0);
    EXPECT_EQ(back->BodySize, 14);
    EXPECT_EQ(back->TotalSize(), e.TotalSize());

    TMemObjOutStream again;
    // Written while the body is still in the file, so the bytes have to be copied from there. The
    // result must equal the stream made from the entity in memory.
    again.WriteObject(back.get());
    ASSERT_TRUE(again.Good()) << again.ErrorText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.Data()), again.Size()),
              std::string(reinterpret_cast<const char*>(original.Data()), original.Size()));

    EXPECT_EQ(ReadAllLines(*back), ReadAllLines(e));
    EXPECT_EQ(back->Body, nullptr);  // reading lines does not load the body
    // Asking for the text is what finally loads the body into memory, so the order of these checks
    // matters: with GetText first, the null check above would fail.
    EXPECT_EQ(back->GetText(0, nullptr), "first\nsecond\n");
    EXPECT_NE(back->Body, nullptr);
}

}  // namespace
