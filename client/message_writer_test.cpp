// The stored form of a message: bodies encoded again so that a reader decodes exactly the bytes the
// record holds (quoted-printable lines long and short, with and without a last line end; Base64;
// unencoded attachments with their CR LF turned into LF), a plain body copied from the record's file
// a block at a time giving the very bytes of the same body held in memory, the delivery lines of an
// envelope, and the durable new files the Maildir writes.
#include "client/message_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "client/durable_files.h"
#include "codec/base64.h"
#include "codec/quoted_printable.h"
#include "message/file_obj_stream.h"
#include "message/obj_out_stream.h"
#include "mime/mime_application.h"
#include "mime/mime_text.h"
#include "platform/no_follow_files.h"
#include "platform/test_dir.h"
#include "record/mess_data.h"

namespace fs = std::filesystem;

namespace {

// A MIME record whose root is entity.
std::unique_ptr<TMessData> RecordOf(std::unique_ptr<TMimeObject> entity) {
    auto record = std::make_unique<TMessData>();
    record->SetField("Mime-Version", "1.0");
    // The record owns the entity from here on, so a test sets up the entity's fields and body
    // before it calls this.
    record->MimeRoot = std::move(entity);
    return record;
}

// Writes record and returns the stored text; attachments open from the current folder.
std::string Written(TMessData& record, bool& good, std::string& error) {
    std::string text;
    // The sink collects each piece in text and takes whatever comes; the opener uses the
    // attachment's name unchanged as its path, so a relative name is looked up where the test has
    // just written the file.
    TMessageWriter writer(
        [&text](const char* data, std::size_t size) {
            text.append(data, size);
            return true;
        },
        [](const std::string& name, std::string& path, std::uint64_t& size,
           std::string& why) -> std::unique_ptr<std::istream> {
            path = name;
            auto in = platform::OpenRegularInputNoFollow(path, &size);
            if (!in) why = "cannot open " + name;
            return in;
        });
    // The envelope is fixed, with s@x as the sender that the Return-Path test further down looks
    // for.
    good = writer.Write(record, TEnvelope{"h", "s@x", "r@x", "m"}, 0, error);
    // The writer's own count must agree with what reached the sink, delivery lines and header
    // included.
    EXPECT_EQ(writer.Bytes(), text.size());
    return text;
}

// The body lines after the entity's header (up to the end of the text).
std::vector<std::string> BodyLines(const std::string& text) {
    // The first empty line ends the header, so the text must hold one. For "A: b\n\nab\ncd\n" the
    // find gives 4, the body starts at 6 and the lines are "ab" and "cd". An empty body gives no
    // lines.
    const std::size_t empty = text.find("\n\n");
    std::vector<std::string> lines;
    std::istringstream in(text.substr(empty + 2));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each body is encoded by the writer and decoded again line by line; the comparison is with the
// body's bytes and not with a fixed encoded text, so the writer is free in where it breaks lines.
TEST(MessageWriter, TextBodiesDecodeBackToTheirBytes) {
    // 3000 characters are far more than one stored line of 76 can hold, so the encoder has to
    // break the line without adding a line end to the decoded body.
    const std::string longLine(3000, 'x');
    const std::string bodies[] = {
        "a\nb\n",
        "no line end at the end",
        longLine + " with a space at its end \n" + longLine,
        "trailing space \n\ttab\t\n",
        "=\r\n\xFF\x00 bytes",
        "",
    };
    for (std::uint16_t encoding : {MIME_ENC_QP, MIME_ENC_BASE64}) {
        for (const std::string& body : bodies) {
            auto entity = std::make_unique<TMimeTextObject>();
            entity->SetText(body, encoding == MIME_ENC_QP ? "quoted-printable" : "base64");
            auto record = RecordOf(std::move(entity));
            bool good = false;
            std::string error;
            const std::string text = Written(*record, good, error);
            ASSERT_TRUE(good) << error;
            // One of the bodies holds a CR; it may appear in the stored text in encoded form only,
            // since the stored lines end in a bare LF.
            EXPECT_EQ(text.find('\r'), std::string::npos) << text;
            std::ostringstream decoded;
            // BodyLines has cut off the line ends, so any line end in the decoded bytes has to
            // come from the decoder. A writer that added or lost the last line end would show up
            // in the comparison below.
            for (const std::string& line : BodyLines(text)) {
                EXPECT_LE(line.size(), 76u) << line;
                if (encoding == MIME_ENC_QP)
                    DecodeQPTo(decoded, line);
                else
                    DecodeBase64To(decoded, line, false);
            }
            EXPECT_EQ(decoded.str(), body) << "encoding " << encoding << ", text:\n" << text;
        }
    }
}

// The cases fix three rules: CR LF becomes LF, a body without a last LF gets one, and an empty
// file stays empty. A CR alone is no line end: "a\rb\r" keeps both CRs and still gets its LF.
TEST(MessageWriter, AnUnencodedAttachmentGetsLfLineEnds) {
    platform::testing::TempDir dir;
    struct Case {
        std::string file, body;
    } cases[] = {
        {"ab\r\ncd", "ab\ncd\n"},
        {"ab\r\ncd\r\n", "ab\ncd\n"},
        {"a\rb\r", "a\rb\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before the writer opens it. Binary mode keeps the CRs as they are, and each case
        // overwrites the file of the one before.
        std::ofstream("att.txt", std::ios::binary) << c.file;
        auto entity = std::make_unique<TMimeApplicationObject>();
        // The x-fullname parameter carries the local path to the opener. It is of use only on this
        // machine, which is why the last check of the loop wants it gone from the stored header.
        entity->SetContentField("Content-Type", "application/x-text; x-fullname=att.txt");
        entity->SetContentField("Content-Transfer-Encoding", "7bit");
        auto record = RecordOf(std::move(entity));
        bool good = false;
        std::string error;
        const std::string text = Written(*record, good, error);
        ASSERT_TRUE(good) << error;
        EXPECT_EQ(text.substr(text.find("\n\n") + 2), c.body) << text;
        EXPECT_EQ(text.find("x-fullname"), std::string::npos) << text;
    }
}

// A Base64 attachment is read and encoded in blocks that grow up to a largest size; whatever its
// length, the stored text is that of one line of 57 bytes after another.
TEST(MessageWriter, ABase64AttachmentIsStoredAsLinesWhateverItsLength) {
    platform::testing::TempDir dir;
    const std::size_t firstBlock = 128 * BASE64_LINE_BYTES;
    // The small sizes lie around one line: 56 bytes leave it one short, 57 fill it and 58 start a
    // second. The others do the same around larger block lengths, where a block that did not end
    // on a line's end would put padding or a short line in the middle.
    const std::size_t sizes[] = {0,
                                 1,
                                 56,
                                 57,
                                 58,
                                 firstBlock,
                                 firstBlock + 1,
                                 3 * firstBlock,
                                 57 * 12160 + 13,
                                 57 * 12160,
                                 57 * 16256 + 1};
    // The seed is fixed, so a failure comes back with the same bytes in the next run.
    std::mt19937 rng(5);
    for (const std::size_t size : sizes) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        std::ofstream("att.bin", std::ios::binary) << bytes;
        auto entity = std::make_unique<TMimeApplicationObject>();
        entity->SetContentField("Content-Type", "application/octet-stream; x-fullname=att.bin");
        entity->SetContentField("Content-Transfer-Encoding", "base64");
        auto record = RecordOf(std::move(entity));
        bool good = false;
        std::string error;
        const std::string text = Written(*record, good, error);
        ASSERT_TRUE(good) << size << " bytes: " << error;
        std::string want;
        // This is the plain way to the same text, one line at a time. For 58 bytes it encodes 57
        // into 76 characters and the last one into 4; for 0 bytes it does not run and want stays
        // empty.
        for (std::size_t at = 0; at < size; at += BASE64_LINE_BYTES)
            want += EncodeBase64(bytes.data() + at, std::ptrdiff_t(std::min(BASE64_LINE_BYTES, size - at))) +
                    "\n";
        EXPECT_EQ(text.substr(text.find("\n\n") + 2), want) << size << " bytes";
    }
}

// A sink that fails in the middle of a large attachment ends the message there: the writer says so
// and stops reading.
TEST(MessageWriter, ASinkThatFailsInALargeAttachmentEndsTheMessage) {
    platform::testing::TempDir dir;
    // 4 MiB become about 5.4 MiB of Base64 with line ends, so both limits below are reached well
    // before the attachment ends.
    std::ofstream("att.bin", std::ios::binary) << std::string(4u << 20, 'q');
    auto entity = std::make_unique<TMimeApplicationObject>();
    entity->SetContentField("Content-Type", "application/octet-stream; x-fullname=att.bin");
    entity->SetContentField("Content-Transfer-Encoding", "base64");
    auto record = RecordOf(std::move(entity));
    for (const std::size_t limit : {std::size_t{1} << 20, std::size_t{3} << 20}) {
        std::size_t taken = 0;
        TMessageWriter writer(
            [&](const char*, std::size_t size) {
                // The piece is counted before it is refused, so taken includes the failing call
                // and would also grow with calls made after it.
                taken += size;
                return taken < limit;
            },
            [](const std::string& name, std::string& path, std::uint64_t& size,
               std::string&) -> std::unique_ptr<std::istream> {
                path = name;
                return platform::OpenRegularInputNoFollow(path, &size);
            });
        std::string error;
        EXPECT_FALSE(writer.Write(*record, TEnvelope{"h", "s@x", "r@x", "m"}, 0, error)) << limit;
        // At most one piece may pass the limit, and it must be smaller than 1 MiB: for the first
        // limit, taken has to stay below 2 MiB.
        EXPECT_LT(taken, limit + (1u << 20)) << limit;
    }
}

// A plain record with body, read back from its stream in a file with the body left there; the file
// stays open while the fixture lives.
class PlainBodyInFile {
  public:
    explicit PlainBodyInFile(const std::string& body) {
        TMessData record;
        record.SetField("Subject", "plain");
        record.Body = body;
        TFileObjOutStream out(kPath);
        out.WriteObject(&record);
        EXPECT_TRUE(out.Close());
        OFSTRUCT of{};
        File = OpenFile(kPath, &of, OF_READ);
    }
    ~PlainBodyInFile() {
        if (File != HFILE_ERROR) _lclose(File);
    }
    std::unique_ptr<TMessData> Read(bool leaveBody) {
        _llseek(File, 0, FILE_BEGIN);
        TFileObjInStream in(File);
        in.LeavePlainBody(leaveBody);
        std::unique_ptr<TMessData> record = in.ReadObjectAs<TMessData>();
        EXPECT_TRUE(in.Good() && in.Remaining() == 0) << in.ErrorText();
        return record;
    }

    static constexpr const char* kPath = "record.dat";
    HFILE File = HFILE_ERROR;
};

// The plain body copied from the file block by block is stored as the same bytes as the body read
// into memory (as every plain body was stored before): CR LF, bare CRs, a CR LF and a CR ending split
// across blocks, long lines, no last line end, and sizes at the block's bounds.
TEST(MessageWriter, APlainBodyFromItsFileIsStoredAsTheSameBodyInMemory) {
    constexpr std::size_t kBlock = TMessageWriter::PlainBlockBytes;
    const std::string full(kBlock, 'x');
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"CR LF lines", "one\r\ntwo\r\n\r\nthree\r\n"},
        {"bare CRs", "a\rb\r\rc\n\r"},
        {"CR before CR LF", "\r\r\n\r\r\r\n"},
        {"one CR", "\r"},
        {"no last line end", "line\nlast"},
        {"empty", ""},
        {"one long line without end", std::string(3 * kBlock + 17, 'l')},
        {"long lines", std::string(kBlock + 5, 'a') + "\r\n" + std::string(2 * kBlock, 'b') + "\n"},
        {"a block", full},
        {"a block ending in LF", full.substr(1) + "\n"},
        {"two blocks", full + full},
        {"CR LF across blocks", full.substr(1) + "\r\nnext\r\n"},
        {"CR then text across blocks", full.substr(1) + "\rnext"},
        {"a block ending in CR", full.substr(1) + "\r"},
        {"a block and a CR", full + "\r"},
        {"CR CR across blocks", full.substr(1) + "\r\r" + full.substr(2) + "\r\n"},
    };
    for (const Case& c : cases) {
        platform::testing::TempDir dir;
        PlainBodyInFile fixture(c.body);
        std::unique_ptr<TMessData> inMemory = fixture.Read(false);
        std::unique_ptr<TMessData> inFile = fixture.Read(true);
        ASSERT_TRUE(inMemory && inFile) << c.what;
        EXPECT_EQ(inMemory->Body, c.body) << c.what;
        EXPECT_EQ(inFile->BodyInFile(), !c.body.empty()) << c.what;
        EXPECT_EQ(inFile->Body, "") << c.what;
        bool good = false;
        std::string error;
        const std::string old = Written(*inMemory, good, error);
        ASSERT_TRUE(good) << c.what << ": " << error;
        const std::string copied = Written(*inFile, good, error);
        ASSERT_TRUE(good) << c.what << ": " << error;
        EXPECT_TRUE(old == copied) << c.what << ": " << old.size() << " bytes from memory, " << copied.size()
                                   << " from the file";
    }
    // What those bytes are, for a few.
    const struct {
        std::string body, stored;
    } stored[] = {{"one\r\ntwo", "one\ntwo\n"}, {"a\rb\r", "a\rb\r\n"}, {"", ""}, {"\r\r\n", "\r\n"}};
    for (const auto& s : stored) {
        platform::testing::TempDir dir;
        PlainBodyInFile fixture(s.body);
        std::unique_ptr<TMessData> record = fixture.Read(true);
        bool good = false;
        std::string error;
        const std::string text = Written(*record, good, error);
        EXPECT_TRUE(good) << error;
        EXPECT_EQ(text.substr(text.find("\n\n") + 2), s.stored);
    }
}

