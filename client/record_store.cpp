// Reading a message record back from a poke or the hand-over file, and writing it out into the
// Maildir as it is rebuilt.
#include "client/record_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <istream>
#include <system_error>

#include "client/durable_files.h"
#include "client/maildir.h"
#include "client/message_writer.h"
#include "message/file_obj_stream.h"
#include "mime/mime_object.h"
#include "platform/files.h"
#include "platform/no_follow_files.h"
#include "record/mess_data.h"

namespace fs = std::filesystem;

namespace {

// Raw copies are named by a number of at least this many digits.
constexpr int kRawDigits = 4;
// Numbers of more digits than this are not raw copies of ours (and would not fit the count).
constexpr std::size_t kMaxRawDigits = 18;

// A path text of the record (DOS or POSIX form) as a POSIX path; relative paths lie in base.
bool ResolvePath(const std::string& text, const std::string& base, std::string& path) {
    if (text.size() > MaxHandOverPath || !platform::DosToPosixPath(text, path) || path.empty()) return false;
    if (path[0] != '/' && !base.empty()) path = base + "/" + path;
    return true;
}

// Where the record's stream is: the poke's own bytes, or the open hand-over file.
struct TRecordSource {
    const unsigned char* Data = nullptr;
    std::size_t Size = 0;
    HFILE File = HFILE_ERROR;
    std::string Path;

