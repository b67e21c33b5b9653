/*
 * Checks how attachment entities save their bodies, by feeding header and body lines through the
 * reception calls and then looking at the real files on disk. Part builds an entity from header
 * lines, Received adds BeginBody, WriteBodyLine and EndBody in that order, and FileText, Listing
 * and ReadBodyLines look at the result. The paths are relative, so the tests depend on the current
 * directory being the fixture's own. DownloadDir and AppTypes are process-wide state, which the
 * tests put back after use. The last test needs no files and exercises the table of application
 * types alone.
 */
#include "mime/mime_application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "codec/base64.h"
#include "codec/quoted_printable.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "mime/free_file_name.h"
#include "platform/test_dir.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Each test runs in a directory of its own, with the download directory DL inside it.
class MimeApplicationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp at once and gtest skips the test body, so no DL
        // directory is made in whatever directory the process happens to be in.
        ASSERT_FALSE(Dir.path().empty());
        fs::create_directory("DL");
        DownloadDir = "DL";
        ForgetFreeFileNames();  // every test starts in a fresh folder
    }
    // Some tests point DownloadDir elsewhere; it outlives the fixture, so it is put back even when
    // a test stops early at an ASSERT.
    void TearDown() override { DownloadDir = "DL"; }

    // Stops before BeginBody, so a test can still change the entity, as
    // StoreDisabledCreatesNothing does with SetStoreEnabled.
    static std::unique_ptr<TMimeObject> Part(const Lines& header) {
        TMessFields fields;
        for (const std::string& line : header) fields.AddLine(line);
        return CreateMimeObject(fields);
    }
    // The return values of the body calls are dropped, so a failure to save shows only in what the
    // caller checks afterwards.
    static std::unique_ptr<TMimeObject> Received(const Lines& header, const Lines& body) {
        auto e = Part(header);
        e->BeginBody();
        for (const std::string& line : body) e->WriteBodyLine(line);
        e->EndBody();
        return e;
    }
    // Stored paths use "\" between directories, which the file system here does not take as a
    // separator, so they are turned into "/" first. A file that cannot be opened gives an empty
    // string, so a comparison with non-empty text also proves that the file exists.
    static std::string FileText(const std::string& dosPath) {
        std::string path = dosPath;
        for (char& c : path)
            if (c == '\\') c = '/';
        // Binary mode keeps CR LF pairs and NUL bytes as they were stored, which the line break
        // tests rely on.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::vector<std::string> Listing(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        // The order of directory_iterator is unspecified; sorting lets callers compare against a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    static Lines ReadBodyLines(TMimeObject& e) {
        Lines lines;
        EXPECT_EQ(e.OpenReader(), 0);
        std::string line;
        for (;;) {
            const std::int16_t r = e.ReadEncodedLine(line);
            lines.push_back(line);
            // The last line arrives together with result 0, not 1, so the line is stored before
            // the result is looked at; testing first would lose the end of the body.
            if (r != 1) break;
        }
        e.CloseReader();
        return lines;
    }

    platform::testing::TempDir Dir;
};

TEST_F(MimeApplicationTest, NameParameterAndFreeNames) {
    const Lines header = {"Content-Type: application/octet-stream; name=\"report.doc\"",
                          "Content-Transfer-Encoding: base64"};
    // The same name is received three times. The first part takes it as it stands; the later ones
    // keep the first three letters and the extension, with a five-digit counter from 00000 between
    // them.
    const char* expected[] = {"DL\\report.doc", "DL\\rep00000.doc", "DL\\rep00001.doc"};
    for (const char* path : expected) {
        auto e = Received(header, {"AAEC"});
        EXPECT_EQ(e->GetParam("x-fullname"), path);
        e->BuildHeaderText();
        EXPECT_NE(e->GetField("Content-Type").find(std::string("x-fullname=") + path), std::string::npos);
        // "AAEC" decodes to the bytes 0, 1, 2. The length is given because the literal starts with
        // a NUL and would otherwise make an empty string.
        EXPECT_EQ(FileText(path), std::string("\0\1\2", 3));
        EXPECT_EQ(e->Body, nullptr);
        EXPECT_EQ(e->BodySize, 0);
        EXPECT_EQ(e->CountFileAttachments(), 1);
    }
}

