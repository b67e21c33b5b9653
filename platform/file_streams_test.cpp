/*
 * Checks the platform's file streams, deletion calls and temporary names against a real file
 * system. Plain POSIX calls and std::ofstream set up files, links and special nodes, the platform
 * call under test acts on them, and ReadAll, access or lstat looks at the result without going
 * through the platform. OpenEither and DescriptorStream let one set of read checks run over both
 * kinds of input stream. The last file error and the drive roots live outside the fixture, so an
 * error text is checked before another platform call can replace it, and a drive set by a test is
 * removed at its end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/regular_files.h"
#include "platform/test_dir.h"
#include "platform/test_special_files.h"
#include "platform/win16.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// cares about absence has to check it with access instead.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class FileStreamsTest : public ::testing::Test {
  protected:
    // Built anew for each test, as gtest makes a new fixture object every time. The tests use
    // relative names and also map a drive to dir_.path(), so they need this directory to be the
    // current one.
    platform::testing::TempDir dir_;
};

TEST_F(FileStreamsTest, OutputModes) {
    struct Case {
        platform::OutputMode mode;
        const char* before;  // null: no file yet
        bool opens;
        const char* after;
    };
    // Each row runs on its own: the loop removes f.txt first, so the order of rows does not
    // matter.
    const Case cases[] = {
        {platform::OutputMode::Truncate, "old", true, "new"},
        {platform::OutputMode::Truncate, nullptr, true, "new"},
        {platform::OutputMode::TruncateNoFollow, "old", true, "new"},
        {platform::OutputMode::Exclusive, nullptr, true, "new"},
        {platform::OutputMode::Exclusive, "old", false, "old"},
        {platform::OutputMode::Append, "old", true, "oldnew"},
    };
    for (const Case& c : cases) {
        ::unlink("f.txt");
        // The temporary stream is destroyed at the end of this statement, which puts its bytes in
        // the file before the platform opens it.
        if (c.before != nullptr) std::ofstream("f.txt", std::ios::binary) << c.before;
        auto out = platform::OpenOutputFile("f.txt", c.mode);
        EXPECT_EQ(out != nullptr, c.opens) << static_cast<int>(c.mode);
        if (out) {
            *out << "new";
            out->flush();
            EXPECT_TRUE(out->good());
        }
        out.reset();
        // Checked after refused opens too: the Exclusive row over "old" must leave "old" in place,
        // so a failed open may not truncate.
        EXPECT_EQ(ReadAll("f.txt"), c.after) << static_cast<int>(c.mode);
    }
}

TEST_F(FileStreamsTest, NoFollowModesRefuseSymbolicLinks) {
    std::ofstream("target.txt", std::ios::binary) << "keep";
    ASSERT_EQ(::symlink("target.txt", "link.txt"), 0);
    // The link's target does not exist, so an open that followed it with create would make
    // absent.txt; the access check at the end catches that.
    ASSERT_EQ(::symlink("absent.txt", "dangling.txt"), 0);
    EXPECT_EQ(platform::OpenOutputFile("link.txt", platform::OutputMode::TruncateNoFollow), nullptr);
    EXPECT_EQ(platform::OpenOutputFile("link.txt", platform::OutputMode::Exclusive), nullptr);
    EXPECT_EQ(platform::OpenOutputFile("dangling.txt", platform::OutputMode::Exclusive), nullptr);
    EXPECT_EQ(ReadAll("target.txt"), "keep");
    EXPECT_NE(::access("absent.txt", F_OK), 0);
}

TEST_F(FileStreamsTest, DosPathsAndLargeWrites) {
    ASSERT_EQ(::mkdir("SPOOL", 0700), 0);
    // The directory SPOOL was made by a relative name, while the opens below reach it through this
    // root: D:\SPOOL\x becomes SPOOL/x under dir_.path().
    platform::SetDriveRoot('D', dir_.path());
    const std::string big(200000, 'x');
    {
        auto out = platform::OpenOutputFile("D:\\SPOOL\\~dvprecv.dat", platform::OutputMode::Truncate);
        ASSERT_NE(out, nullptr);
        out->write(big.data(), static_cast<std::streamsize>(big.size()));
        *out << "\r\n";
    }
    unsigned long long size = 0;
    ASSERT_TRUE(platform::FileSize("D:\\SPOOL\\~dvprecv.dat", size));
    // 200000 bytes plus the two of "\r\n" make 200002; a newline translation on output would
    // change the sum.
    EXPECT_EQ(size, big.size() + 2);
    auto in = platform::OpenInputFile("D:\\SPOOL\\~dvprecv.dat");
    ASSERT_NE(in, nullptr);
    std::string line;
    std::getline(*in, line);
    // getline removes only the '\n', so the '\r' must still be there: input is not translated
    // either.
    EXPECT_EQ(line, big + "\r");
    in.reset();
    EXPECT_TRUE(platform::DeleteFile("D:\\SPOOL\\~dvprecv.dat"));
    // The second delete finds nothing at the path, and this failure supplies the error text
    // checked next.
    EXPECT_FALSE(platform::DeleteFile("D:\\SPOOL\\~dvprecv.dat"));
    EXPECT_EQ(platform::LastFileErrorText(), "No such file or directory");
    // The root holds for the whole process and would outlive dir_, so the drive is removed again.
    platform::SetDriveRoot('D', "");
}

TEST_F(FileStreamsTest, InputStreamTellsItsHandle) {
    std::ofstream("data.bin", std::ios::binary) << "0123456789";
    auto in = platform::OpenInputFile("data.bin");
    ASSERT_NE(in, nullptr);
    // One byte longer than the read and zeroed, so that the text is terminated for EXPECT_STREQ;
    // window and next are sized the same way.
    char first[3] = {};
    in->read(first, 2);
    EXPECT_STREQ(first, "01");
    const HFILE handle = platform::StreamFileHandle(*in);
    ASSERT_GE(handle, 0);
    // Moves the descriptor's own offset, which the following _lread takes from 5 to 8. The stream
    // has consumed two bytes and must go on at 2, whatever the handle calls did.
    EXPECT_EQ(_llseek(handle, 5, FILE_BEGIN), 5);
    char window[4] = {};
    EXPECT_EQ(_lread(handle, window, 3), 3u);
    EXPECT_STREQ(window, "567");
    EXPECT_EQ(_lclose(handle), HFILE_ERROR);  // the stream owns it
    EXPECT_EQ(in->tellg(), 2);                // the stream's position is its own
    char next[3] = {};
    // Gives "23" although the descriptor's offset is now 8; a stream that trusted that offset
    // after its buffer ran out would lose its place.
    in->read(next, 2);
    EXPECT_STREQ(next, "23");
    in->seekg(9);
    EXPECT_EQ(in->get(), '9');
    EXPECT_EQ(in->get(), std::char_traits<char>::eof());
    std::istringstream other("x");
    EXPECT_EQ(platform::StreamFileHandle(other), -1);
}

// The two input streams of the platform over a file: OpenInputFile's, and one over a descriptor
// buffer of its own.
class DescriptorStream : public std::istream {
  public:
    // The base is constructed before buf_, so it starts with no buffer and gets its address only
    // in the body. A null buffer sets badbit, and rdbuf(&buf_) clears it again.
    explicit DescriptorStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }

  private:
    platform::detail::TDescriptorInputBuf buf_;
};

// Gives null for a failed open on both branches, so callers need a single check.
std::unique_ptr<std::istream> OpenEither(bool descriptor, const std::string& path) {
    if (!descriptor) return platform::OpenInputFile(path);
    const int fd = platform::detail::OpenReadableFile(path);
    return fd < 0 ? nullptr : std::make_unique<DescriptorStream>(fd);
}

// Reads as large as the buffer and larger go straight into the caller's area, after what the buffer
// holds; whatever the sizes, the bytes come whole and in order, a short last block ends the input
// (eof and fail, its count in gcount), and an exact multiple ends with one empty read.
TEST_F(FileStreamsTest, LargeReadsGetEveryByteInOrder) {
    constexpr std::size_t kBuf = platform::detail::TDescriptorInputBuf::BufferSize;
    // Sizes lie on and on either side of the buffer's bounds, where a switch between buffered and
    // direct reading could lose or repeat a byte.
    const std::size_t fileSizes[] = {0, 1, kBuf - 1, kBuf, kBuf + 1, 3 * kBuf, 3 * kBuf + 17};
    const std::size_t requests[] = {kBuf, kBuf + 5, 4 * kBuf, 1000};
    for (bool descriptor : {false, true}) {
        for (const std::size_t size : fileSizes) {
            std::string bytes(size, '\0');
            // The i / 7 term breaks the period of 256 that i * 131 alone would have: byte 0 is 0
            // and byte 256 is 36, so a block repeated or skipped by 256 bytes shows up.
            for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
            std::ofstream("big.bin", std::ios::binary) << bytes;
            for (const std::size_t request : requests) {
                const std::string what = std::string(descriptor ? "descriptor" : "file") + " stream, " +
                                         std::to_string(size) + " bytes in reads of " +
                                         std::to_string(request);
                auto in = OpenEither(descriptor, "big.bin");
                ASSERT_NE(in, nullptr) << what;
                // A small read first, so that the buffer holds the rest of its block.
                std::string got(size > 0 ? 1 : 0, '\0');
                // An empty file skips this read, which would otherwise set eof and fail before the
                // loop starts.
                if (size > 0) in->read(got.data(), 1);
                std::vector<char> block(request);
                std::size_t reads = 0;
                for (;;) {
                    in->read(block.data(), static_cast<std::streamsize>(request));
                    // Taken and appended before the loop can end, because a short last read fails
                    // the stream and still delivers bytes.
                    const auto n = static_cast<std::size_t>(in->gcount());
                    got.append(block.data(), n);
                    ++reads;
                    if (n < request) break;
                    // A full read leaves the stream good even when it stops exactly at the end of
                    // the file; only the next, empty read reports the end.
                    ASSERT_TRUE(in->good()) << what;
                }
                EXPECT_TRUE(in->eof() && in->fail() && !in->bad()) << what;
                EXPECT_EQ(got, bytes) << what;
                // The small read took one byte, so size - 1 are left. For kBuf + 1 bytes in reads
                // of kBuf that is kBuf / kBuf + 1 = 2: one full read and one empty. An empty file
                // gives 0 + 1 = 1.
                EXPECT_EQ(reads, (size > 0 ? size - 1 : 0) / request + 1) << what;
            }
        }
    }
}

// The file stream keeps its position across large reads: tellg, seekg and a small read after them.
TEST_F(FileStreamsTest, LargeReadsKeepTheFileStreamsPosition) {
    constexpr std::size_t kBuf = platform::detail::TDescriptorInputBuf::BufferSize;
    std::string bytes(3 * kBuf, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream("big.bin", std::ios::binary) << bytes;
    auto in = platform::OpenInputFile("big.bin");
    ASSERT_NE(in, nullptr);
    std::vector<char> block(kBuf + 10);
    in->read(block.data(), 3);
    in->read(block.data(), static_cast<std::streamsize>(block.size()));
    // 3 bytes and then kBuf + 10 make kBuf + 13. The position has to count bytes that never passed
    // through the buffer.
    EXPECT_EQ(in->tellg(), static_cast<std::streamoff>(kBuf + 13));
    // get returns the byte as an unsigned value, and the pattern runs up to 250, so a plain char
    // could compare as negative.
    EXPECT_EQ(in->get(), static_cast<unsigned char>(bytes[kBuf + 13]));
    // Goes back to the start after reading far ahead; bytes still buffered from the old position
    // must not be served here.
    in->seekg(7);
    in->read(block.data(), static_cast<std::streamsize>(block.size()));
    EXPECT_EQ(std::string(block.data(), block.size()), bytes.substr(7, block.size()));
    EXPECT_EQ(in->get(), static_cast<unsigned char>(bytes[7 + block.size()]));
}

// A read that fails ends the input of a descriptor stream, large or small, and the last file error
// says why.
TEST_F(FileStreamsTest, AFailedReadEndsTheDescriptorInputAndSaysWhy) {
    std::ofstream("w.bin", std::ios::binary) << "data";
    // One byte goes by way of the buffer and twice its size goes straight to the caller, so both
    // read paths meet the error.
    for (const std::size_t request :
         {std::size_t{1}, 2 * platform::detail::TDescriptorInputBuf::BufferSize}) {
        const int fd = ::open("w.bin", O_WRONLY | O_CLOEXEC);  // reading it fails
        ASSERT_GE(fd, 0);
        // Made anew for each size, since a stream that has failed would refuse the next read
        // without trying the descriptor.
        DescriptorStream in(fd);
        std::vector<char> block(request);
        in.read(block.data(), static_cast<std::streamsize>(request));
        EXPECT_EQ(in.gcount(), 0) << request;
        EXPECT_TRUE(in.fail()) << request;
        EXPECT_EQ(platform::LastFileErrorText(), "Bad file descriptor") << request;
    }
}

TEST_F(FileStreamsTest, FailuresSayWhy) {
    EXPECT_EQ(platform::OpenInputFile("missing.txt"), nullptr);
    EXPECT_EQ(platform::LastFileErrorText(), "No such file or directory");
    ASSERT_EQ(::mkdir("dir", 0700), 0);
    EXPECT_EQ(platform::OpenInputFile("dir"), nullptr);
    EXPECT_EQ(platform::OpenOutputFile("dir", platform::OutputMode::Truncate), nullptr);
    EXPECT_EQ(platform::OpenOutputFile("", platform::OutputMode::Truncate), nullptr);
    // Expects drive Q to have no root, either from SetDriveRoot or from the environment, so the
    // path cannot be mapped.
    EXPECT_EQ(platform::OpenOutputFile("Q:\\x", platform::OutputMode::Truncate), nullptr);
    unsigned long long size = 0;
    EXPECT_FALSE(platform::FileSize("missing.txt", size));
}

TEST_F(FileStreamsTest, TempNamesAreFresh8Dot3Names) {
    std::set<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = platform::TempFileName();
        // Eight characters of name and the four of ".TMP" make 12.
        EXPECT_EQ(name.size(), 12u) << name;
        EXPECT_EQ(name.find_first_of("\\/:"), std::string::npos) << name;
        EXPECT_EQ(name.substr(8), ".TMP");
        names.insert(name);
    }
    // The set drops duplicates, so a count of 1000 proves that no name came twice.
    EXPECT_EQ(names.size(), 1000u);
}

// No output mode opens a FIFO, socket or device: a FIFO without a reader would otherwise hold the
// open for ever. An input file may be a FIFO (a pipe given as a file); its open does not wait for a
// writer either, and it reads as empty when there is none.
TEST_F(FileStreamsTest, OutputFilesAreRegularFilesInEveryMode) {
    // Lives until the test ends, because an open that did wait on a FIFO would never come back to
    // fail an EXPECT.
    const platform::testing::Watchdog watchdog;
    const platform::OutputMode modes[] = {platform::OutputMode::Truncate,
                                          platform::OutputMode::TruncateNoFollow,
                                          platform::OutputMode::Exclusive, platform::OutputMode::Append};
    for (platform::testing::SpecialKind kind : platform::testing::kSpecialKinds) {
        SCOPED_TRACE(platform::testing::SpecialKindName(kind));
        ::unlink("node");
        if (!platform::testing::MakeSpecialFile("node", kind)) {
            EXPECT_NE(::geteuid(), 0u);  // only a device may need root
            continue;
        }
        for (platform::OutputMode mode : modes)
            EXPECT_EQ(platform::OpenOutputFile("node", mode), nullptr) << static_cast<int>(mode);
        struct stat st;
        // The refused opens must also leave the node as it was: lstat finds it still there, and
        // not replaced by a regular file.
        ASSERT_EQ(::lstat("node", &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
    }

    ::unlink("node");
    ASSERT_TRUE(platform::testing::MakeSpecialFile("node", platform::testing::SpecialKind::Fifo));
    auto in = platform::OpenInputFile("node");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->get(), std::char_traits<char>::eof());
    ::unlink("node");
    ASSERT_TRUE(platform::testing::MakeSpecialFile("node", platform::testing::SpecialKind::Socket));
    EXPECT_EQ(platform::OpenInputFile("node"), nullptr);
}

TEST_F(FileStreamsTest, CloseOutputFileTellsWhetherEveryByteArrived) {
    auto out = platform::OpenOutputFile("f.bin", platform::OutputMode::Exclusive);
    ASSERT_NE(out, nullptr);
    const std::string big(300000, 'x');  // beyond the stream's buffer
    out->write(big.data(), static_cast<std::streamsize>(big.size()));
    *out << "end";
    // Ownership passes to the call, so the file is closed by the time ReadAll looks at it.
    EXPECT_TRUE(platform::CloseOutputFile(std::move(out)));
    EXPECT_EQ(ReadAll("f.bin"), big + "end");
    EXPECT_FALSE(platform::CloseOutputFile(nullptr));
    auto other = std::make_unique<std::ostringstream>();
    // A stream that is not over a platform file is judged by its state alone, and this one is
    // good.
    EXPECT_TRUE(platform::CloseOutputFile(std::move(other)));
}

// A file is deleted by its identity only while its path still names it: not once another file or
// a link has taken the name.
TEST_F(FileStreamsTest, DeleteFileIfSameLeavesOtherFilesAlone) {
    platform::FileIdentity first;
    {
        auto out = platform::OpenOutputFile("a.bin", platform::OutputMode::Exclusive);
        ASSERT_NE(out, nullptr);
        // Taken from the open stream rather than from the path, so it is the identity of the file
        // just created; it stays usable after the stream is gone.
        ASSERT_TRUE(platform::StreamFileIdentity(*out, first));
    }
    std::ostringstream memory;
    platform::FileIdentity none;
    EXPECT_FALSE(platform::StreamFileIdentity(memory, none));

    // A rename keeps device and inode. With kept.bin still holding the inode, the new a.bin cannot
    // be given the same number by chance.
    ASSERT_EQ(::rename("a.bin", "kept.bin"), 0);
    std::ofstream("a.bin") << "someone else's";
    EXPECT_FALSE(platform::DeleteFileIfSame("a.bin", first));
    EXPECT_EQ(ReadAll("a.bin"), "someone else's");
    ::unlink("a.bin");
    // The link leads to the very file that first describes, so a check that followed links would
    // match and delete; the path itself has to be compared.
    ASSERT_EQ(::symlink("kept.bin", "a.bin"), 0);
    EXPECT_FALSE(platform::DeleteFileIfSame("a.bin", first));
    ::unlink("a.bin");
    // The original file has its old name back, so the same identity that was refused twice now
    // matches.
    ASSERT_EQ(::rename("kept.bin", "a.bin"), 0);
    EXPECT_TRUE(platform::DeleteFileIfSame("a.bin", first));
    EXPECT_NE(::access("a.bin", F_OK), 0);
    // With nothing at the path the answer is false, not a success for a file already gone.
    EXPECT_FALSE(platform::DeleteFileIfSame("a.bin", first));
}

}  // namespace
