// dvrecv's side of the road: the Maildir writer (tmp/ to new/, unique names, a directory that cannot
// be used is an error and never an exception), a folder that went away made again, the record reader (the
// stream itself, or the path of the hand-over file in POSIX or DOS form, a symbolic link in its place
// refused, data that holds no message record refused), the record store (a plain body copied from the
// hand-over file stored as the same record poked, a hand-over file cut or with more than its record
// refused, a MIME record rebuilt with its attachment and the envelope in LF lines, files and folders for the
// user only, leftover bytes, a link, FIFO or folder in the hand-over file's place and an attachment without
// its bytes refused, raw copies, the Maildir's journal until a checkpoint and what a crash left in it put
// back) and the JSON dump of a record file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/maildir.h"
#include "client/maildir_journal.h"
#include "client/record_store.h"
#include "codec/base64.h"
#include "message/obj_out_stream.h"
#include "mime/mime_multipart.h"
#include "mime/mime_object.h"
#include "platform/test_dir.h"
#include "record/mess_data.h"

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each search starts behind the end of the match before, so the parts must follow one another
// without overlapping: "ab" and "bc" are not in order in "abc", because after "ab" the search goes
// on at index 2. An empty list is in order.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) return false;
        at += part.size();
    }
    return true;
}

// Binary mode keeps line ends as they are in the file. A file that cannot be opened reads as an
// empty string and not as an error, so a comparison with a non-empty text fails the test instead
// of throwing.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes are copied out because the stream object that holds them ends with this function. The
// check is an EXPECT since gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::vector<unsigned char> StreamOf(const TStreamableBase& object) {
    TMemObjOutStream out;
    out.WriteObject(&object);
    EXPECT_TRUE(out.Good()) << out.ErrorText();
    return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

// The poke data that names a hand-over file: the path's characters and a closing zero byte, so
// "missing.dat" gives 12 bytes.
std::vector<unsigned char> PathData(const std::string& path) {
    std::vector<unsigned char> data(path.begin(), path.end());
    data.push_back(0);
    return data;
}

// The first empty line ends the fields. The second one stands between two body lines, so a rebuild
// that dropped empty lines or took the wrong one as the end of the header would show.
std::vector<unsigned char> PlainRecord() {
    TMessData record;
    for (const char* line : {"Subject: stored", "To: b@example.org", "", "one", "", "two"})
        record.AddDataLine(line);
    return StreamOf(record);
}

// The leading newline makes Subject start a line that has others before it, namely the envelope
// lines the store puts in front. Those hold a time, so tests look for this text inside the file
// and do not compare the whole.
const char* const kPlainText = "\nSubject: stored\nTo: b@example.org\n\none\n\ntwo\n";

// True when dir holds no file but the probe that the threads making files ahead link and remove
// again at their start (it may come and go while a test looks).
bool NoMessagesIn(const std::string& dir) {
    std::error_code ec;  // a folder that is not there holds nothing
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (!entry.path().filename().string().starts_with(".dvrecv-probe-")) return false;
    return true;
}

TEST(Maildir, MessagesGoThroughTmpIntoNewUnderUniqueNames) {
    platform::testing::TempDir dir;
    TMaildir maildir("box");
    std::string first, second, error;
    ASSERT_TRUE(maildir.Deliver("first\r\n", first, error)) << error;
    ASSERT_TRUE(maildir.Deliver("second\r\n", second, error)) << error;
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::path(first).parent_path(), fs::path("box/new"));
    EXPECT_EQ(FileText(first), "first\r\n");
    EXPECT_EQ(FileText(second), "second\r\n");
    EXPECT_TRUE(NoMessagesIn("box/tmp"));
    EXPECT_TRUE(fs::is_directory("box/cur"));
}