TEST_F(MimeApplicationTest, DispositionFileName) {
    struct Case {
        const char* Disposition;
        const char* FileName;
        std::int16_t Result;
    };
    // Result is 0 when the field yields a file name and 1 when it does not. Names come out in
    // lower case, and a ";" inside quotes belongs to the name, so "a;b.txt" is not cut at "a".
    const Case cases[] = {
        {"attachment; filename=\"Data.BIN\"", "data.bin", 0},
        {"attachment; filename=a.txt; size=10", "a.txt", 0},
        {"attachment; filename=a.txt", "a.txt", 0},
        {"attachment; FileName = \"B.txt\"", "b.txt", 0},
        {"attachment; filename=\"a;b.txt\"; size=3", "a;b.txt", 0},
        {"inline", "", 1},
    };
    for (const Case& c : cases) {
        TMimeApplicationObject e;
        e.SetField("Content-Type", "application/octet-stream; name=other.bin");
        EXPECT_EQ(e.SetContentField("Content-Disposition", c.Disposition), c.Result) << c.Disposition;
        EXPECT_EQ(e.FileName, c.FileName) << c.Disposition;
    }
    // With both names present, the Content-Disposition file name wins over the name parameter.
    auto e = Received({"Content-Type: application/octet-stream; name=other.bin",
                       "Content-Disposition: attachment; filename=\"Data.BIN\""},
                      {"x"});
    EXPECT_EQ(e->GetParam("x-fullname"), "DL\\data.bin");
}

TEST_F(MimeApplicationTest, InlineSubtypeStaysInMemory) {
    EXPECT_EQ(InlineSubtypes, (std::set<std::string>{"rtf", "x-dorvane96", "x-tx"}));
    auto e = Received({"Content-Type: application/rtf", "Content-Transfer-Encoding: base64"}, {"e3J0Zn0="});
    // The base64 text decodes to the five characters "{rtf}"; BodySize is 6 because it counts the
    // closing NUL.
    EXPECT_EQ(std::string(e->Body.get(), std::size_t(e->BodySize)), std::string("{rtf}\0", 6));
    EXPECT_EQ(e->CountFileAttachments(), 0);
    EXPECT_EQ(e->GetText(0, nullptr), "{rtf}");
    EXPECT_TRUE(Listing("DL").empty());
    // The subtype alone decides, in either case of letters: an image part with subtype RTF is kept
    // in memory too.
    auto image = Received({"Content-Type: image/RTF"}, {"x"});
    EXPECT_EQ(image->CountFileAttachments(), 0);
}

TEST_F(MimeApplicationTest, InlineFollowsASubtypeThatChanges) {
    // One entity is used for the whole table, because IsInline keeps its last answer; a fresh
    // entity per row would not show a stale answer after Subtype changes.
    TMimeApplicationObject e;
    const std::pair<const char*, bool> subtypes[] = {
        {"octet-stream", false}, {"RTF", true},   {"x-tx", true},
        {"X-Dorvane96", true},   {"rtf2", false}, {"", false},
    };
    for (const auto& [subtype, inline_] : subtypes) {
        SCOPED_TRACE(subtype);
        e.Subtype = subtype;
        EXPECT_EQ(e.IsInline(), inline_);
        EXPECT_EQ(e.CountFileAttachments(), inline_ ? 0 : 1);
    }
}

TEST_F(MimeApplicationTest, NamelessPartGetsATemporaryName) {
    auto e = Received({"Content-Type: image/gif", "Content-Transfer-Encoding: base64"}, {"R0lG"});
    const std::string path = e->GetParam("x-fullname");
    EXPECT_EQ(path.rfind("DL\\", 0), 0u) << path;
    // substr(3) drops the leading "DL\", leaving the bare name to compare with the one file in the
    // directory.
    EXPECT_EQ(Listing("DL"), std::vector<std::string>{path.substr(3)});
    EXPECT_EQ(FileText(path), "GIF");
}

