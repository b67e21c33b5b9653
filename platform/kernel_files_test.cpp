/*
 * Runs the 16-bit file calls on real files and checks the handle or byte count they return, the
 * DOS error code they leave and what is then on disk. Paths go in with DOS backslashes, while the
 * POSIX calls that prepare and inspect the same files use forward slashes, so the path mapping is
 * tested along the way. Names are relative and count on the fixture's temporary directory being
 * the current one. Handles that a test opens are closed again before it ends.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/test_dir.h"
#include "platform/test_special_files.h"
#include "platform/win16.h"

namespace {

// Replaces the file's contents. Binary mode keeps the bytes as given, and the stream closes on
// return, so the text is on disk before the next call opens the path.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class KernelFilesTest : public ::testing::Test {
  protected:
    platform::testing::TempDir dir_;
    // Shared by the calls of one test, so nErrCode has to be checked before the next OpenFile
    // overwrites it. Each test gets a new fixture and starts with a zeroed record.
    OFSTRUCT ofs_{};
};

TEST_F(KernelFilesTest, ExistProbeOnMissingAndPresentFiles) {
    EXPECT_EQ(OpenFile("DL\\none.txt", &ofs_, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(ofs_.nErrCode, 3);  // the directory DL does not exist: path not found
    EXPECT_EQ(OpenFile("none.txt", &ofs_, OF_EXIST), HFILE_ERROR);
    // Here the directory exists and only the last name is missing, which gives code 2 instead of
    // 3.
    EXPECT_EQ(ofs_.nErrCode, 2);
    EXPECT_EQ(platform::LastFileErrorText(), "No such file or directory");

    WriteText("here.txt", "x");
    EXPECT_NE(OpenFile("here.txt", &ofs_, OF_EXIST), HFILE_ERROR);
    // Success must clear the 2 that the failed probe above left in the same record.
    EXPECT_EQ(ofs_.nErrCode, 0);
    EXPECT_STREQ(ofs_.szPathName, "here.txt");
}

TEST_F(KernelFilesTest, CreateCloseDeleteAsTheFreeNameProbeDoes) {
    ASSERT_EQ(::mkdir("DL", 0700), 0);
    const HFILE created = OpenFile("DL\\rep00000.txt", &ofs_, OF_CREATE);
    ASSERT_NE(created, HFILE_ERROR);
    EXPECT_EQ(_lclose(created), 0);
    EXPECT_EQ(::access("DL/rep00000.txt", F_OK), 0);
    EXPECT_NE(OpenFile("DL\\rep00000.txt", &ofs_, OF_DELETE), HFILE_ERROR);
    EXPECT_NE(::access("DL/rep00000.txt", F_OK), 0);
    // The second delete finds DL still there but the file gone, hence code 2 and not 3.
    EXPECT_EQ(OpenFile("DL\\rep00000.txt", &ofs_, OF_DELETE), HFILE_ERROR);
    EXPECT_EQ(ofs_.nErrCode, 2);
}

TEST_F(KernelFilesTest, CreateTruncatesAnExistingFile) {
    WriteText("old.txt", "old contents");
    const HFILE file = OpenFile("old.txt", &ofs_, OF_CREATE);
    ASSERT_NE(file, HFILE_ERROR);
    _lclose(file);
    // Starts at a value that is neither the old size of 12 nor the expected 0, so the check below
    // passes only if FileSize really stores its result.
    unsigned long long size = 99;
    ASSERT_TRUE(platform::FileSize("old.txt", size));
    EXPECT_EQ(size, 0u);
}

TEST_F(KernelFilesTest, CreateMakesNoNewFileThroughASymbolicLink) {
    // A dangling link in the download directory must not let a probe create its target elsewhere.
    ASSERT_EQ(::mkdir("DL", 0700), 0);
    ASSERT_EQ(::mkdir("elsewhere", 0700), 0);
    // A link's target is resolved from the directory that holds the link, so from DL this names
    // elsewhere/planted.txt in the test directory.
    ASSERT_EQ(::symlink("../elsewhere/planted.txt", "DL/report.txt"), 0);
    // The probe follows the link and finds no target, so the name looks free. A caller would go on
    // to create it, which is why both ways of creating must refuse as well.
    EXPECT_EQ(OpenFile("DL\\report.txt", &ofs_, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(OpenFile("DL\\report.txt", &ofs_, OF_CREATE), HFILE_ERROR);
    EXPECT_EQ(_lcreat("DL\\report.txt", 0), HFILE_ERROR);
    EXPECT_NE(::access("elsewhere/planted.txt", F_OK), 0);

    // A link to a file that exists still opens that file, truncated, as an ordinary create does.
    WriteText("elsewhere/real.txt", "old contents");
    ASSERT_EQ(::symlink("../elsewhere/real.txt", "DL/real.txt"), 0);
    const HFILE file = OpenFile("DL\\real.txt", &ofs_, OF_CREATE);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(_lclose(file), 0);
    unsigned long long size = 99;
    ASSERT_TRUE(platform::FileSize("elsewhere/real.txt", size));
    EXPECT_EQ(size, 0u);
}

TEST_F(KernelFilesTest, WriteProbeNeedsWritePermission) {
    WriteText("ro.txt", "x");
    ASSERT_EQ(::chmod("ro.txt", 0444), 0);
    // The handle is kept because the open can succeed for root, whom the mode bits do not stop; it
    // then has to be closed.
    const HFILE file = OpenFile("ro.txt", &ofs_, OF_WRITE);
    if (::geteuid() != 0) {  // root writes anything
        EXPECT_EQ(file, HFILE_ERROR);
        EXPECT_EQ(ofs_.nErrCode, 5);
        EXPECT_EQ(platform::LastFileErrorText(), "Permission denied");
    } else if (file != HFILE_ERROR) {
        _lclose(file);
    }
    WriteText("rw.txt", "x");
    const HFILE rw = OpenFile("rw.txt", &ofs_, OF_WRITE);
    ASSERT_NE(rw, HFILE_ERROR);
    EXPECT_EQ(_lclose(rw), 0);
}

TEST_F(KernelFilesTest, DirectoriesAreNotFiles) {
    ASSERT_EQ(::mkdir("sub", 0700), 0);
    // The name exists, yet the probe refuses it: unlike a FIFO or a device, a directory does not
    // count as present.
    EXPECT_EQ(OpenFile("sub", &ofs_, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(OpenFile("sub", &ofs_, OF_READ), HFILE_ERROR);
}

TEST_F(KernelFilesTest, SeekAndReadAWindowOfAFile) {
    WriteText("data.bin", "0123456789");
    const HFILE file = OpenFile("data.bin", &ofs_, OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(_llseek(file, 3, FILE_BEGIN), 3);
    // Zeroed so that a short read is still a terminated string: four bytes read leave buffer[4] at
    // zero.
    char buffer[16] = {};
    EXPECT_EQ(_lread(file, buffer, 4), 4u);
    EXPECT_STREQ(buffer, "3456");
    // A move of 0 from the current position reports it: 3 from the seek plus 4 bytes read is 7,
    // which leaves 3 of the 10 bytes.
    EXPECT_EQ(_llseek(file, 0, FILE_CURRENT), 7);
    EXPECT_EQ(_lread(file, buffer, 16), 3u);  // only what the file still holds
    EXPECT_EQ(_lread(file, buffer, 16), 0u);
    EXPECT_EQ(_llseek(file, -2, FILE_END), 8);
    // From 8, going back 20 would land at -12, before the start of the file.
    EXPECT_EQ(_llseek(file, -20, FILE_CURRENT), HFILE_ERROR);
    // 7 is none of the three origins.
    EXPECT_EQ(_llseek(file, 0, 7), HFILE_ERROR);
    EXPECT_EQ(_lclose(file), 0);
}

TEST_F(KernelFilesTest, CreateWriteAndReopen) {
    const HFILE file = _lcreat("new.bin", 0);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(_lwrite(file, "abcdef", 6), 6u);
    EXPECT_EQ(_llseek(file, 2, FILE_BEGIN), 2);
    EXPECT_EQ(_lwrite(file, "", 0), 0u);  // a write of no bytes ends the file here
    _lclose(file);
    const HFILE again = _lopen("new.bin", OF_READ);
    ASSERT_NE(again, HFILE_ERROR);
    char buffer[8] = {};
    // Six bytes were written, then the file was cut at offset 2, so a request for 8 returns just
    // "ab".
    EXPECT_EQ(_lread(again, buffer, 8), 2u);
    EXPECT_STREQ(buffer, "ab");
    _lclose(again);
}

TEST_F(KernelFilesTest, BadInputFailsWithoutHarm) {
    EXPECT_EQ(OpenFile(nullptr, &ofs_, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(OpenFile("", &ofs_, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(OpenFile("Q:\\nowhere.txt", &ofs_, OF_CREATE), HFILE_ERROR);
    EXPECT_EQ(OpenFile("none.txt", nullptr, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(_lopen(nullptr, OF_READ), HFILE_ERROR);
    EXPECT_EQ(_lcreat("Q:\\x", 0), HFILE_ERROR);
    // Descriptors that the file calls did not open are not file handles: they stay untouched.
    EXPECT_EQ(_lclose(0), HFILE_ERROR);
    EXPECT_EQ(_lclose(12345), HFILE_ERROR);
    char buffer[4];
    // The read and write calls return an unsigned count, so their failure value is the unsigned
    // form of HFILE_ERROR.
    EXPECT_EQ(_lread(1, buffer, 4), HFILE_ERROR_UINT);
    EXPECT_EQ(_lwrite(2, "x", 1), HFILE_ERROR_UINT);
    EXPECT_EQ(_llseek(-1, 0, FILE_BEGIN), HFILE_ERROR);
    const HFILE file = _lcreat("x.bin", 0);
    ASSERT_NE(file, HFILE_ERROR);
    // A refused read does not close the handle; the close after it must still succeed.
    EXPECT_EQ(_lread(file, nullptr, 4), HFILE_ERROR_UINT);
    EXPECT_EQ(_lclose(file), 0);
    // A closed number must be forgotten, since the system may give the same descriptor to
    // something else.
    EXPECT_EQ(_lclose(file), HFILE_ERROR);  // closed twice
}

// A FIFO, socket or device at a path exists for the probe, which does not open it; every call that
// opens refuses it at once instead of waiting for a FIFO's partner or acting on a device.
TEST_F(KernelFilesTest, FifosSocketsAndDevicesAreNeverOpened) {
    // Opening a FIFO without a partner normally blocks, so a broken refusal would show as a hang;
    // the watchdog stays in scope for the whole loop.
    const platform::testing::Watchdog watchdog;
    for (platform::testing::SpecialKind kind : platform::testing::kSpecialKinds) {
        SCOPED_TRACE(platform::testing::SpecialKindName(kind));
        ::unlink("node");
        if (!platform::testing::MakeSpecialFile("node", kind)) {
            EXPECT_NE(::geteuid(), 0u);  // only a device may need root
            continue;
        }
        // A successful probe of such a node answers 1, which is no open handle, so there is
        // nothing to close.
        EXPECT_EQ(OpenFile("node", &ofs_, OF_EXIST), 1);
        // OF_CREATE with OF_EXIST is in the list because it opens the file: OF_EXIST turns a call
        // into a mere probe only when no create is asked for.
        for (UINT style : {OF_READ, OF_WRITE, OF_READWRITE, OF_CREATE, OF_CREATE | OF_EXIST}) {
            EXPECT_EQ(OpenFile("node", &ofs_, style), HFILE_ERROR) << style;
            EXPECT_EQ(ofs_.nErrCode, 5) << style;
        }
        EXPECT_EQ(_lopen("node", OF_READ), HFILE_ERROR);
        EXPECT_EQ(_lopen("node", OF_WRITE), HFILE_ERROR);
        EXPECT_EQ(_lcreat("node", 0), HFILE_ERROR);
        // lstat examines the node itself, to show that no refused create replaced it with a
        // regular file.
        struct stat st;
        ASSERT_EQ(::lstat("node", &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));  // left as it was
        // Deleting removes the name without opening the node, so it is allowed where every open
        // above was refused.
        EXPECT_NE(OpenFile("node", &ofs_, OF_DELETE), HFILE_ERROR);
    }
}

}  // namespace
