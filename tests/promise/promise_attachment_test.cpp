// The promise of "250 Ok, Message Processed" for MIME messages as processes: an attachment that cannot
// reach the download folder whole (full, read-only, missing) gets 451 and leaves no file behind, as
// does a message the client refuses; text parts beyond the bound of text held in memory get 552. The
// session goes on after each.
#include <sys/stat.h>

#include <string>

#include "tests/promise/promise_fixture.h"

namespace {

using namespace promise;

// An attachment that cannot reach the download folder whole: the message is refused for now, and
// what was written of it is gone.
enum class TDownloads { Full, ReadOnly, Missing };

class PromiseDownloads : public Promise, public ::testing::WithParamInterface<TDownloads> {};

TEST_P(PromiseDownloads, AnAttachmentThatCannotBeStoredIsAnsweredTransiently) {
    if (GetParam() != TDownloads::Missing) SKIP_UNLESS_SCRATCH_MOUNTS();
    // The client checks its folders at its start (it makes a missing one and refuses one that takes
    // no files), so the folder gets into trouble once the service runs.
    StartService();
    switch (GetParam()) {
        case TDownloads::Full:
            ASSERT_TRUE(MountSmallTmpfs(downloads_, 64 * 1024));
            Mounted(downloads_);
            break;
        case TDownloads::ReadOnly:
            ASSERT_TRUE(MountReadOnly(downloads_));
            Mounted(downloads_);
            break;
        case TDownloads::Missing:
            fs::remove_all(downloads_);
            break;
    }
    EXPECT_EQ(SendData(WithAttachment("attached", 300 * 1024)), kTryAgain);
    EXPECT_TRUE(FilesIn(downloads_).empty());
    ExpectTheSessionGoesOn(true);
    const std::string out = ReadFile(clientOut_);
    EXPECT_TRUE(Contains(out, "Error: Error sending message to client (attached)\n")) << out;
    EXPECT_TRUE(Contains(out, "Progress: Mess 1 Refused (attachment not stored)\n")) << out;
    EXPECT_TRUE(Contains(out, "Summary: 1 message stored, 1 refused, ")) << out;
}

std::string FolderName(const ::testing::TestParamInfo<TDownloads>& info) {
    const char* const names[] = {"Full", "ReadOnly", "Missing"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Folders, PromiseDownloads,
                         ::testing::Values(TDownloads::Full, TDownloads::ReadOnly, TDownloads::Missing),
                         FolderName);

// A download folder removed while the client serves: the attachment that finds it gone is refused
// for now, the client makes the folder again, and a later attachment message is stored whole.
TEST_F(Promise, ADownloadFolderRemovedWhileServingIsMadeAgain) {
    StartService();
    fs::remove_all(downloads_);
    EXPECT_EQ(SendData(WithAttachment("gone", 10 * 1024)), kTryAgain);
    EXPECT_EQ(SendData(WithAttachment("again", 10 * 1024)), kProcessed);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    // The first message was refused by the server (its attachment was not stored): status 3.
    EXPECT_EQ(WaitExit(client_), 3) << ReadFile(clientOut_);
    const std::vector<std::string> stored = FilesIn(maildir_ + "/new");
    ASSERT_EQ(stored.size(), 1u) << ReadFile(clientOut_);
    EXPECT_TRUE(Contains(ReadFile(stored[0]), "Subject: again")) << ReadFile(stored[0]);
    struct stat folder {};
    ASSERT_EQ(::stat(downloads_.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(FilesIn(downloads_).empty()) << "the stored message's attachment was removed";
}

// A message the client refuses (its Maildir became a regular file once it served) leaves no
// attachment files either.
TEST_F(Promise, ARefusedMessageLeavesNoAttachmentFiles) {
    StartService();
    fs::remove_all(maildir_);
    std::ofstream(maildir_) << "file";
    EXPECT_EQ(SendData(WithAttachment("refused", 10 * 1024)), kTryAgain);
    EXPECT_EQ(peer_.Command("QUIT"), kClosing);
    // The client ends with success or with the status that tells of a refused message.
    const int status = WaitExit(client_);
    EXPECT_TRUE(status == 0 || status == 3) << status << ReadFile(clientOut_);
    EXPECT_TRUE(FilesIn(downloads_).empty());
}

// Text parts that together pass the bound of text held in memory for one message.
TEST_F(Promise, TextPartsBeyondTheMemoryBoundAreAnsweredTooBig) {
    StartService();
    std::string textParts =
        "Subject: texts\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=sep\r\n\r\n";
    for (int part = 0; part < 3; ++part)
        textParts += "--sep\r\nContent-Type: text/plain\r\n\r\n" + Repeat(22 * 1024, std::string(1022, 't'));
    textParts += "--sep--\r\n";
    EXPECT_EQ(SendData(textParts), kTooBig);
    ExpectTheSessionGoesOn(true);
}

}  // namespace