// Lines taken as they are keep the line breaks they travelled with.
TEST_F(MimeApplicationTest, LinesKeepTheirLineBreaks) {
    auto e = Received({"Content-Type: application/x-sh; name=run.sh", "Content-Transfer-Encoding: 7bit"},
                      {"ab", "cd", ""});
    // CR LF goes between lines, not after the last one. The third, empty line is what puts a CR LF
    // after "cd"; without it the file would end in "cd".
    EXPECT_EQ(FileText("DL\\run.sh"), "ab\r\ncd\r\n");
    EXPECT_EQ(ReadBodyLines(*e), (Lines{"ab", "cd", ""}));

    // A quoted-printable hard break is an LF of the content, except the one before the delimiter.
    Received({"Content-Type: application/x-sh; name=qp.sh", "Content-Transfer-Encoding: quoted-printable"},
             {"ab=", "cd", "ef", ""});
    // "ab=" ends in a soft break and joins "cd". The hard breaks after "cd" and "ef" are written
    // once a further line follows, and none is written after the final empty line.
    EXPECT_EQ(FileText("DL\\qp.sh"), "abcd\nef\n");
    Received({"Content-Type: application/x-sh; name=qp2.sh", "Content-Transfer-Encoding: quoted-printable"},
             {"ab=0A=", "cd  "});
    // "=0A" is an encoded LF and the "=" after it a soft break. The trailing spaces of "cd  " are
    // dropped, as quoted-printable requires.
    EXPECT_EQ(FileText("DL\\qp2.sh"), "ab\ncd");
}

TEST_F(MimeApplicationTest, TextViewAndSize) {
    auto e = Received({"Content-Type: application/pdf; name=q3.pdf", "Content-Description: Q3 figures",
                       "Content-Transfer-Encoding: base64"},
                      {EncodeBase64("0123456789", 10)});
    EXPECT_EQ(e->GetText(0, nullptr), "DL\\q3.pdf - Q3 figures");
    EXPECT_EQ(e->GetPreferredText(0, nullptr), "DL\\q3.pdf - Q3 figures");
    EXPECT_EQ(e->GetText(1, nullptr), e->BuildHeaderText() + "\nDL\\q3.pdf - Q3 figures");
    // The ten stored bytes count as 15 on top of the header, which is neither the file size nor
    // the 16 characters of its base64 form.
    EXPECT_EQ(e->TotalSize(), std::int32_t(e->BuildHeaderText().size() + 15));
}

TEST_F(MimeApplicationTest, HostileFileNamesStayInsideTheDownloadDirectory) {
    fs::create_directories("deep/er");
    // The download directory lies two levels below "deep", so a name such as "../../x" that did
    // escape would land in "deep", where the listings at the end would show it.
    DownloadDir = "deep\\er\\DL";
    fs::create_directory("deep/er/DL");
    struct Case {
        const char* Name;
        const char* Saved;  // null: a temporary name
    };
    const Case cases[] = {
        {"../../x", "x"},       {"/etc/passwd", "passwd"}, {"..\\..\\autoexec.bat", "autoexec.bat"},
        {"C:\\x.exe", "x.exe"}, {"C:y.exe", "y.exe"},      {"..", nullptr},
        {"...", "..."},         {"a/..", nullptr},         {"D:", nullptr},
        {"./.. ./..", nullptr}, {"sub\\x.exe", "x.exe"},   {"v1..2.txt", "v1..2.txt"},
    };
    const fs::path dl = fs::canonical("deep/er/DL");
    for (const Case& c : cases) {
        for (const char* field :
             {"Content-Disposition: attachment; filename=\"", "Content-Type: image/png; name=\""}) {
            SCOPED_TRACE(std::string(field) + c.Name);
            // Each name is tried through two header fields. Emptying the directory keeps the
            // second round from getting a numbered name and lets the listing hold exactly one
            // file.
            for (const auto& entry : fs::directory_iterator(dl)) fs::remove(entry.path());
            auto e = Received({"Content-Type: image/png", std::string(field) + c.Name + "\"",
                               "Content-Transfer-Encoding: base64"},
                              {"QUJD"});
            const std::vector<std::string> saved = Listing(dl);
            ASSERT_EQ(saved.size(), 1u);
            if (c.Saved != nullptr) {
                EXPECT_EQ(saved[0], c.Saved);
            } else {
                EXPECT_EQ(saved[0].rfind("TMP", 0), 0u) << saved[0];
            }
            EXPECT_EQ(e->GetParam("x-fullname"), "deep\\er\\DL\\" + saved[0]);
            EXPECT_EQ(FileText("deep/er/DL/" + saved[0]), "ABC");
        }
    }
    // Nothing was written anywhere else.
    EXPECT_EQ(Listing("."), (std::vector<std::string>{"DL", "deep"}));
    EXPECT_EQ(Listing("deep"), std::vector<std::string>{"er"});
    EXPECT_EQ(Listing("deep/er"), std::vector<std::string>{"DL"});
    // The DL directory made by SetUp is not the download directory in this test, so it must stay
    // empty.
    EXPECT_TRUE(Listing("DL").empty());
}

