/*
 * Checks text entities made in two ways: from a parsed header through CreateMimeObject, and
 * directly through SetText. The header cases pin down when the default charset survives, the
 * SetText cases how the body is stored and shown.
 */
#include "mime/mime_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A null headerLine leaves the header empty, so the factory's defaults can be tested.
std::unique_ptr<TMimeObject> PartFor(const char* headerLine) {
    TMessFields header;
    if (headerLine != nullptr) header.AddLine(headerLine);
    return CreateMimeObject(header);
}

TEST(MimeText, ContentTypeReplacesTheCharsetParameter) {
    auto html = PartFor("Content-Type: text/html");
    ASSERT_NE(dynamic_cast<TMimeTextObject*>(html.get()), nullptr);
    EXPECT_EQ(html->Subtype, "html");
    // A Content-Type without parameters still drops the constructor's us-ascii charset; only a
    // header lacking the field keeps it.
    EXPECT_TRUE(html->Params.empty());

    auto plain = PartFor(nullptr);
    ASSERT_NE(dynamic_cast<TMimeTextObject*>(plain.get()), nullptr);
    EXPECT_EQ(plain->GetParam("charset"), "us-ascii");
    EXPECT_EQ(plain->BuildHeaderText(), "Content-Type: text/plain;charset=us-ascii");
}

TEST(MimeText, SetText) {
    using namespace std::string_literals;
    struct Case {
        const char* Text;
        const char* EncodingName;
        std::uint16_t Encoding;
    };
    // Encoding names match regardless of case, and an unknown or empty one gives MIME_ENC_OTHER.
    const Case cases[] = {{"abc", "base64", MIME_ENC_BASE64},
                          {"abc", "Quoted-Printable", MIME_ENC_QP},
                          {"abc", "nonsense", MIME_ENC_OTHER},
                          {"", "", MIME_ENC_OTHER}};
    for (const Case& c : cases) {
        TMimeTextObject e;
        e.SetText(c.Text, c.EncodingName);
        const std::string text = c.Text;
        // The size includes the terminating zero: 4 for "abc", 1 for the empty text.
        EXPECT_EQ(e.BodySize, std::int32_t(text.size() + 1));
        EXPECT_EQ(std::string(e.Body.get(), std::size_t(e.BodySize)), text + '\0');
        EXPECT_EQ(e.Encoding, c.Encoding);
        EXPECT_EQ(e.GetText(0, nullptr), text);
        EXPECT_EQ(e.GetPreferredText(0, nullptr), text);
        EXPECT_EQ(e.CountFileAttachments(), 0);
    }
    TMimeTextObject b64;
    b64.SetText("abc", "base64");
    EXPECT_NE(b64.BuildHeaderText().find("Content-Transfer-Encoding: Base64"), std::string::npos);
    // The body follows the rebuilt header as plain "abc", since Base64 applies only when lines are
    // written out.
    EXPECT_EQ(b64.GetText(1, nullptr),
              "Content-Transfer-Encoding: Base64\nContent-Type: text/plain;charset=us-ascii\nabc");
    EXPECT_EQ(b64.TotalSize(), std::int32_t(b64.BuildHeaderText().size() + 4));
}

}  // namespace