    TRecordSource() = default;
    TRecordSource(const TRecordSource&) = delete;
    TRecordSource& operator=(const TRecordSource&) = delete;
    ~TRecordSource() {
        if (File != HFILE_ERROR) _lclose(File);
    }
};

bool OpenSource(const unsigned char* data, std::size_t size, const std::string& base, TRecordSource& source,
                std::string& error) {
    std::string dosPath;
    if (!IsHandOverPath(data, size, dosPath)) {
        source.Data = data;
        source.Size = size;
        return true;
    }
    if (!ResolvePath(dosPath, base, source.Path)) {
        error = "unusable hand-over path";
        return false;
    }
    source.File = platform::OpenRegularNoFollow(source.Path);
    std::uint64_t fileSize = 0;
    if (source.File == HFILE_ERROR || !platform::HandleFileSize(source.File, fileSize)) {
        error = "the hand-over file " + source.Path +
                " is not a regular file that can be read: " + platform::LastFileErrorText();
        return false;
    }
    source.Size = static_cast<std::size_t>(fileSize);
    return true;
}

// The record of the source, which must hold one TMessData and nothing after it.
std::unique_ptr<TMessData> ReadSource(TObjInStream& in, std::string& error) {
    std::unique_ptr<TMessData> record = in.ReadObjectAs<TMessData>();
    if (!in.Good()) {
        error = "bad message record: " + in.ErrorText();
        return nullptr;
    }
    if (!record) {
        error = "the data holds no message record";
        return nullptr;
    }
    if (in.Remaining() != 0) {
        error = "the message record is followed by " + std::to_string(in.Remaining()) +
                " bytes of something else";
        return nullptr;
    }
    return record;
}

std::unique_ptr<TMessData> ReadRecord(const TRecordSource& source, std::string& error) {
    if (source.File == HFILE_ERROR) {
        TMemObjInStream in(source.Data, source.Size);
        return ReadSource(in, error);
    }
    if (_llseek(source.File, 0, FILE_BEGIN) != 0) {
        error = "cannot read the hand-over file " + source.Path + ": " + platform::LastFileErrorText();
        return nullptr;
    }
    // The bodies stay in the file (which stays open until the message is written), the plain one too.
    TFileObjInStream in(source.File);
    in.LeavePlainBody(true);
    return ReadSource(in, error);
}

// The number of a raw copy's name ("0042.dvm" gives 42), or 0 for any other name.
unsigned long long RawNumber(const std::string& name) {
    const std::size_t dot = name.size() >= 4 ? name.size() - 4 : 0;
    if (dot < kRawDigits || dot > kMaxRawDigits || name.compare(dot, 4, ".dvm") != 0) return 0;
    unsigned long long n = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return n;
}

unsigned long long HighestRawNumber(const std::string& dir) {
    unsigned long long highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        highest = std::max(highest, RawNumber(it->path().filename().string()));
    return highest;
}

std::string RawName(unsigned long long n) {
    std::string digits = std::to_string(n);
    if (digits.size() < kRawDigits) digits.insert(0, kRawDigits - digits.size(), '0');
    return digits + ".dvm";
}

bool CopySource(const TRecordSource& source, durable::TDurableFile& out) {
    if (source.File == HFILE_ERROR) return out.Write(source.Data, source.Size);
    if (_llseek(source.File, 0, FILE_BEGIN) != 0) return false;
    char chunk[65536];
    std::uint64_t copied = 0;
    for (;;) {
        const UINT n = _lread(source.File, chunk, sizeof chunk);
        if (n == HFILE_ERROR_UINT) return false;
        if (n == 0) return copied == source.Size;
        copied += n;
        if (!out.Write(chunk, n)) return false;
    }
}

// Saves the record's stream bytes, exactly as received, as the next raw copy.
// last is the number taken last (0: none yet, the folder is looked at).
bool SaveRawCopy(const TRecordSource& source, const std::string& dir, bool sync, unsigned long long& last,
                 std::string& error) {
    durable::TDurableFile out;
    unsigned long long n = last != 0 ? last : HighestRawNumber(dir);
    // A number taken meanwhile (by another program, or another dvrecv): look at the folder again and
    // go on after its highest number. A folder that went away is made again, once.
    bool created = false;
    bool remade = false;
    for (int attempt = 0; attempt < 2 && !created; ++attempt) {
        created = out.Create(dir + "/" + RawName(++n));
        if (!created && !remade && platform::LastFileErrorInFolder() && durable::MakePrivateFolder(dir)) {
            remade = true;
            created = out.Create(dir + "/" + RawName(n));
        }
        if (!created && !platform::LastFileErrorWasExisting()) break;
        if (!created) n = std::max(n, HighestRawNumber(dir));
    }
    if (!created || !CopySource(source, out) || !out.Finish(sync) || (sync && !durable::SyncFolder(dir))) {
        error = "cannot save the raw copy " + out.Path() + ": " + platform::LastFileErrorText();
        out.Discard();
        return false;
    }
    last = n;
    return true;
}

// Opens an attachment's file for the writer: a regular file named directly, its path resolved as
// the server's path texts are.
TMessageWriter::TOpener AttachmentOpener(const std::string& base) {
    return [base](const std::string& text, std::string& path, std::uint64_t& size,
                  std::string& error) -> std::unique_ptr<std::istream> {
        if (!ResolvePath(text, base, path)) {
            error = "the attachment path " + text + " is unusable";
            return nullptr;
        }
        std::unique_ptr<std::istream> in = platform::OpenRegularInputNoFollow(path, &size);
        if (!in) error = "the attachment file " + path + " cannot be read: " + platform::LastFileErrorText();
        return in;
    };
}

bool SameFolder(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    const fs::path ca = fs::weakly_canonical(a, ec1);
    const fs::path cb = fs::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

// Removes the attachment files a stored message was rebuilt from; only files directly in the
// download folder are touched, whatever a record names.
void RemoveDownloads(const std::vector<std::string>& files, const TStoreOptions& options) {
    std::string folder;
    if (!ResolvePath(options.downloadDir.empty() ? "DL" : options.downloadDir, options.serverWorkDir, folder))
        return;
    for (const std::string& file : files)
        if (SameFolder(fs::path(file).parent_path(), folder)) durable::RemoveFileName(file);
}

}  // namespace

bool IsHandOverPath(const unsigned char* data, std::size_t size, std::string& path) {
    if (size < 2 || data[size - 1] != 0) return false;
    if (std::memchr(data, 0, size - 1) != nullptr) return false;  // a stream holds zero bytes
    path.assign(reinterpret_cast<const char*>(data), size - 1);
    return true;
}

namespace {

TJournalSettings JournalOf(const TStoreOptions& options) {
    TJournalSettings journal;
    journal.fileName = options.journalName;
    journal.service = options.journalService;
    return journal;
}

}  // namespace

TRecordStore::TRecordStore(TStoreOptions options)
    : options_(std::move(options)),
      maildir_(std::make_unique<TMaildir>(options_.maildir, options_.sync, JournalOf(options_))) {}

TRecordStore::~TRecordStore() {
    RemoveStoredDownloads();
}

void TRecordStore::RemoveStoredDownloads() {
    if (downloads_.empty()) return;
    RemoveDownloads(downloads_, options_);
    downloads_.clear();
}

void TRecordStore::Tidy() {
    RemoveStoredDownloads();
    maildir_->Tidy(options_.checkpointQuiet);
}

std::vector<std::string> TRecordStore::TakeNotes() {
    std::vector<std::string> notes;
    notes.swap(notes_);
    for (std::string& note : maildir_->TakeNotes()) notes.push_back(std::move(note));
    return notes;
}

void TRecordStore::KeepDownloadFolder() {
    std::string folder;
    if (ResolvePath(options_.downloadDir.empty() ? "DL" : options_.downloadDir, options_.serverWorkDir,
                    folder))
        KeepFolder(folder, "download");
}

void TRecordStore::KeepSpoolFolder() {
    if (!options_.spoolDir.empty()) KeepFolder(options_.spoolDir, "spool");
}

// Only a folder that is gone is made: anything else in its place is left for the server to report.
void TRecordStore::KeepFolder(const std::string& folder, const char* what) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return;
    if (durable::MakePrivateFolder(folder))
        notes_.push_back("made the " + std::string(what) + " folder " + folder + " again (it went away)");
}