TEST_F(MimeApplicationTest, AttachmentFileNameTable) {
    // Only the outer spaces go and only the last component counts: "a\b/c:d.txt" gives "d.txt"
    // although three different separators occur. Dots matter only when the whole remainder is "."
    // or "..", so "...." is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"report.doc", "report.doc"},
        {"../../x", "x"},
        {"a\\b/c:d.txt", "d.txt"},
        {"sub\\x.exe", "x.exe"},
        {"..x..y", "..x..y"},
        {"v1..2.txt", "v1..2.txt"},
        {" sp ace ", "sp ace"},
        {"....", "...."},
        {".", ""},
        {"..", ""},
        {" .. ", ""},
        {"a/..", ""},
        {"..\\", ""},
        {"", ""},
        {".profile", ".profile"},
    };
    for (const auto& [name, cleaned] : cases) EXPECT_EQ(AttachmentFileName(name), cleaned) << name;
}

// A sender's name ends at its first NUL byte, before any other rule applies.
TEST_F(MimeApplicationTest, AttachmentFileNameEndsAtNul) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL, which a plain literal would lose. The second row
    // shows the order of the rules: taking the last path component first would give "x.exe"
    // instead of "f.b".
    const std::pair<std::string, std::string> cases[] = {
        {"f.b\0x"s, "f.b"}, {"f.b\0/../x.exe"s, "f.b"}, {" a.txt \0 x"s, "a.txt"},
        {"..\0x"s, ""},     {"\0report.doc"s, ""},
    };
    for (const auto& [name, cleaned] : cases) EXPECT_EQ(AttachmentFileName(name), cleaned) << name;
}

// Parts named with a NUL byte are saved under the name before it, each under a name of its own; a
// file name that is nothing before its NUL byte gives way to the name parameter.
TEST_F(MimeApplicationTest, NamesWithNulBytes) {
    using namespace std::string_literals;
    // The rows build on each other, as the directory is not emptied between them: the second and
    // third find "f.b" taken and get counters 00000 and 00001. A stem shorter than three letters
    // is used whole.
    const std::pair<std::string, const char*> cases[] = {
        {"Content-Type: application/octet-stream; name=\"f.b\0x\""s, "DL\\f.b"},
        {"Content-Type: application/octet-stream; name=f.b\0x"s, "DL\\f00000.b"},
        {"Content-Disposition: attachment; filename=\"f.b\0x\""s, "DL\\f00001.b"},
        {"Content-Disposition: attachment; filename=\"\0x\""s, "DL\\report.doc"},
    };
    for (const auto& [field, saved] : cases) {
        SCOPED_TRACE(saved);
        auto e = Received({"Content-Type: application/octet-stream; name=report.doc", field,
                           "Content-Transfer-Encoding: base64"},
                          {"QUJD"});
        EXPECT_EQ(e->GetParam("x-fullname"), saved);
        EXPECT_EQ(FileText(saved), "ABC");
    }
}

