// Object streams over files: the same bytes as the memory form, reading across buffer refills, the
// handle and position a reader can leave a block at, and open and write failures.
#include "message/file_obj_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "message/mess_fields.h"

namespace {

// A registered class with a block of bytes that a file reader leaves in the file.
class TBlob : public TMessFields {
  public:
    // Exactly one of the two forms is filled by Streamer::Read: the bytes here, or a handle and
    // offset that locate them in the file.
    std::string Bytes;         // in memory
    std::int16_t Handle = -1;  // or left in the file at this handle and position
    std::int32_t Offset = -1;
    std::uint32_t Size = 0;

    // Stream form of a blob: the fields of the TMessFields base, a 32-bit length, then the raw
    // bytes. Write and Read must keep this same order. It holds only a reference, so the blob must
    // outlive it.
    class Streamer : public TStreamer {
      public:
        explicit Streamer(TBlob& blob) : Blob(blob) {}
        void Write(TObjOutStream& os) const override {
            os.WriteBase(TMessFields::Streamer(Blob));
            os.WriteWord32(static_cast<std::uint32_t>(Blob.Bytes.size()));
            os.WriteBytes(Blob.Bytes.data(), Blob.Bytes.size());
        }
        void Read(TObjInStream& is, std::uint32_t version) override {
            TMessFields::Streamer base(Blob);
            is.ReadBase(base);
            Blob.Size = is.ReadWord32();
            // A cross cast between sibling bases: it succeeds when the concrete stream also
            // derives from TPStreamPos, as TFileObjInStream does, and gives null for a memory
            // reader, which then takes the copying branch.
            auto* pos = dynamic_cast<TPStreamPos*>(&is);
            if (pos != nullptr && pos->StreamHandle() > 0 && pos->StreamPosition() >= 0) {
                Blob.Handle = pos->StreamHandle();
                // The position has to be taken after the length is read and before the skip, since
                // only then does it name the first byte of the block.
                Blob.Offset = pos->StreamPosition();
                // Moves on to the end of the block; without it the next object would be read from
                // inside these bytes.
                is.SkipBytes(Blob.Size);
            } else if (is.Require(Blob.Size)) {
                // Resized only once Require has accepted the length, so a length the stream cannot
                // satisfy does not lead to an allocation.
                Blob.Bytes.resize(Blob.Size);
                is.ReadBytes(Blob.Bytes.data(), Blob.Size);
            }
        }

      private:
        TBlob& Blob;
    };
};

// The initializer runs the registration before main starts the tests.
const bool BlobRegistered = RegisterStreamable<TBlob>("TBlob");

class FileObjStreamTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // files.
        Dir = std::filesystem::temp_directory_path() /
              ("message-file-stream-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(Dir);
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    std::string Path(const std::string& name) const { return (Dir / name).string(); }

    std::filesystem::path Dir;
};

// The letters repeat with period 26 because 7 and 26 share no factor. A block read one 8192-byte
// buffer off therefore still differs, as 8192 leaves 2 modulo 26.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

std::vector<std::unique_ptr<TBlob>> Blobs() {
    std::vector<std::unique_ptr<TBlob>> blobs;
    // The sizes cover a block that fits the 8192-byte stream buffer, one that spans several
    // buffers, an empty one, and one longer than a 16-bit count can hold.
    for (std::size_t size : {10u, 20000u, 0u, 70000u}) {
        auto b = std::make_unique<TBlob>();
        b->SetField("Content-Length", std::to_string(size));
        b->Bytes = Pattern(size);
        blobs.push_back(std::move(b));
    }
    return blobs;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FileObjStreamTest, FileAndStdFormsWriteTheBytesOfTheMemoryForm) {
    auto blobs = Blobs();
    TMemObjOutStream mem;
    std::ostringstream text;
    {
        TFileObjOutStream file(Path("s.dat"));
        TStdObjOutStream std(text);
        for (auto& b : blobs) {
            mem.WriteObject(b.get());
            file.WriteObject(b.get());
            std.WriteObject(b.get());
        }
        // Both streams buffer, so Close and Flush must come before the results are compared; the
        // tail of the data could otherwise still be in the buffer.
        EXPECT_TRUE(file.Close());
        EXPECT_TRUE(std.Flush());
    }
    std::string memBytes(reinterpret_cast<const char*>(mem.Data()), mem.Size());
    EXPECT_EQ(ReadFile(Path("s.dat")), memBytes);
    EXPECT_EQ(text.str(), memBytes);
}

TEST_F(FileObjStreamTest, AFileReaderLeavesBlocksInTheFileAndKnowsWhereTheyAre) {
    auto blobs = Blobs();
    {
        TFileObjOutStream file(Path("s.dat"));
        for (auto& b : blobs) file.WriteObject(b.get());
        ASSERT_TRUE(file.Close());
    }
    TFileObjInStream in(Path("s.dat"));
    ASSERT_TRUE(in.Good()) << in.ErrorText();
    for (auto& b : blobs) {
        std::unique_ptr<TBlob> back = in.ReadObjectAs<TBlob>();
        ASSERT_NE(back, nullptr) << in.ErrorText();
        EXPECT_EQ(back->GetField("content-length"), std::to_string(b->Bytes.size()));
        EXPECT_EQ(back->Size, b->Bytes.size());
        EXPECT_TRUE(back->Bytes.empty());
        ASSERT_GT(back->Handle, 0);
        // The block is where the reader says, even when others move the file position meanwhile.
        std::string block(back->Size, '\0');
        // This moves the position of the very handle the reader uses. The next ReadObjectAs still
        // works because the reader positions the file before each read. The handle belongs to the
        // reader, so the block must be fetched while it is alive.
        ASSERT_EQ(_llseek(back->Handle, back->Offset, FILE_BEGIN), back->Offset);
        ASSERT_EQ(_lread(back->Handle, block.data(), back->Size), back->Size);
        EXPECT_EQ(block, b->Bytes);
    }
    EXPECT_EQ(in.Remaining(), 0u);
    // Reading past the end returns 0 and puts the stream in the failed state, so only Good tells
    // this apart from a real zero byte.
    EXPECT_EQ(in.ReadByte(), 0);
    EXPECT_FALSE(in.Good());
}

TEST_F(FileObjStreamTest, AMemoryReaderOffersNoFilePosition) {
    auto blobs = Blobs();
    TMemObjOutStream mem;
    mem.WriteObject(blobs[1].get());
    TMemObjInStream in(mem.Data(), mem.Size());
    // Widened to the base first, so that the cast is the same one Streamer::Read makes.
    EXPECT_EQ(dynamic_cast<TPStreamPos*>(static_cast<TObjInStream*>(&in)), nullptr);
    std::unique_ptr<TBlob> back = in.ReadObjectAs<TBlob>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Bytes, blobs[1]->Bytes);
}

