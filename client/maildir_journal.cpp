// The write-ahead journal of a Maildir: its layout, reading it back, appending, and checkpoints in a
// thread of its own.
#include "client/maildir_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "client/helper_thread.h"
#include "client/message_places.h"
#include "platform/durable_files.h"

namespace {

constexpr char kHeaderMagic[8] = {'D', 'V', 'R', 'J', 'H', 'D', 'R', '2'};
constexpr char kOldHeaderMagic[8] = {'D', 'V', 'R', 'J', 'H', 'D', 'R', '1'};
constexpr char kRecordMagic[4] = {'D', 'V', 'R', 'R'};
constexpr std::size_t kHeaderBytes = 36;     // magic, epoch, boot id, checksum
constexpr std::size_t kOldHeaderBytes = 20;  // magic, epoch, checksum
constexpr std::size_t kOldAlignment = 8;
constexpr std::size_t kZeroChunk = 1u << 16;
// Files opened at once by a checkpoint: each is given to the disk first, then all are waited for.
constexpr std::size_t kSyncBatch = 64;
constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";

using TBootId = std::array<unsigned char, 16>;

std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}

void Put32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t Get32(const unsigned char* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}
std::uint64_t Get64(const unsigned char* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

std::uint64_t PaddedTo(std::uint64_t n, std::uint64_t alignment) {
    return (n + alignment - 1) / alignment * alignment;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// The 16 bytes of a boot id text ("0f1e...-..."), all zero when it is no such text.
TBootId ParseBootId(const std::string& text) {
    TBootId id{};
    std::size_t digits = 0;
    for (char c : text) {
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        if (value < 0) continue;
        if (digits == 32) return TBootId{};
        id[digits / 2] = static_cast<unsigned char>(id[digits / 2] | (digits % 2 == 0 ? value << 4 : value));
        ++digits;
    }
    return digits == 32 ? id : TBootId{};
}

TBootId BootIdOf(const std::string& setting) {
    if (!setting.empty()) return ParseBootId(setting);
    std::string text;
    std::getline(std::ifstream(kBootIdFile), text);
    return ParseBootId(text);
}

// Moves all size bytes at offset at with pread or pwrite (op), again after a short transfer or an
// interruption; an end of file counts as endErrno.
template <typename Byte, typename Op>
bool TransferAt(int fd, Byte* bytes, std::size_t size, std::uint64_t at, Op op, int endErrno) {
    while (size > 0) {
        const ssize_t n = op(fd, bytes, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = endErrno;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool ReadAt(int fd, void* data, std::size_t size, std::uint64_t at) {
    return TransferAt(fd, static_cast<unsigned char*>(data), size, at, ::pread, EIO);
}

bool WriteAt(int fd, const void* data, std::size_t size, std::uint64_t at) {
    return TransferAt(fd, static_cast<const unsigned char*>(data), size, at, ::pwrite, ENOSPC);
}

// One header slot as read: its epoch (0: not a valid slot of that layout) and boot id.
struct TSlot {
    std::uint64_t epoch = 0;
    TBootId boot{};
};

TSlot ReadSlot(int fd, std::uint64_t at) {
    unsigned char slot[kHeaderBytes];
    TSlot read;
    if (!ReadAt(fd, slot, sizeof slot, at) || std::memcmp(slot, kHeaderMagic, 8) != 0) return read;
    if (Crc32c(slot, 32) != Get32(slot + 32)) return read;
    read.epoch = Get64(slot + 8);
    std::memcpy(read.boot.data(), slot + 16, 16);
    return read;
}

std::uint64_t OldSlotEpoch(int fd, std::uint64_t at) {
    unsigned char slot[kOldHeaderBytes];
    if (!ReadAt(fd, slot, sizeof slot, at) || std::memcmp(slot, kOldHeaderMagic, 8) != 0) return 0;
    if (Crc32c(slot, 16) != Get32(slot + 16)) return 0;
    return Get64(slot + 8);
}

void MakeSlot(unsigned char* slot, std::uint64_t epoch, const TBootId& boot) {
    std::memcpy(slot, kHeaderMagic, 8);
    Put64(slot + 8, epoch);
    std::memcpy(slot + 16, boot.data(), 16);
    Put32(slot + 32, Crc32c(slot, 32));
}

// The offset of region r (0 or 1) of a file of size bytes, and the size of each region.
std::uint64_t RegionSize(std::uint64_t size) {
    return size / 2 / TMaildirJournal::kSector * TMaildirJournal::kSector;
}

// The record at `at` when it is the next one of the epoch, or false.
bool ReadRecord(int fd, std::uint64_t limit, std::uint64_t at, std::uint64_t epoch, std::uint64_t seq,
                std::uint64_t alignment, TJournalRecord& record, std::uint64_t& next) {
    unsigned char head[TMaildirJournal::kRecordHeader];
    if (at + sizeof head > limit || !ReadAt(fd, head, sizeof head, at)) return false;
    const std::uint32_t nameLength = Get32(head + 4);
    const std::uint32_t dataLength = Get32(head + 24);
    if (std::memcmp(head, kRecordMagic, 4) != 0 || Get64(head + 8) != epoch || Get64(head + 16) != seq ||
        nameLength == 0 || nameLength > TMaildirJournal::kMaxName || dataLength > TMaildirJournal::kMaxData)
        return false;
    const std::uint64_t total = PaddedTo(sizeof head + nameLength + dataLength, alignment);
    if (at + total > limit) return false;
    std::string body(nameLength + dataLength, '\0');
    if (!ReadAt(fd, body.data(), body.size(), at + sizeof head)) return false;
    if (Crc32c(body.data(), body.size(), Crc32c(head, 28)) != Get32(head + 28)) return false;
    record.name = body.substr(0, nameLength);
    record.data = body.substr(nameLength);
    next = at + total;
    return true;
}

// What one region of a journal's file holds: its current epoch and slot, and that epoch's records.
struct TRegionContents {
    int slot = 0;
    std::uint64_t epoch = 0;  // 0: no valid header
    TBootId boot{};
    std::uint64_t end = 0;
    std::vector<TJournalRecord> records;
};

// What a journal's file holds: the layout it was written in and its regions (one in the earlier
// layout).
struct TContents {
    bool old = false;
    TRegionContents regions[2];
    bool Valid() const { return regions[0].epoch != 0 || regions[1].epoch != 0; }
};

void ReadRecords(int fd, std::uint64_t start, std::uint64_t limit, std::uint64_t alignment,
                 TRegionContents& region) {
    region.end = start + TMaildirJournal::kFirstRecord;
    if (region.epoch == 0) return;
    TJournalRecord record;
    std::uint64_t next = 0;
    while (
        ReadRecord(fd, limit, region.end, region.epoch, region.records.size() + 1, alignment, record, next)) {
        region.records.push_back(std::move(record));
        region.end = next;
    }
}

TContents ReadContents(int fd, std::uint64_t size) {
    TContents contents;
    TRegionContents& first = contents.regions[0];
    for (int slot = 0; slot < 2; ++slot) {
        const std::uint64_t epoch = OldSlotEpoch(fd, TMaildirJournal::kSlotOffsets[slot]);
        if (epoch > first.epoch) {
            first.epoch = epoch;
            first.slot = slot;
        }
    }
    if (first.epoch != 0) {
        contents.old = true;
        ReadRecords(fd, 0, size, kOldAlignment, first);
        return contents;
    }
    const std::uint64_t regionSize = RegionSize(size);
    if (regionSize < TMaildirJournal::kFirstRecord + TMaildirJournal::kSector) return contents;
    for (int r = 0; r < 2; ++r) {
        TRegionContents& region = contents.regions[r];
        const std::uint64_t start = regionSize * static_cast<std::uint64_t>(r);
        for (int slot = 0; slot < 2; ++slot) {
            const TSlot read = ReadSlot(fd, start + TMaildirJournal::kSlotOffsets[slot]);
            if (read.epoch > region.epoch) {
                region.epoch = read.epoch;
                region.boot = read.boot;
                region.slot = slot;
            }
        }
        ReadRecords(fd, start, start + regionSize, TMaildirJournal::kSector, region);
    }
    return contents;
}

// A descriptor of the regular file at path (never through a symbolic link, never waiting on a FIFO or
// a device), or -1 with errno set.
int OpenJournalFile(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || ::fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        const int error = regular ? errno : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Waits for the data of the files fds (given to the disk before) and closes them; false with errno
// of the first failure.
bool SyncAndClose(std::vector<int>& fds) {
    bool good = true;
    int error = 0;
    for (int fd : fds) {
        if (good && ::fdatasync(fd) != 0) {
            good = false;
            error = errno;
        }
        ::close(fd);
    }
    fds.clear();
    errno = error;
    return good;
}

bool SyncFolderFd(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

// Makes the messages named durable in the Maildir dir: the data of each file that is still there
// (its writeback started for a batch of them at once, so that the file system commits their
// allocations together), then new/, and cur/ when a message was found there. False with errno set.
bool SyncMessages(const std::string& dir, const std::vector<std::string>& names) {
    TMessagePlaces places(dir);
    std::vector<int> fds;
    for (const std::string& name : names) {
        const std::string path = places.Find(name);
        if (path.empty()) continue;  // removed by a reader: nothing of it to keep
        const int fd = OpenJournalFile(path, O_RDONLY);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) {
            const int error = errno;
            SyncAndClose(fds);
            errno = error;
            return false;
        }
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        fds.push_back(fd);
        if (fds.size() == kSyncBatch && !SyncAndClose(fds)) return false;
    }
    return SyncAndClose(fds) && SyncFolderFd(dir + "/new") &&
           (!places.FoundInCur() || SyncFolderFd(dir + "/cur"));
}

}  // namespace

namespace {

std::uint32_t Crc32cTable(const unsigned char* bytes, std::size_t size, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = MakeCrcTable();
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// The processor's own CRC-32C instruction, eight bytes at a time (a record of a megabyte in a
// fraction of a millisecond instead of one byte a step).
__attribute__((target("sse4.2"))) std::uint32_t Crc32cSse42(const unsigned char* bytes, std::size_t size,
                                                            std::uint32_t crc) {
    std::uint64_t wide = crc;
    for (; size >= 8; bytes += 8, size -= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        wide = __builtin_ia32_crc32di(wide, word);
    }
    crc = static_cast<std::uint32_t>(wide);
    for (; size > 0; ++bytes, --size) crc = __builtin_ia32_crc32qi(crc, *bytes);
    return crc;
}
#endif

}  // namespace

std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* bytes = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    static const bool sse42 = __builtin_cpu_supports("sse4.2");
    if (sse42) return ~Crc32cSse42(bytes, size, ~crc);
#endif
    return ~Crc32cTable(bytes, size, ~crc);
}

TMaildirJournal::TMaildirJournal(TJournalSettings settings)
    : Settings(std::move(settings)), Boot(BootIdOf(Settings.bootId)) {}

TMaildirJournal::TMaildirJournal(std::uint64_t size)
    : TMaildirJournal([size] {
          TJournalSettings settings;
          settings.size = size;
          return settings;
      }()) {}

TMaildirJournal::~TMaildirJournal() {
    std::string error;
    if (Fd >= 0) Checkpoint(error);  // cheap when nothing is in it
    Close();
}

void TMaildirJournal::StopHelper() {
    if (!Helper.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(Lock);
        Stopping = true;
    }
    Changed.notify_all();
    Helper.join();  // after the checkpoint it was given
    Stopping = false;
}

void TMaildirJournal::Close() {
    StopHelper();
    if (Fd >= 0) ::close(Fd);  // the lock goes with the descriptor
    Fd = -1;
}

bool TMaildirJournal::Fail(const std::string& what, std::string& error) {
    error = what + " " + FilePath + ": " + ErrnoText(errno);
    return false;
}

void TMaildirJournal::LayOut(std::uint64_t size) {
    const std::uint64_t regionSize = RegionSize(size);
    for (int r = 0; r < 2; ++r) {
        TRegion& region = Regions[r];
        region = TRegion{};
        region.start = regionSize * static_cast<std::uint64_t>(r);
        region.limit = region.start + regionSize;
        region.end = region.start + kFirstRecord;
    }
    Active = 0;
}

TMaildirJournal::TOpen TMaildirJournal::Open(const std::string& maildir, std::string& error) {
    Close();
    Dir = maildir;
    FilePath = maildir + "/" + Settings.fileName;
    HelperFailed = false;
    Handed = -1;
    Fd = OpenJournalFile(FilePath, O_RDWR | O_CREAT);
    if (Fd < 0) {
        Fail("cannot open", error);
        return TOpen::Failed;
    }
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        const bool locked = errno == EWOULDBLOCK;
        Fail(locked ? "another dvrecv holds" : "cannot lock", error);
        Close();
        return locked ? TOpen::Locked : TOpen::Failed;
    }
    struct stat st;
    if (::fstat(Fd, &st) != 0) {
        Fail("cannot look at", error);
        Close();
        return TOpen::Failed;
    }
    Size = static_cast<std::uint64_t>(st.st_size);
    TContents contents = ReadContents(Fd, Size);
    Found.clear();
    OldLayout = contents.old;
    if (!contents.Valid()) {
        // Never made whole (or not ours): nothing in it was ever reported stored.
        if (!Initialize(error)) {
            ::unlink(FilePath.c_str());
            Close();
            return TOpen::Failed;
        }
    } else {
        LayOut(contents.old ? Settings.size : Size);
        const TBootId unknown{};
        for (int r = 0; r < (contents.old ? 1 : 2); ++r) {
            TRegionContents& read = contents.regions[r];
            TRegion& region = Regions[r];
            region.slot = read.slot;
            region.epoch = read.epoch;
            region.end = read.end;
            const bool thisBoot = !contents.old && read.boot == Boot && Boot != unknown;
            for (TJournalRecord& record : read.records) {
                record.thisBoot = thisBoot;
                region.names.push_back(record.name);
                Found.push_back(std::move(record));
            }
        }
    }
    if (Settings.helperThread) Helper = StartHelperThread([this] { RunHelper(); });
    return TOpen::Opened;
}

// Writes the whole file in zeros, syncs it, writes the first header of each region and syncs the
// Maildir folder.
bool TMaildirJournal::Initialize(std::string& error) {
    if (::ftruncate(Fd, 0) != 0) return Fail("cannot empty", error);
    const std::string zeros(kZeroChunk, '\0');
    for (std::uint64_t at = 0; at < Settings.size; at += kZeroChunk)
        if (!WriteAt(Fd, zeros.data(),
                     static_cast<std::size_t>(std::min<std::uint64_t>(kZeroChunk, Settings.size - at)), at))
            return Fail("cannot write", error);
    if (::fsync(Fd) != 0) return Fail("cannot sync", error);
    Size = Settings.size;
    LayOut(Size);
    OldLayout = false;
    Found.clear();
    for (TRegion& region : Regions) {
        if (!WriteHeader(region, 0, 1, error)) return false;
        region.fresh = true;
    }
    if (!platform::SyncFolder(Dir)) return Fail("cannot sync the folder of", error);
    return true;
}

bool TMaildirJournal::WriteHeader(TRegion& region, int slot, std::uint64_t epoch, std::string& error) {
    unsigned char header[kHeaderBytes];
    MakeSlot(header, epoch, Boot);
    if (!WriteAt(Fd, header, sizeof header, region.start + kSlotOffsets[slot]))
        return Fail("cannot write", error);
    if (::fdatasync(Fd) != 0) return Fail("cannot sync", error);
    region.slot = slot;
    region.epoch = epoch;
    return true;
}

// Makes what the region's records name durable in the Maildir, then empties it with a new epoch.
bool TMaildirJournal::CheckpointRegion(TRegion& region, std::string& error) {
    if (region.names.empty() && region.fresh) return true;
    if (!region.names.empty() && !SyncMessages(Dir, region.names))
        return Fail("cannot sync the Maildir of", error);
    if (!WriteHeader(region, 1 - region.slot, region.epoch + 1, error)) return false;
    region.end = region.start + kFirstRecord;
    region.names.clear();
    region.bytes = 0;
    region.fresh = true;
    return true;
}

void TMaildirJournal::RunHelper() {
    std::unique_lock<std::mutex> hold(Lock);
    for (;;) {
        Changed.wait(hold, [this] { return Stopping || Handed >= 0; });
        if (Handed < 0) return;
        TRegion& region = Regions[Handed];
        hold.unlock();
        std::string error;
        const bool done = CheckpointRegion(region, error);
        hold.lock();
        if (!done) {
            HelperFailed = true;
            HelperError = error;
        }
        Handed = -1;
        Changed.notify_all();
    }
}

// What the journal's thread found (after its checkpoint under way, when wait is set).
bool TMaildirJournal::HelperResult(bool wait, std::string& error) {
    std::unique_lock<std::mutex> hold(Lock);
    if (wait) Changed.wait(hold, [this] { return Handed < 0; });
    if (!HelperFailed) return true;
    error = HelperError;
    return false;
}

// Hands the region in use to the checkpoint and makes the other one (emptied by its own checkpoint)
// the one in use; with one under way the region stays in use, unless wait is set. Without the
// journal's thread the checkpoint runs here.
bool TMaildirJournal::Rotate(bool wait, std::string& error) {
    {
        std::unique_lock<std::mutex> hold(Lock);
        if (wait) Changed.wait(hold, [this] { return Handed < 0; });
        if (HelperFailed) {
            error = HelperError;
            return false;
        }
        if (Handed >= 0) return true;
        if (Helper.joinable()) {
            Handed = Active;
            Active = 1 - Active;
            Changed.notify_all();
            return true;
        }
    }
    if (!CheckpointRegion(Regions[Active], error)) return false;
    Active = 1 - Active;
    return true;
}

std::uint64_t TMaildirJournal::RecordSize(std::size_t name, std::size_t data) {
    return PaddedTo(kRecordHeader + name + data, kSector);
}

bool TMaildirJournal::Append(const std::string& name, const std::string& data, std::string& error) {
    return AppendAll({TJournalEntry{&name, &data, false}}, error);
}

bool TMaildirJournal::AppendAll(const std::vector<TJournalEntry>& entries, std::string& error) {
    if (Fd < 0) {
        error = "the journal is not open";
        return false;
    }
    for (const TJournalEntry& entry : entries) {
        const std::string& name = *entry.name;
        const std::size_t size = entry.data->size();
        if (name.empty() || name.size() > kMaxName || size > kMaxData) {
            error = "a message of " + std::to_string(size) + " bytes named " + name + " is not journaled";
            return false;
        }
        if (kFirstRecord + RecordSize(name.size(), size) > Regions[0].limit - Regions[0].start) {
            error = "the journal " + FilePath + " is too small for a message of " + std::to_string(size) +
                    " bytes";
            return false;
        }
    }
    if (OldLayout || !Regions[0].fresh || !Regions[1].fresh) {
        if (!Checkpoint(error)) return false;
    }
    if (!HelperResult(false, error)) return false;
    // The records go out together; before a region is handed on, what it was given is written.
    std::string batch;
    std::uint64_t batchAt = Regions[Active].end;
    const auto flush = [&] {
        if (batch.empty()) return true;
        if (!WriteAt(Fd, batch.data(), batch.size(), batchAt)) return Fail("cannot write", error);
        if (::fdatasync(Fd) != 0) return Fail("cannot sync", error);
        ++Syncs;
        batch.clear();
        return true;
    };
    for (const TJournalEntry& entry : entries) {
        const std::string& name = *entry.name;
        const std::string& data = *entry.data;
        const std::uint64_t total = RecordSize(name.size(), data.size());
        const TRegion& current = Regions[Active];
        const bool fits = current.end + total <= current.limit;
        const bool due = !current.names.empty() &&
                         (!fits || current.bytes >= Settings.checkpointBytes ||
                          std::chrono::steady_clock::now() - current.first >= Settings.checkpointAge);
        if (due && !current.waiting.empty() && fits) {
            // Not handed on while messages it guards are not placed; it is still due at the next record.
        } else if (due) {
            if (!current.waiting.empty()) {
                error = "the journal " + FilePath + " is full of records whose messages are not placed yet";
                return false;
            }
            if (!flush() || !Rotate(!fits, error)) return false;
            batchAt = Regions[Active].end;
        }
        TRegion& region = Regions[Active];
        const std::size_t at = batch.size();
        batch.resize(at + static_cast<std::size_t>(total), '\0');
        auto* head = reinterpret_cast<unsigned char*>(batch.data() + at);
        std::memcpy(head, kRecordMagic, 4);
        Put32(head + 4, static_cast<std::uint32_t>(name.size()));
        Put64(head + 8, region.epoch);
        Put64(head + 16, region.names.size() + 1);
        Put32(head + 24, static_cast<std::uint32_t>(data.size()));
        std::memcpy(head + kRecordHeader, name.data(), name.size());
        std::memcpy(head + kRecordHeader + name.size(), data.data(), data.size());
        Put32(head + 28, Crc32c(head + kRecordHeader, name.size() + data.size(), Crc32c(head, 28)));
        if (region.names.empty()) region.first = std::chrono::steady_clock::now();
        region.names.push_back(name);
        if (entry.placedLater) region.waiting.push_back(name);
        region.bytes += total;
        region.end += total;
    }
    if (!flush()) return false;
    Written += entries.size();
    return true;
}

void TMaildirJournal::Placed(const std::string& name) {
    for (TRegion& region : Regions) {
        const auto at = std::find(region.waiting.begin(), region.waiting.end(), name);
        if (at == region.waiting.end()) continue;
        region.waiting.erase(at);
        return;
    }
}

bool TMaildirJournal::MakeRoom(std::uint64_t bytes, std::string& error) {
    if (Room() >= bytes) return HelperResult(false, error);
    if (kFirstRecord + bytes > Regions[0].limit - Regions[0].start) {
        error =
            "the journal " + FilePath + " is too small for a record of " + std::to_string(bytes) + " bytes";
        return false;
    }
    if (Waiting()) {
        error = "the journal " + FilePath + " waits for messages to be placed";
        return false;
    }
    return Rotate(true, error);
}

bool TMaildirJournal::CheckpointSoon(std::string& error) {
    if (Fd < 0) return true;
    if (Regions[Active].names.empty() || Waiting()) return HelperResult(false, error);
    return Rotate(false, error);
}

bool TMaildirJournal::Checkpoint(std::string& error) {
    if (Fd < 0) return true;
    if (!HelperResult(true, error)) return false;
    if (OldLayout) {
        // Records of the earlier layout: what they name is made durable, then the file made anew.
        std::vector<std::string> names;
        for (const TJournalRecord& record : Found) names.push_back(record.name);
        if (!names.empty() && !SyncMessages(Dir, names)) return Fail("cannot sync the Maildir of", error);
        return Initialize(error);
    }
    // Messages not placed by now never will be (their writers ended): a checkpoint covers what is there.
    for (TRegion& region : Regions) {
        region.waiting.clear();
        if (!CheckpointRegion(region, error)) return false;
    }
    Found.clear();
    return true;
}

std::uint64_t TMaildirJournal::Records() const {
    return Regions[Active].names.size();
}

bool TMaildirJournal::Unlinked() const {
    struct stat st;
    return Fd >= 0 && ::fstat(Fd, &st) == 0 && st.st_nlink == 0;
}

bool TMaildirJournal::Peek(const std::string& maildir, std::vector<TJournalRecord>& records,
                           std::string& error, const std::string& fileName) {
    const std::string path = maildir + "/" + fileName;
    const int fd = OpenJournalFile(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot open " + path + ": " + ErrnoText(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    TContents contents = ReadContents(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    records.clear();
    for (TRegionContents& region : contents.regions)
        for (TJournalRecord& record : region.records) records.push_back(std::move(record));
    return true;
}

bool TMaildirJournal::RewriteBootId(const std::string& path, const std::string& bootId, std::string& error) {
    const int fd = OpenJournalFile(path, O_RDWR);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot open " + path + ": " + ErrnoText(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    const TBootId boot = ParseBootId(bootId);
    const std::uint64_t regionSize = RegionSize(static_cast<std::uint64_t>(st.st_size));
    int rewritten = 0;
    for (std::uint64_t start : {std::uint64_t{0}, regionSize})
        for (std::uint64_t offset : kSlotOffsets) {
            const TSlot slot = ReadSlot(fd, start + offset);
            if (slot.epoch == 0) continue;
            unsigned char header[kHeaderBytes];
            MakeSlot(header, slot.epoch, boot);
            if (WriteAt(fd, header, sizeof header, start + offset)) ++rewritten;
        }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (rewritten > 0 && synced) return true;
    error = "no header of " + path + " was rewritten";
    return false;
}