// The file is created exclusively: neither through a symbolic link that sits at the chosen name nor
// through one that points nowhere yet.
TEST_F(MimeApplicationTest, NeverWritesThroughSymbolicLinks) {
    { std::ofstream("victim") << "keep"; }
    // Link targets are resolved from the directory of the link, so "../victim" means the file
    // beside DL. The second link has no target, so a test for existence that follows links would
    // report its name as free.
    fs::create_symlink("../victim", "DL/report.doc");
    fs::create_symlink("../created-outside", "DL/rep00000.doc");
    auto e = Received(
        {"Content-Type: application/msword; name=report.doc", "Content-Transfer-Encoding: base64"}, {"QUJD"});
    EXPECT_EQ(e->GetParam("x-fullname"), "DL\\rep00001.doc");
    EXPECT_EQ(FileText("DL\\rep00001.doc"), "ABC");
    EXPECT_EQ(FileText("victim"), "keep");
    // symlink_status does not follow links, so a link left at this name would be noticed as well
    // as a file.
    EXPECT_FALSE(fs::exists(fs::symlink_status("created-outside")));
}

TEST_F(MimeApplicationTest, FileThatCannotBeCreated) {
    DownloadDir = "missing";
    auto e = Received({"Content-Type: application/zip; name=a.zip", "Content-Transfer-Encoding: base64"},
                      {"QUJD"});
    EXPECT_EQ(e->GetParam("x-fullname"), "");
    const std::string text = e->GetText(0, nullptr);
    // The brackets are empty because no path was recorded; BodySize below counts the text plus its
    // closing NUL.
    EXPECT_EQ(text, "<>: No such file or directory\n");
    EXPECT_EQ(e->BodySize, std::int32_t(text.size() + 1));
    // The count follows the subtype and not the success of saving, so the part still counts as an
    // attachment.
    EXPECT_EQ(e->CountFileAttachments(), 1);
}

// A download folder whose path holds ";" or double quotes: the path travels quoted in the record,
// and the reading side finds the file under it.
TEST_F(MimeApplicationTest, FolderWithSemicolonAndQuotes) {
    for (const char* folder : {"mail;dl", "say \"dl\"", "a\\;b"}) {
        SCOPED_TRACE(folder);
        // In "a\;b" the backslash separates directories, so the folder to create is ";b" inside
        // "a".
        fs::create_directories(std::string(folder) == "a\\;b" ? "a/;b" : folder);
        DownloadDir = folder;
        auto e = Received({"Content-Type: application/pdf; name=q.pdf", "Content-Transfer-Encoding: base64"},
                          {"QUJD"});
        const std::string path = std::string(folder) + "\\q.pdf";
        EXPECT_EQ(e->GetParam("x-fullname"), path);

        TMemObjOutStream os;
        os.WriteObject(e.get());
        TMemObjInStream is(os.Data(), os.Size());
        std::unique_ptr<TMimeObject> back = is.ReadObjectAs<TMimeObject>();
        ASSERT_TRUE(is.Good());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->GetParam("x-fullname"), path);
        EXPECT_EQ(back->GetText(0, nullptr), path);
        // Sets the form in which the lines are read back, so that the result can be compared with
        // the base64 line that was received.
        back->Encoding = MIME_ENC_BASE64;
        EXPECT_EQ(ReadBodyLines(*back), Lines{"QUJD"});
    }
}

TEST_F(MimeApplicationTest, StoreDisabledCreatesNothing) {
    auto e = Part({"Content-Type: application/zip; name=a.zip"});
    // Storing is switched off before BeginBody, so the entity knows it before any body line
    // arrives.
    e->SetStoreEnabled(0);
    e->BeginBody();
    e->WriteBodyLine("QUJD");
    e->EndBody();
    EXPECT_EQ(e->HasParam("x-fullname"), 0);
    EXPECT_TRUE(Listing("DL").empty());
    EXPECT_EQ(e->OpenReader(), 0);
    // OpenReader still reports 0 when nothing was stored, so its result does not tell whether
    // there is a Reader.
    EXPECT_EQ(e->Reader, nullptr);
}

