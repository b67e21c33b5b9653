#include "codec/file_block_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A file of 3,000 known bytes in a directory of this test's own, opened for reading.
class FileBlockStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Dir = std::filesystem::temp_directory_path() /
              ("codec-fbs-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(Dir);
        for (int i = 0; i < 3000; ++i) Content.push_back(char((i * 31 + i / 256) & 0xFF));
        // A few line ends, for reading lines.
        for (int i = 100; i < 3000; i += 97) Content[std::size_t(i)] = '\n';
        const auto path = (Dir / "body.bin").string();
        std::ofstream(path, std::ios::binary).write(Content.data(), std::streamsize(Content.size()));
        OFSTRUCT of{};
        File = OpenFile(path.c_str(), &of, OF_READ);
        ASSERT_NE(File, HFILE_ERROR);
    }
    void TearDown() override {
        if (File != HFILE_ERROR) _lclose(File);
        std::filesystem::remove_all(Dir);
    }

    static std::string ReadAll(std::istream& in) {
        std::string out;
        char chunk[100];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) out.append(chunk, std::size_t(in.gcount()));
        return out;
    }

    LONG Where() const { return _llseek(File, 0, FILE_CURRENT); }

    std::filesystem::path Dir;
    std::string Content;
    HFILE File = HFILE_ERROR;
};

TEST_F(FileBlockStreamTest, WindowInsideALargerFile) {
    ifileblockstream in(File, 700, 1000);
    EXPECT_EQ(Where(), 700);
    ASSERT_EQ(in.get(), (unsigned char)Content[700]);
    EXPECT_EQ(Where(), 700 + 512);  // the first refill takes 512 bytes
    const std::string rest = ReadAll(in);
    EXPECT_EQ(rest, Content.substr(701, 999));
    EXPECT_EQ(Where(), 1700);  // the second one the remaining 488, and nothing beyond the window
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

TEST_F(FileBlockStreamTest, WindowsAtTheEdges) {
    struct Case {
        LONG start, length;
        std::size_t bytes;
    } cases[] = {
        {500, 0, 0},        // an empty window reads nothing
        {2500, 1000, 500},  // past the end of the file: up to the end
        {3000, 10, 0},      // starting at the end
        {0, 3000, 3000},    // the whole file
        {1, 512, 512},      // exactly one refill
        {0, -5, 0},         // a negative length is an empty window
    };
    for (const auto& c : cases) {
        ifileblockstream in(File, c.start, c.length);
        const std::string got = ReadAll(in);
        EXPECT_EQ(got.size(), c.bytes) << "window " << c.start << "+" << c.length;
        EXPECT_EQ(got, Content.substr(std::min<std::size_t>(std::size_t(c.start), Content.size()), c.bytes));
        EXPECT_TRUE(in.eof());
    }
}

TEST_F(FileBlockStreamTest, DefaultStreamHasNoData) {
    ifileblockstream in;
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.rdbuf()->is_open());
}

TEST_F(FileBlockStreamTest, UnreachableWindowsHaveNoData) {
    _llseek(File, 50, FILE_BEGIN);
    ifileblockstream negative(File, -5, 100);
    EXPECT_EQ(negative.get(), std::char_traits<char>::eof());
    EXPECT_EQ(Where(), 50);  // nothing was read from where the handle stood

    ifileblockstream noFile(HFILE_ERROR, 0, 100);
    EXPECT_EQ(noFile.get(), std::char_traits<char>::eof());
}

TEST_F(FileBlockStreamTest, HandleStaysOpenAfterTheStream) {
    {
        ifileblockstream in(File, 100, 2000);
        char ten[10];
        ASSERT_TRUE(in.read(ten, sizeof ten));
        EXPECT_EQ(std::string(ten, 10), Content.substr(100, 10));
    }
    // Still open, and positioned after the bytes that the stream buffered.
    EXPECT_EQ(Where(), 100 + 512);
    char next;
    EXPECT_EQ(_lread(File, &next, 1), 1u);
    EXPECT_EQ(next, Content[612]);
}

TEST_F(FileBlockStreamTest, ReadsLines) {
    ifileblockstream in(File, 0, 400);
    const std::string window = Content.substr(0, 400);
    const int wanted = int(std::count(window.begin(), window.end(), '\n')) + (window.back() != '\n');
    std::string line, joined;
    int lines = 0;
    while (std::getline(in, line)) {
        joined += (lines++ > 0 ? "\n" : "") + line;
    }
    EXPECT_EQ(lines, wanted);
    EXPECT_EQ(joined + (window.back() == '\n' ? "\n" : ""), window);
}

TEST_F(FileBlockStreamTest, TellAndSeekWithinTheWindow) {
    ifileblockstream in(File, 1000, 1000);
    char chunk[10];
    in.read(chunk, sizeof chunk);
    EXPECT_EQ(in.tellg(), 10);
    EXPECT_EQ(Where(), 1010);  // telling moves the handle back to the logical position

    in.seekg(600);
    EXPECT_EQ(in.tellg(), 600);
    EXPECT_EQ(in.get(), (unsigned char)Content[1600]);
    in.seekg(-1, std::ios_base::cur);
    EXPECT_EQ(in.get(), (unsigned char)Content[1600]);
    in.seekg(-2, std::ios_base::end);  // relative to the end of the window
    EXPECT_EQ(in.get(), (unsigned char)Content[1998]);
    EXPECT_EQ(ReadAll(in), Content.substr(1999, 1));

    // The end of the window and positions outside it are reported as failures.
    in.clear();
    in.seekg(1000);
    EXPECT_TRUE(in.fail());
    in.clear();
    in.seekg(-5, std::ios_base::beg);
    EXPECT_TRUE(in.fail());
}

TEST_F(FileBlockStreamTest, PutBackAcrossARefill) {
    ifileblockstream in(File, 0, 1000);
    std::string first(512, '\0');
    ASSERT_TRUE(in.read(first.data(), 512));
    ASSERT_EQ(in.get(), (unsigned char)Content[512]);
    ASSERT_TRUE(in.unget());
    ASSERT_TRUE(in.unget());
    EXPECT_EQ(in.get(), (unsigned char)Content[511]);
    EXPECT_EQ(in.get(), (unsigned char)Content[512]);
    EXPECT_EQ(ReadAll(in), Content.substr(513, 487));
}

TEST_F(FileBlockStreamTest, CannotBeWritten) {
    ifileblockstream in(File, 0, 100);
    EXPECT_EQ(in.rdbuf()->sputc('x'), std::char_traits<char>::eof());
}

}  // namespace
