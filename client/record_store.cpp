// Reading a message record back from a poke or the hand-over file, and writing it out as a message.
#include "client/record_store.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "client/maildir.h"
#include "message/file_obj_stream.h"
#include "message/mess_data.h"
#include "mime/mime_object.h"
#include "platform/files.h"

namespace {

void AppendLines(std::string& text, const std::string& lines) {
    // Lines end in LF inside the record; the message takes CR LF.
    std::size_t at = 0;
    while (at < lines.size()) {
        std::size_t lf = lines.find('\n', at);
        if (lf == std::string::npos) lf = lines.size();
        text.append(lines, at, lf - at);
        text += "\r\n";
        at = lf + 1;
    }
}

// The record as message text. Bodies left in the stream's file are read while the stream is open.
std::string MessageText(TMessData& record) {
    std::string text = record.GetHeaderText();
    if (!record.MimeRoot) {
        text += "\r\n";
        AppendLines(text, record.Body);
        return text;
    }
    TMimeObjectIterator it(record.MimeRoot.get());
    std::string line;
    while (it.Entity != nullptr) {
        it.NextLine(line);
        text += line;
        text += "\r\n";
    }
    return text;
}

bool ReadFrom(TObjInStream& in, std::string& text, std::string& error) {
    std::unique_ptr<TMessData> record = in.ReadObjectAs<TMessData>();
    if (!in.Good()) {
        error = "bad message record: " + in.ErrorText();
        return false;
    }
    if (!record) {
        error = "the data holds no message record";
        return false;
    }
    text = MessageText(*record);
    return true;
}

}  // namespace

bool IsHandOverPath(const unsigned char* data, std::size_t size, std::string& path) {
    if (size < 2 || data[size - 1] != 0) return false;
    if (std::memchr(data, 0, size - 1) != nullptr) return false;  // a stream holds zero bytes
    path.assign(reinterpret_cast<const char*>(data), size - 1);
    return true;
}

bool ReadRecordText(const unsigned char* data, std::size_t size, std::string& text, std::size_t& streamBytes,
                    std::string& error) {
    std::string dosPath;
    if (!IsHandOverPath(data, size, dosPath)) {
        streamBytes = size;
        TMemObjInStream in(data, size);
        return ReadFrom(in, text, error);
    }
    std::string path;
    if (dosPath.size() > MaxHandOverPath || !platform::DosToPosixPath(dosPath, path)) {
        error = "unusable hand-over path";
        return false;
    }
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        error = "the hand-over file " + path + " is not a regular file";
        return false;
    }
    streamBytes = static_cast<std::size_t>(std::filesystem::file_size(path, ec));
    TFileObjInStream in(path);
    return ReadFrom(in, text, error);
}

bool StoreRecord(const unsigned char* data, std::size_t size, TMaildir& maildir, std::string& file,
                 std::size_t& streamBytes, std::string& error) {
    std::string text;
    if (!ReadRecordText(data, size, text, streamBytes, error)) return false;
    return maildir.Deliver(text, file, error);
}

TRecordStore::TRecordStore(TStoreOptions options) : Options(std::move(options)) {}

bool TRecordStore::Prepare(std::string& error) {
    TMaildir maildir(Options.maildir);
    if (!maildir.Prepare(error)) return false;
    if (Options.rawDir.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(Options.rawDir, ec);
    if (ec) {
        error = "cannot create " + Options.rawDir + ": " + ec.message();
        return false;
    }
    return true;
}

bool TRecordStore::Store(const unsigned char* data, std::size_t size, const TEnvelope& /*envelope*/,
                         TStoredMessage& stored, std::string& error) {
    TMaildir maildir(Options.maildir);
    std::string text;
    if (!ReadRecordText(data, size, text, stored.streamBytes, error)) return false;
    if (!maildir.Deliver(text, stored.file, error)) return false;
    stored.messageBytes = text.size();
    return true;
}

int DumpRecordFile(const std::string& path, std::ostream& /*out*/, std::string& error) {
    error = path + " could not be read as a record";
    return 2;
}
