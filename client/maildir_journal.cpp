// The write-ahead journal of a Maildir: its layout, reading it back, appending and checkpoints.
#include "client/maildir_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/durable_files.h"

namespace {

// Neither magic has a terminating zero, so both are copied and compared with explicit lengths, 8
// and 4 bytes.
constexpr char kHeaderMagic[8] = {'D', 'V', 'R', 'J', 'H', 'D', 'R', '1'};
constexpr char kRecordMagic[4] = {'D', 'V', 'R', 'R'};
constexpr std::size_t kHeaderBytes = 20;  // magic, epoch, checksum
constexpr std::size_t kZeroChunk = 1u << 16;

// Entry i is the remainder of the single byte i, shifted out low bit first, so Crc32cTable can
// take a whole byte per step.
std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}

// Shifting fixes the byte order whatever the machine's own is: 0x01020304 is stored as 04 03 02
// 01.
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

// Rounds up to a multiple of 8: 43 becomes 48, and 48 stays 48. As kFirstRecord is such a multiple
// too, each record starts on one.
std::uint64_t Padded(std::uint64_t n) {
    return (n + 7) & ~std::uint64_t{7};
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// Moves all size bytes at offset at with pread or pwrite (op), again after a short transfer or an
// interruption; an end of file counts as endErrno.
template <typename Byte, typename Op>
bool TransferAt(int fd, Byte* bytes, std::size_t size, std::uint64_t at, Op op, int endErrno) {
    while (size > 0) {
        const ssize_t n = op(fd, bytes, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A transfer of 0 bytes sets no errno, yet Fail builds its message from errno, so one
            // is supplied here.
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

// The epoch of a valid header slot, or 0.
std::uint64_t SlotEpoch(int fd, std::uint64_t at) {
    // Epoch 0 can stand for "not valid" because Initialize begins with epoch 1. The second slot of
    // a new journal is still zeros and fails the magic test.
    unsigned char slot[kHeaderBytes];
    if (!ReadAt(fd, slot, sizeof slot, at) || std::memcmp(slot, kHeaderMagic, 8) != 0) return 0;
    if (Crc32c(slot, 16) != Get32(slot + 16)) return 0;
    return Get64(slot + 8);
}

// What a journal's file holds: its current epoch and slot, and the records of that epoch.
struct TContents {
    int slot = 0;
    std::uint64_t epoch = 0;  // 0: no valid header
    std::uint64_t end = TMaildirJournal::kFirstRecord;
    std::vector<TJournalRecord> records;
};

// The record at `at` when it is the next one of the epoch, or false.
bool ReadRecord(int fd, std::uint64_t size, std::uint64_t at, std::uint64_t epoch, std::uint64_t seq,
                TJournalRecord& record, std::uint64_t& next) {
    unsigned char head[TMaildirJournal::kRecordHeader];
    // The length is tested before reading, so a journal filled to its last byte ends the scan
    // without a failed read.
    if (at + sizeof head > size || !ReadAt(fd, head, sizeof head, at)) return false;
    const std::uint32_t nameLength = Get32(head + 4);
    const std::uint32_t dataLength = Get32(head + 24);
    // The epoch test is what drops records left from before a checkpoint: their bytes and
    // checksums are still good. The bounds are tested before the body is allocated, so a damaged
    // length cannot ask for gigabytes.
    if (std::memcmp(head, kRecordMagic, 4) != 0 || Get64(head + 8) != epoch || Get64(head + 16) != seq ||
        nameLength == 0 || nameLength > TMaildirJournal::kMaxName || dataLength > TMaildirJournal::kMaxData)
        return false;
    // The same sum as in Append: a 6-byte name with 5 bytes of data gives 32 + 6 + 5 = 43, padded
    // to 48, so the next record is looked for 48 bytes on.
    const std::uint64_t total = Padded(sizeof head + nameLength + dataLength);
    if (at + total > size) return false;
    std::string body(nameLength + dataLength, '\0');
    if (!ReadAt(fd, body.data(), body.size(), at + sizeof head)) return false;
    // The checksum runs over the first 28 header bytes and on through name and data. It leaves out
    // its own field at 28 and the padding, so changed padding goes unnoticed.
    if (Crc32c(body.data(), body.size(), Crc32c(head, 28)) != Get32(head + 28)) return false;
    record.name = body.substr(0, nameLength);
    record.data = body.substr(nameLength);
    next = at + total;
    return true;
}

TContents ReadContents(int fd, std::uint64_t size) {
    TContents contents;
    for (int slot = 0; slot < 2; ++slot) {
        const std::uint64_t epoch = SlotEpoch(fd, TMaildirJournal::kSlotOffsets[slot]);
        // With epochs 3 and 2 in the slots, slot 0 wins. If slot 0 is torn it reads as 0 and epoch
        // 2 in slot 1 is taken.
        if (epoch > contents.epoch) {
            contents.epoch = epoch;
            contents.slot = slot;
        }
    }
    if (contents.epoch == 0) return contents;
    TJournalRecord record;
    std::uint64_t next = 0;
    // The sequence number expected is one more than the records read so far. When the scan stops,
    // end is just behind the last good record.
    while (ReadRecord(fd, size, contents.end, contents.epoch, contents.records.size() + 1, record, next)) {
        contents.records.push_back(std::move(record));
        contents.end = next;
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
    // O_NONBLOCK was wanted only for the open itself. Setting the flags again without it puts the
    // descriptor back to ordinary blocking use.
    if (!regular || ::fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        // The errno is kept aside because close may change it. A file of another kind has no errno
        // of its own and is reported as EINVAL.
        const int error = regular ? errno : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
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
        // The copy allows any start address, as bytes need not be aligned to 8.
        std::memcpy(&word, bytes, 8);
        wide = __builtin_ia32_crc32di(wide, word);
    }
    crc = static_cast<std::uint32_t>(wide);
    for (; size > 0; ++bytes, --size) crc = __builtin_ia32_crc32qi(crc, *bytes);
    return crc;
}
#endif

}  // namespace

// The register is inverted on entry and on return, so passing an earlier result as crc undoes its
// last inversion and carries on. Size 0 returns crc unchanged.
std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t crc) {
    const auto* bytes = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    static const bool sse42 = __builtin_cpu_supports("sse4.2");
    if (sse42) return ~Crc32cSse42(bytes, size, ~crc);
#endif
    return ~Crc32cTable(bytes, size, ~crc);
}

TMaildirJournal::TMaildirJournal(std::uint64_t size) : NewSize(size) {}

// The error has nowhere to go here. When the Maildir cannot be synced, Checkpoint returns before
// it touches the header, so the records stay for the next opener.
TMaildirJournal::~TMaildirJournal() {
    std::string error;
    if (Fd >= 0 && Count > 0) Checkpoint(error);
    Close();
}

void TMaildirJournal::Close() {
    if (Fd >= 0) ::close(Fd);  // the lock goes with the descriptor
    Fd = -1;
}

// Reads errno, so it must come before a Close or any other call that may change it. It returns
// false so that callers can return its result directly.
bool TMaildirJournal::Fail(const std::string& what, std::string& error) {
    error = what + " " + FilePath + ": " + ErrnoText(errno);
    return false;
}

TMaildirJournal::TOpen TMaildirJournal::Open(const std::string& maildir, std::string& error) {
    // An earlier descriptor of this object must go first: flock locks belong to the open file, so
    // its own old lock would refuse the new one.
    Close();
    Dir = maildir;
    FilePath = maildir + "/" + kFileName;
    Fd = OpenJournalFile(FilePath, O_RDWR | O_CREAT);
    if (Fd < 0) {
        Fail("cannot open", error);
        return TOpen::Failed;
    }
    // The lock is taken before the contents are read, so no other holder can append or checkpoint
    // between the scan and the use of End and Epoch.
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
    if (contents.epoch == 0) {
        // Never made whole (or not ours): nothing in it was ever reported stored.
        if (!Initialize(error)) {
            ::unlink(FilePath.c_str());
            Close();
            return TOpen::Failed;
        }
        return TOpen::Opened;
    }
    Slot = contents.slot;
    Epoch = contents.epoch;
    // Makes the first Append start a new epoch. If record 2 of 3 were corrupt, a new record 2 of
    // equal length in the old epoch would make the stale record 3 valid again.
    Fresh = false;
    End = contents.end;
    Count = contents.records.size();
    Found = std::move(contents.records);
    return TOpen::Opened;
}

// Writes the whole file in zeros, syncs it, writes the first header and syncs the Maildir folder.
bool TMaildirJournal::Initialize(std::string& error) {
    if (::ftruncate(Fd, 0) != 0) return Fail("cannot empty", error);
    const std::string zeros(kZeroChunk, '\0');
    // The last chunk is cut to what remains: a size of 5120 takes one write of 5120 bytes, not
    // 65536.
    for (std::uint64_t at = 0; at < NewSize; at += kZeroChunk)
        if (!WriteAt(Fd, zeros.data(),
                     static_cast<std::size_t>(std::min<std::uint64_t>(kZeroChunk, NewSize - at)), at))
            return Fail("cannot write", error);
    // The zeros and the length must be on disk before the header, since a valid header is what
    // makes Open accept the file as it is.
    if (::fsync(Fd) != 0) return Fail("cannot sync", error);
    Size = NewSize;
    End = kFirstRecord;
    Count = 0;
    Found.clear();
    if (!WriteHeader(0, 1, error)) return false;
    Fresh = true;
    if (!platform::SyncFolder(Dir)) return Fail("cannot sync the folder of", error);
    return true;
}

bool TMaildirJournal::WriteHeader(int slot, std::uint64_t epoch, std::string& error) {
    unsigned char header[kHeaderBytes];
    std::memcpy(header, kHeaderMagic, 8);
    Put64(header + 8, epoch);
    Put32(header + 16, Crc32c(header, 16));
    if (!WriteAt(Fd, header, sizeof header, kSlotOffsets[slot])) return Fail("cannot write", error);
    if (::fdatasync(Fd) != 0) return Fail("cannot sync", error);
    // Slot and Epoch move on only after the sync, so after a failure this object still names the
    // previous epoch.
    Slot = slot;
    Epoch = epoch;
    return true;
}

bool TMaildirJournal::Append(const std::string& name, const std::string& data, std::string& error) {
    if (Fd < 0) {
        error = "the journal is not open";
        return false;
    }
    if (name.empty() || name.size() > kMaxName || data.size() > kMaxData) {
        error = "a message of " + std::to_string(data.size()) + " bytes named " + name + " is not journaled";
        return false;
    }
    const std::uint64_t total = Padded(kRecordHeader + name.size() + data.size());
    // In a journal of 5120 bytes, records of 440 bytes end at 4536 and 4976. A third would end at
    // 5416, so the journal is checkpointed and it goes to 4096.
    if ((!Fresh || End + total > Size) && !Checkpoint(error)) return false;
    // Tested again because the checkpoint may have moved End. A record too large even for the
    // emptied journal is refused here.
    if (End + total > Size) {
        error = "the journal " + FilePath + " is too small for a message of " + std::to_string(data.size()) +
                " bytes";
        return false;
    }
    std::string record(static_cast<std::size_t>(total), '\0');
    auto* head = reinterpret_cast<unsigned char*>(record.data());
    std::memcpy(head, kRecordMagic, 4);
    Put32(head + 4, static_cast<std::uint32_t>(name.size()));
    Put64(head + 8, Epoch);
    Put64(head + 16, Count + 1);
    Put32(head + 24, static_cast<std::uint32_t>(data.size()));
    std::memcpy(head + kRecordHeader, name.data(), name.size());
    std::memcpy(head + kRecordHeader + name.size(), data.data(), data.size());
    // Must come after the other fields are filled in, as it covers them. ReadRecord computes it in
    // the same order.
    Put32(head + 28, Crc32c(head + kRecordHeader, name.size() + data.size(), Crc32c(head, 28)));
    if (!WriteAt(Fd, record.data(), record.size(), End)) return Fail("cannot write", error);
    if (::fdatasync(Fd) != 0) return Fail("cannot sync", error);
    // End and Count advance only once the record is synced, so a failed append is not counted in
    // Records.
    End += total;
    ++Count;
    return true;
}

bool TMaildirJournal::Checkpoint(std::string& error) {
    // A journal opened with no records still goes on when it is not Fresh, because stale records
    // may lie behind its end.
    if (Fd < 0 || (Count == 0 && Fresh)) return true;
    if (Count > 0) {
        // One writeback of every file and link of the file system, then the folder the links are in.
        const std::string folder = Dir + "/new";
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // This must succeed before the header is written: the new epoch gives up the records,
        // which until then may be the only durable copy. When new/ cannot be opened, the journal's
        // own descriptor names the file system.
        const bool synced = ::syncfs(dir >= 0 ? dir : Fd) == 0 && (dir < 0 || ::fsync(dir) == 0);
        const int syncError = errno;
        if (dir >= 0) ::close(dir);
        if (!synced) {
            errno = syncError;
            return Fail("cannot sync the Maildir of", error);
        }
    }
    // Writing the slot not in use keeps the current header whole until the new one is synced.
    // Epochs 1, 2, 3 of a new journal go to slots 0, 1, 0.
    if (!WriteHeader(1 - Slot, Epoch + 1, error)) return false;
    End = kFirstRecord;
    Count = 0;
    // Recovered records are dropped here, also when Append is what caused the checkpoint, so they
    // must be back in the Maildir by then.
    Found.clear();
    Fresh = true;
    return true;
}

// Asks the open file for its link count, not the path, so a new file made under the same name does
// not hide the loss.
bool TMaildirJournal::Unlinked() const {
    struct stat st;
    return Fd >= 0 && ::fstat(Fd, &st) == 0 && st.st_nlink == 0;
}

bool TMaildirJournal::Peek(const std::string& maildir, std::vector<TJournalRecord>& records,
                           std::string& error) {
    const std::string path = maildir + "/" + kFileName;
    // Without O_CREAT a missing journal is an error and none is made.
    const int fd = OpenJournalFile(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot open " + path + ": " + ErrnoText(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Without a lock a record may be half written at this moment. It fails its checks and ends the
    // list, and a journal without a valid header gives an empty one.
    records = ReadContents(fd, static_cast<std::uint64_t>(st.st_size)).records;
    ::close(fd);
    return true;
}
