// The file of a Maildir journal: opening and locking it, reading both halves back, writing at an
// offset.
#include "client/journal_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace journal_format;

namespace {

constexpr std::size_t kZeroChunk = 1u << 16;

// Moves all size bytes at offset at with pread or pwrite (op), again after a short transfer or an
// interruption; an end of file counts as endErrno.
template <typename Byte, typename Op>
bool TransferAt(int fd, Byte* bytes, std::size_t size, std::uint64_t at, Op op, int endErrno) {
    while (size > 0) {
        const ssize_t n = op(fd, bytes, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A transfer of zero bytes sets no errno, so the caller's value goes in; otherwise
            // Fail would print the text of some earlier error.
            if (n == 0) errno = endErrno;
            return false;
        }
        // If 300 of 512 bytes at offset 4096 went through, the next call asks for 212 bytes at
        // 4396.
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool ReadAllAt(int fd, void* data, std::size_t size, std::uint64_t at) {
    return TransferAt(fd, static_cast<unsigned char*>(data), size, at, ::pread, EIO);
}

bool WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t at) {
    return TransferAt(fd, static_cast<const unsigned char*>(data), size, at, ::pwrite, ENOSPC);
}

TSlot ReadSlot(int fd, std::uint64_t at) {
    unsigned char slot[kSlotBytes];
    if (!ReadAllAt(fd, slot, sizeof slot, at)) return TSlot{};
    return ParseSlot(slot);
}

std::uint64_t OldSlotEpoch(int fd, std::uint64_t at) {
    unsigned char slot[kOldSlotBytes];
    if (!ReadAllAt(fd, slot, sizeof slot, at)) return 0;
    return ParseOldSlot(slot);
}

// The record at `at` when it is the next one of the epoch, or false.
bool ReadRecord(int fd, std::uint64_t limit, std::uint64_t at, std::uint64_t epoch, std::uint64_t seq,
                std::uint64_t alignment, TJournalRecord& record, std::uint64_t& next) {
    unsigned char head[kRecordHeader];
    if (at + sizeof head > limit || !ReadAllAt(fd, head, sizeof head, at)) return false;
    // Only a head with this epoch and exactly this sequence number passes, so whole records left
    // from an earlier epoch end the scan too.
    const TRecordHead read = ParseRecordHead(head, epoch, seq);
    if (!read.valid) return false;
    // ParseRecordHead has held the lengths to kMaxName and kMaxData, which bounds this sum and the
    // string below. A name of 20 and data of 1000 bytes give 32 + 1020 = 1052, padded to 1536 with
    // sectors of 512.
    const std::uint64_t total = PaddedTo(sizeof head + read.nameLength + read.dataLength, alignment);
    if (at + total > limit) return false;
    std::string body(read.nameLength + read.dataLength, '\0');
    if (!ReadAllAt(fd, body.data(), body.size(), at + sizeof head)) return false;
    if (!RecordChecksumGood(head, body)) return false;
    record.name = body.substr(0, read.nameLength);
    record.data = body.substr(read.nameLength);
    next = at + total;
    return true;
}

void ReadRecords(int fd, std::uint64_t start, std::uint64_t limit, std::uint64_t alignment,
                 TRegionContents& region) {
    region.end = start + kFirstRecord;
    if (region.epoch == 0) return;
    TJournalRecord record;
    std::uint64_t next = 0;
    // Sequence numbers are expected from 1 on in each epoch, so the number wanted next is one more
    // than the records read so far.
    while (
        ReadRecord(fd, limit, region.end, region.epoch, region.records.size() + 1, alignment, record, next)) {
        region.records.push_back(std::move(record));
        region.end = next;
    }
}

TJournalContents ReadContentsOf(int fd, std::uint64_t size) {
    TJournalContents contents;
    TRegionContents& first = contents.regions[0];
    for (int slot = 0; slot < 2; ++slot) {
        const std::uint64_t epoch = OldSlotEpoch(fd, kSlotOffsets[slot]);
        // The higher epoch is the current header; a slot that does not parse counts as 0 and
        // loses. With epochs 4 and 5 slot 1 is taken, and at a tie the first slot stays.
        if (epoch > first.epoch) {
            first.epoch = epoch;
            first.slot = slot;
        }
    }
    // The earlier layout is looked for first and, once found, read as one region over the whole
    // file; regions[1] then stays empty.
    if (first.epoch != 0) {
        contents.old = true;
        ReadRecords(fd, 0, size, kOldAlignment, first);
        return contents;
    }
    const std::uint64_t regionSize = RegionSize(size);
    // A region needs its header area and one sector for a record, 4096 + 512 = 4608 bytes; a file
    // under 9216 bytes thus has no contents in this layout.
    if (regionSize < kFirstRecord + kSector) return contents;
    for (int r = 0; r < 2; ++r) {
        TRegionContents& region = contents.regions[r];
        const std::uint64_t start = regionSize * static_cast<std::uint64_t>(r);
        for (int slot = 0; slot < 2; ++slot) {
            const TSlot read = ReadSlot(fd, start + kSlotOffsets[slot]);
            if (read.epoch > region.epoch) {
                region.epoch = read.epoch;
                region.boot = read.boot;
                region.slot = slot;
            }
        }
        ReadRecords(fd, start, start + regionSize, kSector, region);
    }
    return contents;
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

}  // namespace

int OpenRegularFileNoFollow(const std::string& path, int flags) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO. The type is then read from the
    // descriptor, not the path, so it is that of the file really opened.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // F_SETFL replaces the status flags, so O_NONBLOCK goes away again and O_APPEND stays if it
    // was asked for.
    if (!regular || ::fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        const int error = regular ? errno : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Takes the reason from errno, so it has to be called before any other call that may change it,
// Close included.
bool TJournalFile::Fail(const std::string& what, std::string& error) const {
    error = what + " " + filePath_ + ": " + ErrnoText(errno);
    return false;
}

TJournalFile::TOpen TJournalFile::Open(const std::string& path, std::string& error) {
    Close();
    filePath_ = path;
    fd_ = OpenRegularFileNoFollow(filePath_, O_RDWR | O_CREAT);
    if (fd_ < 0) {
        Fail("cannot open", error);
        return TOpen::Failed;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const bool locked = errno == EWOULDBLOCK;
        Fail(locked ? "another dvrecv holds" : "cannot lock", error);
        Close();
        return locked ? TOpen::Locked : TOpen::Failed;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        Fail("cannot look at", error);
        Close();
        return TOpen::Failed;
    }
    // Looked at only once the lock is held, so no other holder of the lock is still changing the
    // length.
    length_ = static_cast<std::uint64_t>(st.st_size);
    return TOpen::Opened;
}

void TJournalFile::Close() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
}

TJournalContents TJournalFile::ReadContents() const {
    return ReadContentsOf(fd_, length_);
}

bool TJournalFile::MakeZeros(std::uint64_t size, std::string& error) {
    // Everything the file held is gone from here on; after a failure further down it may be left
    // shorter than size, and length_ keeps its old value.
    if (::ftruncate(fd_, 0) != 0) return Fail("cannot empty", error);
    const std::string zeros(kZeroChunk, '\0');
    // The last write is cut to what is left: for size 100000 it writes 65536 bytes and then 34464.
    for (std::uint64_t at = 0; at < size; at += kZeroChunk)
        if (!WriteAllAt(fd_, zeros.data(),
                        static_cast<std::size_t>(std::min<std::uint64_t>(kZeroChunk, size - at)), at))
            return Fail("cannot write", error);
    if (::fsync(fd_) != 0) return Fail("cannot sync", error);
    length_ = size;
    return true;
}

bool TJournalFile::WriteAt(const void* data, std::size_t size, std::uint64_t at, std::string& error) const {
    return WriteAllAt(fd_, data, size, at) || Fail("cannot write", error);
}

bool TJournalFile::Sync(std::string& error) const {
    return ::fdatasync(fd_) == 0 || Fail("cannot sync", error);
}

bool TJournalFile::Unlinked() const {
    struct stat st;
    // A file without a name can still be written through its descriptor without an error, so the
    // link count has to tell. A file that is not open or cannot be looked at gives false.
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

bool TJournalFile::Peek(const std::string& path, std::vector<TJournalRecord>& records, std::string& error) {
    const int fd = OpenRegularFileNoFollow(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot open " + path + ": " + ErrnoText(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Without the lock a writer may be at work: a record caught half written fails its checksum
    // and ends that region's list.
    TJournalContents contents = ReadContentsOf(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    records.clear();
    // Region 0's records come first, whichever region has the newer epoch.
    for (TRegionContents& region : contents.regions)
        for (TJournalRecord& record : region.records) records.push_back(std::move(record));
    return true;
}

bool TJournalFile::RewriteBootId(const std::string& path, const std::string& bootId, std::string& error) {
    const int fd = OpenRegularFileNoFollow(path, O_RDWR);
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
            unsigned char header[kSlotBytes];
            // The epoch is kept: records carry it in their heads, and with another value in the
            // slot ReadRecords would find none of them.
            MakeSlot(header, slot.epoch, boot);
            if (WriteAllAt(fd, header, sizeof header, start + offset)) ++rewritten;
        }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (rewritten > 0 && synced) return true;
    error = "no header of " + path + " was rewritten";
    return false;
}