// A file that ends before the body it held (cut after the record was read) fails the message
// instead of storing it short; so does a record whose body was left in a file when it is streamed.
TEST(MessageWriter, APlainBodyWhoseFileWasCutFailsTheMessage) {
    platform::testing::TempDir dir;
    PlainBodyInFile fixture(std::string(TMessageWriter::PlainBlockBytes + 100, 'c'));
    std::unique_ptr<TMessData> record = fixture.Read(true);
    ASSERT_TRUE(record && record->BodyInFile());
    fs::resize_file(PlainBodyInFile::kPath, fs::file_size(PlainBodyInFile::kPath) - 50);
    bool good = true;
    std::string error;
    Written(*record, good, error);
    EXPECT_FALSE(good);
    EXPECT_NE(error.find("could not be read whole"), std::string::npos) << error;
    TMemObjOutStream out;
    out.WriteObject(record.get());
    EXPECT_FALSE(out.Good());
}

TEST(MessageWriter, TheDeliveryLinesHoldNoLineBreakOfThePeers) {
    // CR and LF in a peer's text each become a space, hence the two spaces after "evil"; otherwise
    // the HELO name could add a header line of its own. The empty recipient gives no line, which
    // leaves two line ends to count.
    const std::string header = DeliveryHeader(TEnvelope{"evil\r\nX-Bad: 1", "a@b\n", "", "mx"}, 0);
    EXPECT_EQ(header.rfind("Return-Path: <a@b >\nReceived: from evil  X-Bad: 1 by mx with SMTP; ", 0), 0u)
        << header;
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 2);
    // The pattern leaves weekday, day, hour and offset open, so the test does not depend on the
    // machine's time zone. regex_match has to cover the whole text, so nothing may follow the
    // offset.
    EXPECT_TRUE(std::regex_match(MailDate(1767225600),
                                 std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} [A-Z][a-z]{2} \d{4} )"
                                            R"(\d\d:\d\d:\d\d [+-]\d{4})")))
        << MailDate(1767225600);
}

