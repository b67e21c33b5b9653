// The reception's view of the entity tree: held text, attachments stored whole or not, and the
// removal of the files a tree wrote.
#include "mime/mime_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "message/obj_in_stream.h"
#include "message/obj_out_stream.h"
#include "mime/free_file_name.h"
#include "mime/mime_application.h"
#include "mime/mime_multipart.h"
#include "mime/mime_text.h"
#include "platform/test_dir.h"
#include "platform/test_special_files.h"
#include "tests/server/scratch_mount.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class MimeStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(Dir.path().empty());
        fs::create_directory("DL");
        DownloadDir = "DL";
        ForgetFreeFileNames();
    }
    void TearDown() override { DownloadDir = "DL"; }

    // A root entity made from a message header and fed with body lines, as the reception does.
    static std::unique_ptr<TMimeObject> Received(const Lines& header, const Lines& body, bool end = true,
                                                 TTextBudget* budget = nullptr) {
        TMessFields fields;
        for (const std::string& line : header) fields.AddLine(line);
        std::unique_ptr<TMimeObject> root = CreateMimeObject(fields, budget);
        root->BeginBody();
        for (const std::string& line : body) root->WriteBodyLine(line);
        if (end) root->EndBody();
        return root;
    }
    // A multipart message of a text part and an attachment of the given bytes named name.
    static std::unique_ptr<TMimeObject> WithAttachment(const std::string& name, const std::string& bytes) {
        Lines body = {"--b",
                      "",
                      "hello",
                      "--b",
                      "Content-Type: application/octet-stream; name=\"" + name + "\"",
                      "Content-Transfer-Encoding: base64",
                      ""};
        for (std::size_t i = 0; i < bytes.size(); i += 57)
            body.push_back(EncodeBase64(bytes.data() + i, std::min<std::size_t>(57, bytes.size() - i)));
        body.push_back("--b--");
        return Received({"Content-Type: multipart/mixed; boundary=b"}, body);
    }
    static std::vector<std::string> Listing(const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name != ".filler") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string FileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    platform::testing::TempDir Dir;
};

// ---- held text -------------------------------------------------------------------------------------