TEST_F(FileObjStreamTest, AStreamCanStartInsideAnOpenFile) {
    auto blobs = Blobs();
    OFSTRUCT of{};
    HFILE out = OpenFile(Path("s.dat").c_str(), &of, OF_CREATE);
    ASSERT_NE(out, HFILE_ERROR);
    ASSERT_EQ(_lwrite(out, "JUNK", 4), 4u);
    {
        TFileObjOutStream file(out);
        file.WriteObject(blobs[0].get());
        // The stream was given an open handle, so Close only flushes here and the test closes the
        // handle itself.
        ASSERT_TRUE(file.Close());
    }
    _lclose(out);

    HFILE in = OpenFile(Path("s.dat").c_str(), &of, OF_READ);
    ASSERT_NE(in, HFILE_ERROR);
    // The reader starts at the current position, so the four bytes of JUNK must be passed before
    // it is constructed.
    ASSERT_EQ(_llseek(in, 4, FILE_BEGIN), 4);
    {
        TFileObjInStream stream(in);
        EXPECT_EQ(stream.Version(), 0x0101u);
        EXPECT_EQ(stream.StreamHandle(), in);
        // The 4 bytes of JUNK plus the 5 of the stream header, which the constructor has already
        // consumed. The position is an offset in the file, not in the stream.
        EXPECT_EQ(stream.StreamPosition(), 9);
        std::unique_ptr<TBlob> back = stream.ReadObjectAs<TBlob>();
        ASSERT_NE(back, nullptr) << stream.ErrorText();
        EXPECT_EQ(back->Size, 10u);
    }
    EXPECT_EQ(_lclose(in), 0);  // the stream left the handle open
}

TEST_F(FileObjStreamTest, TruncatedFilesFailAtEveryCut) {
    auto blobs = Blobs();
    TMemObjOutStream mem;
    mem.WriteObject(blobs[0].get());
    // Runs from an empty file to one byte short of the whole, so the complete stream is not among
    // the cuts. The shortest cuts end inside the header, the later ones inside the object.
    for (std::size_t n = 0; n < mem.Size(); ++n) {
        {
            std::ofstream f(Path("cut.dat"), std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(mem.Data()), static_cast<std::streamsize>(n));
        }
        TFileObjInStream in(Path("cut.dat"));
        EXPECT_EQ(in.ReadObject(), nullptr) << "cut at " << n;
        EXPECT_FALSE(in.Good()) << "cut at " << n;
    }
}

TEST_F(FileObjStreamTest, OpenAndWriteFailuresFailTheStream) {
    TFileObjInStream missing(Path("none.dat"));
    EXPECT_FALSE(missing.Good());
    EXPECT_NE(missing.ErrorText().find("No such file or directory"), std::string::npos)
        << missing.ErrorText();
    EXPECT_EQ(missing.ReadObject(), nullptr);

    // The parent directories do not exist, so creating the file fails.
    TFileObjOutStream noDir(Path("no/such/dir.dat"));
    EXPECT_FALSE(noDir.Good());

    { std::ofstream f(Path("ro.dat")); }
    OFSTRUCT of{};
    HFILE readOnly = OpenFile(Path("ro.dat").c_str(), &of, OF_READ);
    ASSERT_NE(readOnly, HFILE_ERROR);
    {
        TFileObjOutStream out(readOnly);
        out.WriteString("buffered until the flush");
        // The short string fits in the buffer, so nothing has reached the read-only handle yet and
        // the error appears only at Flush.
        EXPECT_TRUE(out.Good());
        EXPECT_FALSE(out.Flush());
        EXPECT_FALSE(out.Good());
    }
    _lclose(readOnly);

    std::ostringstream bad;
    // With badbit set beforehand the C++ stream refuses output, which Flush must report as false.
    bad.setstate(std::ios::badbit);
    TStdObjOutStream toBad(bad);
    EXPECT_FALSE(toBad.Flush());
}

}  // namespace