TEST(MessageWriter, AReturnPathThatCameWithTheMessageGivesWayToTheDeliverysOwn) {
    TMessData record;
    // This record has no MIME root: header and body come from its data lines, with the empty one
    // between them.
    for (const char* line : {"Return-Path: <forged@elsewhere.example>", "Subject: s", "", "body"})
        record.AddDataLine(line);
    bool good = false;
    std::string error;
    const std::string text = Written(record, good, error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(text.rfind("Return-Path: <s@x>\n", 0), 0u) << text;
    // The old field must be gone from the whole text, not just moved below the new one.
    EXPECT_EQ(text.find("forged"), std::string::npos) << text;
    EXPECT_NE(text.find("\nSubject: s\n\nbody\n"), std::string::npos) << text;
}

TEST(DurableFile, ANewFileIsTheWritersOwnAndReadableByTheUserOnly) {
    platform::testing::TempDir dir;
    std::ofstream("there") << "kept";
    ASSERT_EQ(::symlink("target", "link"), 0);
    for (const char* name : {"there", "link"}) {
        durable::TDurableFile file;
        EXPECT_FALSE(file.Create(name)) << name;
        file.Discard();  // removes only a file it created
    }
    EXPECT_TRUE(fs::exists("there"));
    EXPECT_TRUE(fs::is_symlink("link"));
    EXPECT_FALSE(fs::exists("target"));

    durable::TDurableFile file;
    ASSERT_TRUE(file.Create("new"));
    const std::string big(200000, 'b');
    EXPECT_TRUE(file.Write(big.data(), big.size()));
    EXPECT_EQ(file.Size(), big.size());
    EXPECT_TRUE(file.Finish(true));
    EXPECT_EQ(fs::file_size("new"), big.size());
    EXPECT_EQ(fs::status("new").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(durable::SyncFolder("."));
}

}  // namespace