TEST_F(MimeStoreTest, HeldTextCountsWhatEntitiesKeepInMemory) {
    struct Case {
        const char* What;
        Lines Header;
        Lines Body;
        std::uint64_t Held;
    };
    const Case cases[] = {
        {"plain text, each line and its LF", {"Content-Type: text/plain"}, {"abc", "", "de"}, 4 + 1 + 3},
        {"decoded Base64",
         {"Content-Type: text/plain", "Content-Transfer-Encoding: base64"},
         {"YWJjZGVm"},
         6},
        {"an inline part", {"Content-Type: application/rtf"}, {"{rtf}"}, 6},
        {"an attachment in its file", {"Content-Type: application/zip; name=a.zip"}, {"QUJD", "QUJD"}, 0},
        {"part header lines and the part's text",
         {"Content-Type: multipart/mixed; boundary=b"},
         {"--b", "X-Long: 123456789", "", "hi", "--b--"},
         17 + 3},
        {"a preamble, and the text it becomes without a delimiter",
         {"Content-Type: multipart/mixed; boundary=b"},
         {"all the text", "there is"},
         13 + 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TTextBudget budget;
        auto root = Received(c.Header, c.Body, true, &budget);
        EXPECT_EQ(budget.HeldBytes(), c.Held);
        EXPECT_EQ(budget.Fault(), TMimeFault::None);
    }
}

// An attachment of many megabytes goes to its file as it arrives; nothing of it is held.
TEST_F(MimeStoreTest, LargeAttachmentStreamsToItsFile) {
    TTextBudget budget;
    auto root = Received(
        {"Content-Type: application/octet-stream; name=big.bin", "Content-Transfer-Encoding: base64"}, {},
        false, &budget);
    const std::string line(76, 'A');  // 57 zero bytes per line
    const std::size_t lines = 20 * 1024 * 1024 / 57;
    for (std::size_t i = 0; i < lines; ++i) root->WriteBodyLine(line);
    root->EndBody();
    EXPECT_TRUE(MimeTreeStored(*root));
    EXPECT_EQ(budget.HeldBytes(), 0u);
    EXPECT_EQ(fs::file_size("DL/big.bin"), lines * 57);
}

// ---- stored whole or not -----------------------------------------------------------------------------

TEST_F(MimeStoreTest, StoredTreesAndWhatCountsAsStored) {
    EXPECT_TRUE(MimeTreeStored(*WithAttachment("a.bin", "abc")));
    EXPECT_TRUE(MimeTreeStored(*Received({"Content-Type: text/plain"}, {"x"})));
    EXPECT_TRUE(MimeTreeStored(*Received({"Content-Type: application/rtf"}, {"x"})));

    TMessFields fields;
    fields.AddLine("Content-Type: application/zip; name=off.zip");
    auto disabled = CreateMimeObject(fields);
    disabled->SetStoreEnabled(0);
    disabled->BeginBody();
    disabled->WriteBodyLine("QUJD");
    disabled->EndBody();
    EXPECT_TRUE(MimeTreeStored(*disabled));
}

// Every way an attachment cannot reach its file whole makes the tree not stored; the text part is
// still there, and a partly written file is removed with the tree's files.
TEST_F(MimeStoreTest, AttachmentsThatCannotBeStoredWhole) {
    SKIP_UNLESS_SCRATCH_MOUNTS();
    const std::string big(256 * 1024, 'z');
    struct Case {
        const char* What;
        bool (*Prepare)();
        std::string Bytes;
    };
    const Case cases[] = {
        {"a full disk", [] { return MountSmallTmpfs("DL", 64 * 1024); }, big},
        {"a disk full before the file",
         [] { return MountSmallTmpfs("DL", 64 * 1024) && FillFileSystem("DL"); }, std::string("abc")},
        {"a read-only folder", [] { return MountReadOnly("DL"); }, std::string("abc")},
        {"a missing folder", [] { return fs::remove("DL"); }, std::string("abc")},
        {"a loop of links",
         [] { return fs::remove("DL") && ::symlink("DL2", "DL") == 0 && ::symlink("DL", "DL2") == 0; },
         std::string("abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ForgetFreeFileNames();
        ASSERT_TRUE(c.Prepare());
        auto root = WithAttachment("a.bin", c.Bytes);
        auto* multipart = dynamic_cast<TMimeMultipartObject*>(root.get());
        ASSERT_NE(multipart, nullptr);
        ASSERT_EQ(multipart->Children.size(), 2u);
        EXPECT_FALSE(MimeTreeStored(*root));
        EXPECT_EQ(multipart->Children[0]->GetText(0, nullptr), "hello\n");
        RemoveMimeFiles(*root);
        EXPECT_EQ(Listing("DL"), std::vector<std::string>{});
        Unmount("DL");
        fs::remove("DL2");
        fs::remove("DL");
        fs::create_directory("DL");
    }
    // The folder mended, the next attachment is stored.
    EXPECT_TRUE(MimeTreeStored(*WithAttachment("a.bin", "abc")));
    EXPECT_EQ(Listing("DL"), std::vector<std::string>{"a.bin"});
}

// A FIFO at the attachment's name is a name in use: the attachment goes to the next free name, and
// nothing waits for a partner of the FIFO.
TEST_F(MimeStoreTest, FifoAtTheNameIsANameInUse) {
    const platform::testing::Watchdog watchdog;
    ASSERT_TRUE(platform::testing::MakeSpecialFile("DL/a.bin", platform::testing::SpecialKind::Fifo));
    auto root = WithAttachment("a.bin", "abc");
    EXPECT_TRUE(MimeTreeStored(*root));
    EXPECT_EQ(FileText("DL/a00000.bin"), "abc");
}

// ---- removal -----------------------------------------------------------------------------------------

TEST_F(MimeStoreTest, RemoveMimeFilesRemovesOnlyWhatTheTreeCreated) {
    std::ofstream("DL/a.bin") << "the client's";
    auto root = Received({"Content-Type: multipart/mixed; boundary=b"},
                         {"--b", "Content-Type: image/png; name=a.bin", "", "one", "--b",
                          "Content-Type: application/zip; name=z.zip", "", "two", "--b",
                          "Content-Type: text/plain", "", "text", "--b--"});
    EXPECT_EQ(Listing("DL"), (std::vector<std::string>{"a.bin", "a00000.bin", "z.zip"}));
    // Another file has taken z.zip's name since: it is not the tree's to remove.
    fs::rename("DL/z.zip", "z.zip");
    std::ofstream("DL/z.zip") << "someone else's";
    RemoveMimeFiles(*root);
    EXPECT_EQ(Listing("DL"), (std::vector<std::string>{"a.bin", "z.zip"}));
    EXPECT_EQ(FileText("DL/a.bin"), "the client's");
    EXPECT_EQ(FileText("DL/z.zip"), "someone else's");

    // The entities forgot their files: a file now at one of their names stays.
    std::ofstream("DL/a00000.bin") << "new";
    RemoveMimeFiles(*root);
    EXPECT_EQ(FileText("DL/a00000.bin"), "new");
    // A removed name is free for the next attachment again.
    fs::remove("DL/a00000.bin");
    auto again = WithAttachment("a.bin", "x");
    EXPECT_EQ(FileText("DL/a00000.bin"), "x");
}

// A message that ends before its data does (a peer gone mid-DATA): the attachment being written is
// closed and removed.
TEST_F(MimeStoreTest, RemovesTheFileOfAPartStillBeingReceived) {
    auto root = Received({"Content-Type: multipart/mixed; boundary=b"},
                         {"--b", "Content-Type: application/zip; name=half.zip", "", "QUJD"}, false);
    EXPECT_EQ(Listing("DL"), std::vector<std::string>{"half.zip"});
    EXPECT_TRUE(MimeTreeStored(*root));
    RemoveMimeFiles(*root);
    EXPECT_EQ(Listing("DL"), std::vector<std::string>{});
    root->EndBody();
    EXPECT_EQ(Listing("DL"), std::vector<std::string>{});
}

}  // namespace