TEST_F(MimeApplicationTest, EncodedLinesReproduceTheFile) {
    std::string bytes;
    // 13 is odd, so the first 256 steps run through every byte value once. The tail adds what
    // quoted-printable treats specially: spaces before a line break, CR LF, "=" and a tab at the
    // end.
    for (int i = 0; i < 300; ++i) bytes += char(i * 13 + 1);
    bytes += "  \r\n=\t";
    // 57 bytes make a full base64 line of 76 characters. The 306 bytes give five such lines and
    // one of 21 bytes, and reading must return the same division.
    Lines b64;
    for (std::size_t i = 0; i < bytes.size(); i += 57)
        b64.push_back(EncodeBase64(bytes.data() + i, std::min<std::size_t>(57, bytes.size() - i)));

    auto e = Received(
        {"Content-Type: application/octet-stream; name=b.bin", "Content-Transfer-Encoding: base64"}, b64);
    ASSERT_EQ(FileText("DL\\b.bin"), bytes);
    EXPECT_EQ(ReadBodyLines(*e), b64);

    // Written out as quoted-printable, every chunk but the last ends in a soft break, so decoding
    // the lines gives the file back unchanged.
    e->Encoding = MIME_ENC_QP;
    // One ReadEncodedLine result may itself hold several lines joined by CR LF, so the text is put
    // together first and then cut again into physical lines.
    std::string text;
    for (const std::string& line : ReadBodyLines(*e)) text += line + "\r\n";
    Lines physical;
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        physical.push_back(text.substr(at, end - at));
        EXPECT_LE(physical.back().size(), 76u);
    }
    // The file is read in six chunks, so more than six lines shows that long chunks were split to
    // keep within 76 characters.
    EXPECT_GT(physical.size(), 6u);
    Received(
        {"Content-Type: application/octet-stream; name=c.bin", "Content-Transfer-Encoding: quoted-printable"},
        physical);
    EXPECT_EQ(FileText("DL\\c.bin"), bytes);

    std::string line;
    // Without a preceding OpenReader there is nothing to read, and the result is -1 rather than
    // the 0 of a last line.
    EXPECT_EQ(TMimeApplicationObject().ReadEncodedLine(line), -1);
}

TEST_F(MimeApplicationTest, MissingFileOnReadingGivesTheErrorText) {
    auto e = Received({"Content-Type: application/zip; name=gone.zip"}, {"x"});
    fs::remove("DL/gone.zip");
    // Opening succeeds although the file is gone; the reason is delivered as the body, in a single
    // line with result 0.
    EXPECT_EQ(e->OpenReader(), 0);
    std::string line;
    EXPECT_EQ(e->ReadEncodedLine(line), 0);
    EXPECT_EQ(line, "<dl\\gone.zip>: No such file or directory");
    EXPECT_EQ(e->GetText(0, nullptr), "<dl\\gone.zip>: No such file or directory\n");
}

TEST(MimeAppTypes, AddReplacesEqualKeys) {
    AppTypes.clear();
    AddAppType(" DOC ", " wd ", " Word ");
    AddAppType("xls", "xl", "Excel");
    AddAppType("doc", "w2", "Word 2");
    // " DOC " is stored as "doc", so the third call replaces it. The new entry goes to the end
    // instead of the old position, which is why "xls" is now first.
    ASSERT_EQ(AppTypes.size(), 2u);
    EXPECT_EQ(AppTypes[0].Key, "xls");
    EXPECT_EQ(AppTypes[1].Key, "doc");
    EXPECT_EQ(AppTypes[1].Code, "W2");
    EXPECT_EQ(AppTypes[1].Label, "Word 2");
    TMimeAppType copy = AppTypes[1];
    // Equality looks at Key alone, so this does not prove that Code and Label were copied.
    EXPECT_EQ(copy, AppTypes[1]);
    EXPECT_TRUE(AppTypes[1] < AppTypes[0]);
    AppTypes.clear();
}

}  // namespace