TEST(Maildir, AnUnusableDirectoryIsAnError) {
    platform::testing::TempDir dir;
    // A link that points to itself makes every look-up through it fail with an error (ELOOP), a
    // case in which the throwing forms of the std::filesystem calls raise an exception.
    ASSERT_EQ(::symlink("loop", "loop"), 0);
    std::ofstream("plain") << "a file";
    // Three ways for a folder to be unusable: a path that cannot be resolved, a plain file in its
    // place, and a name of 300 bytes where common file systems allow 255.
    for (const std::string& path : {std::string("loop"), std::string("plain"), std::string(300, 'n')}) {
        TMaildir maildir(path);
        std::string file, error;
        EXPECT_FALSE(maildir.Deliver("text\r\n", file, error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
}

// The folders are made once; one that goes away between messages is made again by the next delivery,
// and one that cannot be made again fails it without leaving anything in tmp/.
TEST(Maildir, AFolderThatWentAwayIsMadeAgainForTheNextMessage) {
    struct Case {
        const char* folder;
        bool replacedByFile;
        bool delivered;
    } cases[] = {
        {"box/tmp", false, true}, {"box/new", false, true}, {"box", false, true},
        {"box/new", true, false}, {"box/tmp", true, false},
    };
    for (const Case& c : cases) {
        platform::testing::TempDir dir;
        TMaildir maildir("box");
        std::string file, error;
        ASSERT_TRUE(maildir.Deliver("first\r\n", file, error)) << error;
        fs::remove_all(c.folder);
        if (c.replacedByFile) std::ofstream(c.folder) << "a file";
        error.clear();
        EXPECT_EQ(maildir.Deliver("second\r\n", file, error), c.delivered) << c.folder << ": " << error;
        if (c.delivered) {
            EXPECT_EQ(FileText(file), "second\r\n") << c.folder;
            for (const char* folder : {"box/tmp", "box/new", "box/cur"})
                EXPECT_TRUE(fs::is_directory(folder));
        } else {
            EXPECT_FALSE(error.empty()) << c.folder;
        }
        if (fs::is_directory("box/tmp")) {
            EXPECT_TRUE(NoMessagesIn("box/tmp")) << c.folder;
        }
    }
}

// Stores data with a store over box/ whose server works in the current folder; the stored text, or
// "" with the reason in error.
std::string StoreInBox(const std::vector<unsigned char>& data, std::size_t& bytes, std::string& error,
                       const std::string& box = "box") {
    // Each call has a store of its own that ends on return, so no state passes from one call to
    // the next except what is on disk.
    TStoreOptions options;
    options.maildir = box;
    options.serverWorkDir = fs::current_path().string();
    TRecordStore store(options);
    TStoredMessage stored;
    const TEnvelope envelope{"peer.example", "a@example.org", "b@example.org", "mail.example"};
    // On failure bytes is left untouched, so callers set it themselves beforehand.
    if (!store.Store(data.data(), data.size(), envelope, stored, error)) return std::string();
    bytes = stored.streamBytes;
    return FileText(stored.file);
}

TEST(RecordStore, TheStreamItselfOrTheHandOverFile) {
    platform::testing::TempDir dir;
    const std::vector<unsigned char> stream = PlainRecord();
    std::string error;
    std::size_t bytes = 0;
    std::string text = StoreInBox(stream, bytes, error);
    EXPECT_TRUE(Contains(text, kPlainText)) << text << error;
    // The count is that of the record's stream. Below, where the data is a path, it must still be
    // the size of the file's content and not the length of the path.
    EXPECT_EQ(bytes, stream.size());

    fs::create_directory("spool");
    // The server names the file in the form its client gave the directory: POSIX or DOS.
    const std::string posix = fs::current_path().string() + "/spool\\~dvprecv.dat";
    // With a current folder of /tmp/x this becomes C:\tmp\x\spool\~dvprecv.dat once the loop below
    // has turned the slashes.
    std::string dos = "C:" + fs::current_path().string() + "\\spool\\~dvprecv.dat";
    for (char& c : dos)
        if (c == '/') c = '\\';
    // The first form is relative to the server's working folder. The second mixes both separators,
    // slashes in the directory and a backslash before the name, as a server does that adds a DOS
    // name to a POSIX directory.
    for (const std::string& path : {std::string("spool\\~dvprecv.dat"), posix, dos}) {
        // Each store removes the hand-over file once it has read it.
        std::ofstream("spool/~dvprecv.dat", std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        const std::vector<unsigned char> data = PathData(path);
        // Reset so that the count left by an earlier store cannot satisfy the check.
        bytes = 0;
        text = StoreInBox(data, bytes, error);
        EXPECT_TRUE(Contains(text, kPlainText)) << path << ": " << error;
        EXPECT_EQ(bytes, stream.size()) << path;
        EXPECT_FALSE(fs::exists("spool/~dvprecv.dat")) << path;
    }
}

TEST(RecordStore, WhatIsNotARecordIsRefused) {
    platform::testing::TempDir dir;
    const std::vector<unsigned char> stream = PlainRecord();
    std::ofstream("real.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    // The link leads to a complete and valid record, so the link itself is the only reason to
    // refuse it.
    ASSERT_EQ(::symlink("real.dat", "~dvprecv.dat"), 0);
    // A well-formed stream whose object is simply not a message record, unlike the cut stream
    // below.
    TMessFields fields;
    fields.SetField("Subject", "only fields");
    const std::vector<std::vector<unsigned char>> cases = {
        PathData("~dvprecv.dat"),                                      // a symbolic link in its place
        PathData("missing.dat"),                                       // no file
        PathData("."),                                                 // a directory
        StreamOf(fields),                                              // another class
        std::vector<unsigned char>(stream.begin(), stream.end() - 3),  // a cut stream
        {},                                                            // nothing at all
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string error;
        std::size_t bytes = 0;
        EXPECT_EQ(StoreInBox(cases[i], bytes, error), "") << "case " << i;
        EXPECT_FALSE(error.empty()) << "case " << i;
    }
    // A refusal may come before or after the folders are made, so both a missing and an empty new/
    // are right. The order of the two tests matters, as is_empty throws for a path that does not
    // exist.
    EXPECT_TRUE(!fs::exists("box/new") || fs::is_empty("box/new"));
    // A store that fails leaves nothing in the Maildir.
    std::ofstream("file") << "not a directory";
    std::string error;
    std::size_t bytes = 0;
    // The Maildir path names a plain file here. The store must fail and leave that file's content
    // alone.
    EXPECT_EQ(StoreInBox(stream, bytes, error, "file"), "");
    EXPECT_EQ(FileText("file"), "not a directory");
}

// ---- TRecordStore --------------------------------------------------------------------------------

const std::string kSender = "a@example.org";

// In order: the peer, the sender, the recipient and the receiving host. They come out as "from
// peer.example", Return-Path, Delivered-To and "by mail.example" in the lines the store puts
// before the message.
TEnvelope Envelope() {
    return TEnvelope{"peer.example", kSender, "b@example.org", "mail.example"};
}

// The bytes of the attachment: every byte value, and some text.
std::string AttachmentBytes() {
    // 3 x 256 + 3 = 771 bytes. CR, LF and zero are among them, so a rewrite of line ends or a copy
    // that stops at a zero byte would be noticed.
    std::string bytes;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes + "end";
}

// The lines of a MIME message with a text part and a Base64 attachment, as a peer sends them.
std::vector<std::string> MimeLines() {
    // The lines carry no line ends, as AddDataLine takes them one at a time. The boundary "sep"
    // gives the delimiter "--sep" and the closing "--sep--".
    std::vector<std::string> lines = {"Subject: with attachment",
                                      "To: b@example.org",
                                      "Mime-Version: 1.0",
                                      "Content-Type: multipart/mixed; boundary=\"sep\"",
                                      "",
                                      "--sep",
                                      "Content-Type: text/plain",
                                      "",
                                      "The text part.",
                                      "--sep",
                                      "Content-Type: application/octet-stream; name=\"data.bin\"",
                                      "Content-Transfer-Encoding: base64",
                                      "Content-Disposition: attachment; filename=\"data.bin\"",
                                      ""};
    const std::string bytes = AttachmentBytes();
    // One line is encoded for each slice of BASE64_LINE_BYTES bytes; min keeps the last slice from
    // running past the end of the data.
    for (std::size_t at = 0; at < bytes.size(); at += BASE64_LINE_BYTES)
        lines.push_back(EncodeBase64(
            bytes.data() + at, static_cast<std::ptrdiff_t>(std::min(BASE64_LINE_BYTES, bytes.size() - at))));
    lines.push_back("--sep--");
    return lines;
}

// A record received as the server receives it, in the server's working folder (so the attachment's
// path is relative to it, as a server whose download folder is "DL" records it).
std::unique_ptr<TMessData> Receive(const std::vector<std::string>& lines) {
    // Kept so that the folder can be set back below.
    const fs::path here = fs::current_path();
    fs::create_directories("server/DL");
    // The change of folder must come before the lines are added: the attachment is written while
    // they are taken in, and a relative "DL" has to mean server/DL at that moment.
    fs::current_path("server");
    TMimeObject::SetDownloadDir("DL");
    auto record = std::make_unique<TMessData>();
    for (const std::string& line : lines) record->AddDataLine(line);
    // A record without MIME fields, such as PlainRecord's, may have no root entity, hence the test
    // for null.
    if (record->MimeRoot) record->MimeRoot->EndBody();
    // Set back before returning, since the tests name their files from the folder above, as in
    // "server/DL".
    fs::current_path(here);
    return record;
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    // The stream is a temporary that is closed at the end of this statement, so the bytes are in
    // the file before a store reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every call in the same folder gives the same absolute paths, so tests may call this again to
// find the Maildir of an earlier store. It makes no folder itself.
TStoreOptions Options() {
    TStoreOptions options;
    options.maildir = fs::current_path().string() + "/Maildir";
    options.serverWorkDir = fs::current_path().string() + "/server";
    return options;
}

// With the error code a missing folder gives an empty list instead of an exception;
// ExpectNothingStored counts on that for a Maildir that was never made.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    // Directory entries come in no fixed order, so they are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// The mask keeps the nine read, write and execute bits and drops set-user-ID, set-group-ID and
// sticky, so that a folder that inherits such a bit still compares equal.
fs::perms Mode(const std::string& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

// The decoded bytes of the Base64 body that follows the header line marker, up to the next
// delimiter line.
std::string DecodedPart(const std::string& text, const std::string& marker) {
    // The marker may stand anywhere in the part's header; the first empty line after it begins the
    // body. When either is missing, the text returned cannot match the expected bytes.
    const std::size_t header = text.find(marker);
    const std::size_t empty = header == std::string::npos ? header : text.find("\n\n", header);
    if (empty == std::string::npos) return "(no such part)";
    std::string bytes;
    // A line that starts with "--" ends the body. It cannot be data, since "-" is not in the
    // standard Base64 alphabet.
    for (std::size_t at = empty + 2; at < text.size() && text.compare(at, 2, "--") != 0;) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // A Base64 line of 76 characters, the most MIME allows, decodes to 57 bytes, so the buffer
        // has room for it.
        char out[128];
        bytes.append(out, DecodeBase64(text.substr(at, end - at), out, false));
        at = end + 1;
    }
    return bytes;
}

TEST(RecordStore, AMimeRecordIsStoredWithItsAttachmentAndEnvelopeInLfLines) {
    for (bool keep : {false, true}) {
        platform::testing::TempDir dir;
        std::unique_ptr<TMessData> record = Receive(MimeLines());
        ASSERT_EQ(FilesIn("server/DL"), std::vector<std::string>{"data.bin"});
        const std::vector<unsigned char> stream = StreamOf(*record);
        record.reset();
        // The server pokes the hand-over file relative to its own folder (no spool folder given).
        WriteFile("server/~dvprecv.dat", stream);
        const std::vector<unsigned char> poke = PathData("~dvprecv.dat");
        TStoreOptions options = Options();
        options.keepDownloads = keep;
        TRecordStore store(options);
        TStoredMessage stored;
        std::string error;
        ASSERT_TRUE(store.Store(poke.data(), poke.size(), Envelope(), stored, error)) << error;

        const std::string text = FileText(stored.file);
        EXPECT_EQ(fs::path(stored.file).parent_path(), fs::path(options.maildir + "/new"));
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(text.rfind("Return-Path: <a@example.org>\nDelivered-To: b@example.org\n"
                             "Received: from peer.example by mail.example with SMTP; ",
                             0),
                  0u)
            << text.substr(0, 300);
        EXPECT_TRUE(
            InOrder(text, {"\nSubject: with attachment\n", "Content-Type: multipart/mixed;boundary=\"sep\"\n",
                           "\n--sep\n", "The text part.\n--sep\n", "filename=\"data.bin\"", "\n--sep--\n"}))
            << text;
        EXPECT_EQ(text.find("x-fullname"), std::string::npos) << text;
        EXPECT_EQ(DecodedPart(text, "Content-Disposition: attachment"), AttachmentBytes());
        EXPECT_EQ(stored.subject, "with attachment");
        EXPECT_EQ(stored.messageBytes, text.size());
        EXPECT_EQ(stored.streamBytes, stream.size());

        EXPECT_EQ(Mode(stored.file), fs::perms::owner_read | fs::perms::owner_write);
        for (const char* folder : {"", "/tmp", "/new", "/cur"})
            EXPECT_EQ(Mode(options.maildir + folder), fs::perms::owner_all) << folder;
        EXPECT_TRUE(NoMessagesIn(options.maildir + "/tmp"));
        EXPECT_FALSE(fs::exists("server/~dvprecv.dat"));
        EXPECT_EQ(FilesIn("server/DL").size(), 1u) << "removed only once the poke is answered";
        store.Tidy();
        EXPECT_EQ(FilesIn("server/DL").size(), keep ? 1u : 0u) << "keep " << keep;
    }
}

TEST(RecordStore, APlainRecordGetsLfLinesAndThePeerEnvelope) {
    platform::testing::TempDir dir;
    const std::vector<unsigned char> stream = PlainRecord();
    // Both rounds store into the same Maildir, one with sync and one without, which makes the two
    // files counted at the end.
    for (bool sync : {true, false}) {
        TStoreOptions options = Options();
        options.sync = sync;
        TRecordStore store(options);
        TStoredMessage stored;
        std::string error;
        // An empty sender, as a bounce has, must give "Return-Path: <>", and an empty peer name
        // "from unknown".
        const TEnvelope bounce{"", "", "b@example.org", "mail.example"};
        ASSERT_TRUE(store.Store(stream.data(), stream.size(), bounce, stored, error)) << error;
        const std::string text = FileText(stored.file);
        EXPECT_EQ(text.rfind("Return-Path: <>\nDelivered-To: b@example.org\nReceived: from unknown by ", 0),
                  0u)
            << text;
        EXPECT_NE(text.find("\nSubject: stored\nTo: b@example.org\n\none\n\ntwo\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.back(), '\n');
    }
    EXPECT_EQ(FilesIn(Options().maildir + "/new").size(), 2u);
}

// The journal's records of the store's Maildir.
std::vector<TJournalRecord> JournalOf(const TStoreOptions& options) {
    // Peek reads the journal without taking anything out of it, so it can be used while a store is
    // open and does not change what the next step finds.
    std::vector<TJournalRecord> records;
    std::string error;
    EXPECT_TRUE(TMaildirJournal::Peek(options.maildir, records, error)) << error;
    return records;
}

// A stored message is in new/ at once and in the journal until a checkpoint: an idle Tidy once the
// quiet time is past, or the end of the store. What a crash leaves there is put back by the next
// store's Prepare, and told once. With sync off there is no journal.
TEST(RecordStore, AStoredMessageIsInNewAndInTheJournalUntilACheckpoint) {
    platform::testing::TempDir dir;
    const std::vector<unsigned char> stream = PlainRecord();
    const TEnvelope envelope{"peer.example", "a@example.org", "b@example.org", "mail.example"};
    TStoreOptions options = Options();
    options.checkpointQuiet = std::chrono::hours(1);
    TStoredMessage first, second;
    std::string error, crashed;
    {
        TRecordStore store(options);
        ASSERT_TRUE(store.Prepare(error)) << error;
        EXPECT_TRUE(store.TakeNotes().empty());
        ASSERT_TRUE(store.Store(stream.data(), stream.size(), envelope, first, error)) << error;
        ASSERT_TRUE(store.Store(stream.data(), stream.size(), envelope, second, error)) << error;
        store.Tidy();  // not quiet for long enough
        const std::vector<TJournalRecord> records = JournalOf(options);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(options.maildir + "/new/" + records[0].name, first.file);
        EXPECT_EQ(records[1].data, FileText(second.file));
        crashed = FileText(options.maildir + "/" + TMaildirJournal::kFileName);
    }
    EXPECT_TRUE(JournalOf(options).empty()) << "a normal end empties the journal";

    // As a crash of the machine would leave it, with the first message lost: the journal is of an
    // earlier boot.
    const std::string journal = options.maildir + "/" + TMaildirJournal::kFileName;
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << crashed;
    ASSERT_TRUE(TMaildirJournal::RewriteBootId(journal, "00000000-0000-4000-8000-0000000000b0", error))
        << error;
    const std::string firstText = FileText(first.file);
    fs::remove(first.file);
    options.checkpointQuiet = std::chrono::milliseconds(0);
    TRecordStore store(options);
    ASSERT_TRUE(store.Prepare(error)) << error;
    EXPECT_EQ(store.Recovered(), 1u);
    EXPECT_EQ(FileText(first.file), firstText);
    const std::vector<std::string> notes = store.TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "1 message put back into " + options.maildir + " from its journal");
    EXPECT_TRUE(store.TakeNotes().empty());
    TStoredMessage third;
    ASSERT_TRUE(store.Store(stream.data(), stream.size(), envelope, third, error)) << error;
    EXPECT_EQ(JournalOf(options).size(), 1u);
    store.Tidy();  // the journal's thread checkpoints it
    for (int waited = 0; waited < 10000 && !JournalOf(options).empty(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(JournalOf(options).empty());
    EXPECT_EQ(FilesIn(options.maildir + "/new").size(), 3u);

    TStoreOptions noSync = Options();
    noSync.maildir = fs::current_path().string() + "/NoSync";
    noSync.sync = false;
    TRecordStore unsynced(noSync);
    ASSERT_TRUE(unsynced.Prepare(error)) << error;
    ASSERT_TRUE(unsynced.Store(stream.data(), stream.size(), envelope, third, error)) << error;
    EXPECT_FALSE(fs::exists(noSync.maildir + "/" + TMaildirJournal::kFileName));
}

TEST(RecordStore, TheNamesFollowTheMaildirConvention) {
    platform::testing::TempDir dir;
    TMaildir maildir("box");
    std::string file, error;
    ASSERT_TRUE(maildir.Deliver("text\n", file, error)) << error;
    const std::string name = fs::path(file).filename().string();
    // A name such as 1700000000.M12345P678Q1.host fits: seconds, microseconds (at most six
    // digits), process number, delivery count and host. The host may hold neither "/", which would
    // split the path, nor ":", which begins a Maildir file's flags.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d+\.M\d{1,6}P\d+Q\d+\.[^/:]+)"))) << name;
}

// What a store that fails must leave: nothing in new/ or tmp/.
void ExpectNothingStored(const TStoreOptions& options, const std::string& what) {
    EXPECT_TRUE(FilesIn(options.maildir + "/new").empty()) << what;
    EXPECT_TRUE(NoMessagesIn(options.maildir + "/tmp")) << what;
}

TEST(RecordStore, BytesLeftOverAfterTheRecordAreRefused) {
    platform::testing::TempDir dir;
    fs::create_directories("server");
    std::vector<unsigned char> stream = PlainRecord();
    // One byte too many after a record that is otherwise complete, which is the number the error
    // text must give.
    stream.push_back('x');
    WriteFile("server/~dvprecv.dat", stream);
    TRecordStore store(Options());
    // The same store takes the stream directly and then by way of the file. For the path the extra
    // byte is in the file's content, not in the poke.
    for (const std::vector<unsigned char>& data : {stream, PathData("~dvprecv.dat")}) {
        TStoredMessage stored;
        std::string error;
        EXPECT_FALSE(store.Store(data.data(), data.size(), Envelope(), stored, error));
        EXPECT_TRUE(Contains(error, "followed by 1 bytes")) << error;
    }
    ExpectNothingStored(Options(), "leftover");
}

// A plain record whose body has CR LF and bare CR line ends, a long line and no last line end, of
// about bodyBytes.
std::vector<unsigned char> LargePlainRecord(std::size_t bodyBytes) {
    TMessData record;
    record.SetField("Subject", "large plain");
    const std::string piece = "a line\r\nbare\rcr\r\r\n" + std::string(70000, 'l') + "\r\n";
    while (record.Body.size() < bodyBytes) record.Body += piece;
    record.Body += "no line end\r";
    return StreamOf(record);
}

// The stored text without its Received line (which holds the time of storing).
std::string WithoutReceived(const std::string& text) {
    return std::regex_replace(text, std::regex("\nReceived: [^\n]*\n"), "\n");
}

// A plain body copied from the hand-over file is stored as the same bytes as the same record poked
// (whose body is in memory), in the journal too for a message up to 1 MiB.
TEST(RecordStore, APlainBodyOfTheHandOverFileIsStoredAsTheSameRecordPoked) {
    for (std::size_t bodyBytes : {std::size_t{200000}, std::size_t{2} * 1024 * 1024}) {
        platform::testing::TempDir dir;
        fs::create_directories("server");
        const std::vector<unsigned char> stream = LargePlainRecord(bodyBytes);
        WriteFile("server/~dvprecv.dat", stream);
        TStoreOptions options = Options();
        options.checkpointQuiet = std::chrono::hours(1);
        TRecordStore store(options);
        TStoredMessage poked, handedOver;
        std::string error;
        ASSERT_TRUE(store.Store(stream.data(), stream.size(), Envelope(), poked, error)) << error;
        const std::vector<unsigned char> path = PathData("~dvprecv.dat");
        ASSERT_TRUE(store.Store(path.data(), path.size(), Envelope(), handedOver, error)) << error;
        EXPECT_FALSE(fs::exists("server/~dvprecv.dat"));
        EXPECT_EQ(handedOver.streamBytes, stream.size());
        const std::string text = FileText(handedOver.file);
        EXPECT_EQ(handedOver.messageBytes, text.size());
        EXPECT_TRUE(WithoutReceived(text) == WithoutReceived(FileText(poked.file)))
            << bodyBytes << ": " << text.size() << " bytes stored from the file";
        EXPECT_TRUE(text.ends_with("\nno line end\r\n")) << bodyBytes;
        const std::vector<TJournalRecord> records = JournalOf(options);
        const bool journalled = text.size() <= 1024 * 1024;
        ASSERT_EQ(records.size(), journalled ? 2u : 0u) << bodyBytes;
        if (journalled) {
            EXPECT_TRUE(records[1].data == text);
        }
    }
}

// A hand-over file that does not hold exactly one record with its whole body is refused, and
// nothing of it is left in the Maildir.
TEST(RecordStore, AHandOverFileWithoutExactlyOneWholeRecordIsRefused) {
    const std::vector<unsigned char> stream = LargePlainRecord(300000);
    auto cut = [&](std::size_t n) { return std::vector<unsigned char>(stream.begin(), stream.begin() + n); };
    std::vector<unsigned char> leftover = stream;
    leftover.push_back('x');
    std::vector<unsigned char> twice = stream;
    twice.insert(twice.end(), stream.begin(), stream.end());
    const struct {
        const char* what;
        std::vector<unsigned char> file;
    } cases[] = {
        {"cut by one byte", cut(stream.size() - 1)},
        {"cut inside the body", cut(stream.size() / 2)},
        {"a byte left over", leftover},
        {"two records", twice},
    };
    for (const auto& c : cases) {
        platform::testing::TempDir dir;
        fs::create_directories("server");
        WriteFile("server/~dvprecv.dat", c.file);
        TRecordStore store(Options());
        const std::vector<unsigned char> path = PathData("~dvprecv.dat");
        TStoredMessage stored;
        std::string error;
        EXPECT_FALSE(store.Store(path.data(), path.size(), Envelope(), stored, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        ExpectNothingStored(Options(), c.what);
    }
}

TEST(RecordStore, OnlyARegularFileIsTakenAsTheHandOverFile) {
    platform::testing::TempDir dir;
    fs::create_directories("server/folder");
    WriteFile("server/real.dat", PlainRecord());
    // The target is relative to the link's own folder, so it leads to server/real.dat, a valid
    // record.
    ASSERT_EQ(::symlink("real.dat", "server/link.dat"), 0);
    ASSERT_EQ(::mkfifo("server/fifo.dat", 0600), 0);  // opening it must not wait for a writer
    TRecordStore store(Options());
    for (const char* name : {"link.dat", "fifo.dat", "folder", "missing.dat"}) {
        const std::vector<unsigned char> poke = PathData(name);
        TStoredMessage stored;
        std::string error;
        EXPECT_FALSE(store.Store(poke.data(), poke.size(), Envelope(), stored, error)) << name;
        EXPECT_TRUE(Contains(error, "hand-over file")) << name << ": " << error;
    }
    ExpectNothingStored(Options(), "hand-over");
    // Refusing the link must not remove the file it points to.
    EXPECT_TRUE(fs::exists("server/real.dat"));
}

TEST(RecordStore, ARecordWhoseAttachmentWasNotStoredIsRefused) {
    struct Case {
        const char* what;
        // Some cases change the entity before it is written to the stream; others ignore it and
        // change the file on disk that the stream goes on naming.
        std::function<void(TMimeObject&)> spoil;  // applied to the attachment's entity
    };
    const Case cases[] = {
        {"file removed", [](TMimeObject&) { fs::remove("server/DL/data.bin"); }},
        {"folder in its place",
         [](TMimeObject&) {
             fs::remove("server/DL/data.bin");
             fs::create_directory("server/DL/data.bin");
         }},
        {"error text in place of the bytes",
         [](TMimeObject& entity) {
             // The body is given this text although the attachment file itself is intact. The size
             // passed on counts the closing zero byte too.
             const std::string text = "<DL\\data.bin>: Permission denied\n";
             entity.SetBody(text.c_str(), static_cast<std::int32_t>(text.size() + 1));
         }},
        {"no file named", [](TMimeObject& entity) { entity.RemoveParam("x-fullname"); }},
    };
    for (const Case& c : cases) {
        platform::testing::TempDir dir;
        std::unique_ptr<TMessData> record = Receive(MimeLines());
        // The cast to a reference throws if the root is not a multipart, which fails the test
        // instead of going on with a wrong object.
        auto& root = dynamic_cast<TMimeMultipartObject&>(*record->MimeRoot);
        // Child 0 is the text part and child 1 the attachment. This must come after Receive, which
        // writes the file, and before StreamOf, which fixes what the store gets to see.
        c.spoil(*root.Children.at(1));
        const std::vector<unsigned char> stream = StreamOf(*record);
        TRecordStore store(Options());
        TStoredMessage stored;
        std::string error;
        EXPECT_FALSE(store.Store(stream.data(), stream.size(), Envelope(), stored, error)) << c.what;
        EXPECT_TRUE(Contains(error, "attachment")) << c.what << ": " << error;
        ExpectNothingStored(Options(), c.what);
    }
}

TEST(RecordStore, RawCopiesAreTheStreamAsReceivedNumberedOnFromTheHighest) {
    platform::testing::TempDir dir;
    fs::create_directories("raw");
    fs::create_directories("server");
    // Of these names 0007.dvm alone sets the count. 12.dvm has too few digits, and the others do
    // not have the form of a number followed by .dvm, so the next copies are 0008 and 0009.
    for (const char* name : {"0007.dvm", "12.dvm", "0050.dvm.old", "x0060.dvm", "notes"})
        std::ofstream("raw/" + std::string(name));
    const std::vector<unsigned char> direct = PlainRecord();
    const std::vector<unsigned char> large = StreamOf(*Receive(MimeLines()));
    WriteFile("server/~dvprecv.dat", large);
    TStoreOptions options = Options();
    options.rawDir = fs::current_path().string() + "/raw";
    TRecordStore store(options);
    // The first message arrives as the stream itself and becomes 0008, the second through the
    // hand-over file and becomes 0009.
    for (const std::vector<unsigned char>& data : {direct, PathData("~dvprecv.dat")}) {
        TStoredMessage stored;
        std::string error;
        ASSERT_TRUE(store.Store(data.data(), data.size(), Envelope(), stored, error)) << error;
    }
    const std::string raw = options.rawDir + "/";
    EXPECT_EQ(FileText(raw + "0008.dvm"), std::string(direct.begin(), direct.end()));
    // For a message handed over by file the raw copy is the file's content, not the path that was
    // poked.
    EXPECT_EQ(FileText(raw + "0009.dvm"), std::string(large.begin(), large.end()));
    EXPECT_EQ(Mode(raw + "0009.dvm"), fs::perms::owner_read | fs::perms::owner_write);

    // A store of its own (dvrecv started again) counts on from what is there, past four digits too.
    std::ofstream(raw + "9999.dvm");
    // The highest number is read from the folder again, so 9999 leads to 10000.
    TRecordStore again(options);
    TStoredMessage stored;
    std::string error;
    ASSERT_TRUE(again.Store(direct.data(), direct.size(), Envelope(), stored, error)) << error;
    EXPECT_TRUE(fs::exists(raw + "10000.dvm"));
    // A number taken meanwhile is passed over.
    std::ofstream(raw + "10001.dvm");
    // This store would take 10001 next, but that file has appeared since its last message; it must
    // be left alone and 10002 used.
    ASSERT_TRUE(again.Store(direct.data(), direct.size(), Envelope(), stored, error)) << error;
    EXPECT_EQ(FileText(raw + "10002.dvm"), std::string(direct.begin(), direct.end()));
}

TEST(RecordStore, ARawFolderThatWentAwayIsMadeAgain) {
    platform::testing::TempDir dir;
    fs::create_directories("server");
    const std::vector<unsigned char> direct = PlainRecord();
    TStoreOptions options = Options();
    options.rawDir = fs::current_path().string() + "/raw";
    TRecordStore store(options);
    std::string error;
    ASSERT_TRUE(store.Prepare(error)) << error;
    for (int message = 0; message < 2; ++message) {
        // The first round removes the folder after Prepare, the second after a message has been
        // stored, so both states of the store are covered.
        fs::remove_all("raw");
        TStoredMessage stored;
        ASSERT_TRUE(store.Store(direct.data(), direct.size(), Envelope(), stored, error)) << error;
        // Exactly one file must be there before the next line dereferences the iterator. The
        // file's number is left open, so the test does not depend on whether counting starts
        // again.
        ASSERT_EQ(std::distance(fs::directory_iterator("raw"), fs::directory_iterator()), 1);
        EXPECT_EQ(FileText(fs::directory_iterator("raw")->path()), std::string(direct.begin(), direct.end()));
    }
}

// The server's download and spool folders, removed while dvrecv serves, are made again when the
// server tells that it could not write into them; a file in a folder's place is left for the server
// to report.
TEST(RecordStore, AServerFolderThatWentAwayIsMadeAgain) {
    struct Case {
        const char* folder;
        void (TRecordStore::*keep)();
        const char* what;
    } cases[] = {
        {"server/DL", &TRecordStore::KeepDownloadFolder, "download"},
        {"spool", &TRecordStore::KeepSpoolFolder, "spool"},
    };
    for (const Case& c : cases) {
        for (const bool replacedByFile : {false, true}) {
            platform::testing::TempDir dir;
            fs::create_directories("server/DL");
            fs::create_directories("spool");
            TStoreOptions options = Options();
            options.spoolDir = fs::current_path().string() + "/spool";
            TRecordStore store(options);
            std::string error;
            ASSERT_TRUE(store.Prepare(error)) << error;
            (store.*c.keep)();
            EXPECT_TRUE(store.TakeNotes().empty()) << c.folder << ": it is there";
            fs::remove_all(c.folder);
            if (replacedByFile) std::ofstream(c.folder) << "a file";
            (store.*c.keep)();
            const std::vector<std::string> notes = store.TakeNotes();
            if (replacedByFile) {
                EXPECT_TRUE(fs::is_regular_file(c.folder)) << c.folder;
                EXPECT_TRUE(notes.empty()) << c.folder;
                continue;
            }
            EXPECT_TRUE(fs::is_directory(c.folder)) << c.folder;
            ASSERT_EQ(notes.size(), 1u) << c.folder;
            EXPECT_EQ(notes[0], "made the " + std::string(c.what) + " folder " + fs::current_path().string() +
                                    "/" + c.folder + " again (it went away)");
        }
    }
}

// ---- DumpRecordFile --------------------------------------------------------------------------------

TEST(RecordDump, ARecordFileIsShownAsJsonThatParsesBack) {
    platform::testing::TempDir dir;
    std::vector<std::string> lines = MimeLines();
    // Neither byte is valid UTF-8 here: E9 would need two more bytes behind it and FF never
    // occurs. JSON text must be UTF-8, so the dump has to convert them for the parse below to
    // succeed.
    lines[0] = "Subject: caf\xE9 \xFF";  // not UTF-8
    WriteFile("record.dvm", StreamOf(*Receive(lines)));
    std::ostringstream out;
    std::string error;
    ASSERT_EQ(DumpRecordFile("record.dvm", out, error), 0) << error;
    const nlohmann::json dump = nlohmann::json::parse(out.str());
    const nlohmann::json& record = dump.at("record");
    EXPECT_EQ(record.at("clientText3"), "INT");
    // The time changes with every run, so only its form is checked, as in 2001-02-03T04:05:06Z.
    EXPECT_TRUE(std::regex_match(record.at("receivedTime").at("text").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << record.at("receivedTime");
    // The fields are a list, so all of them are searched. Just "caf" is compared, which leaves
    // open how the two other bytes are shown.
    bool subject = false;
    for (const nlohmann::json& field : record.at("fields"))
        subject = subject || (field.at("name") == "Subject" && Contains(field.at("value"), "caf"));
    EXPECT_TRUE(subject) << record.at("fields");
    const nlohmann::json& root = record.at("mime");
    EXPECT_EQ(root.at("class"), "TMimeMultipartObject");
    ASSERT_EQ(root.at("children").size(), 2u);
    EXPECT_EQ(root.at("children")[0].at("text"), "The text part.\n");
    const nlohmann::json& attachment = root.at("children")[1];
    EXPECT_EQ(attachment.at("transferEncoding"), "base64");
    // The path is DL\data.bin: relative because Receive works inside server/, and with a DOS
    // separator as the record keeps it.
    EXPECT_EQ(attachment.at("attachment").at("path"), "DL\\data.bin");
}

TEST(RecordDump, AFileThatIsNotARecordGivesAReason) {
    platform::testing::TempDir dir;
    std::vector<unsigned char> leftover = PlainRecord();
    leftover.push_back(0);
    WriteFile("leftover.dvm", leftover);
    WriteFile("text.dvm", {'h', 'i', '\n'});
    for (const char* name : {"leftover.dvm", "text.dvm", "missing.dvm"}) {
        std::ostringstream out;
        std::string error;
        // The result is 2 for a record with a byte left over, for a file that is no record and for
        // a missing file alike; the reason must name the file.
        EXPECT_EQ(DumpRecordFile(name, out, error), 2) << name;
        EXPECT_TRUE(Contains(error, name)) << error;
    }
}

}  // namespace