std::size_t TRecordStore::Recovered() const {
    return maildir_->Recovered();
}

bool TRecordStore::Prepare(std::string& error) {
    if (!maildir_->Prepare(error)) return false;
    prepared_ = options_.rawDir.empty() || durable::MakePrivateFolder(options_.rawDir);
    if (prepared_) return true;
    error = "cannot create " + options_.rawDir + ": " + platform::LastFileErrorText();
    return false;
}

bool TRecordStore::Store(const unsigned char* data, std::size_t size, const TEnvelope& envelope,
                         TStoredMessage& stored, std::string& error) {
    RemoveStoredDownloads();
    const std::time_t received = std::time(nullptr);
    TRecordSource source;
    if (!OpenSource(data, size, options_.serverWorkDir, source, error)) return false;
    stored.streamBytes = source.Size;
    if (!options_.rawDir.empty() && ((!prepared_ && !Prepare(error)) ||
                                     !SaveRawCopy(source, options_.rawDir, options_.sync, LastRaw, error)))
        return false;
    std::unique_ptr<TMessData> record = ReadRecord(source, error);
    // The server writes the hand-over file anew for every large message: once read it is done with.
    if (!source.Path.empty()) durable::RemoveFileName(source.Path);
    if (!record) return false;

    durable::TDurableFile file;
    if (!maildir_->Begin(file, error)) return false;
    bool sinkFailed = false;
    TMessageWriter writer(
        [&file, &sinkFailed](const char* bytes, std::size_t count) {
            sinkFailed = !file.Write(bytes, count);
            return !sinkFailed;
        },
        AttachmentOpener(options_.serverWorkDir));
    if (!writer.Write(*record, envelope, received, error)) {
        if (sinkFailed) error = "cannot write " + file.Path() + ": " + platform::LastFileErrorText();
        file.Discard();
        return false;
    }
    if (!maildir_->Commit(file, stored.file, error)) return false;
    stored.messageBytes = writer.Bytes();
    stored.subject = record->GetField("Subject");
    record.reset();
    if (!options_.keepDownloads)
        downloads_.insert(downloads_.end(), writer.AttachmentFiles().begin(), writer.AttachmentFiles().end());
    return true;
}
