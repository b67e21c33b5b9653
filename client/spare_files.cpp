// The threads that keep unnamed files ready for the messages of one Maildir.
#include "client/spare_files.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "client/helper_thread.h"

namespace {

// A name for the probe that no other process picks: the process id and a count.
std::string ProbeName(const std::string& folder) {
    static std::atomic<unsigned long> probes{0};
    return folder + "/.dvrecv-probe-" + std::to_string(durable::ProcessId()) + "-" +
           std::to_string(++probes);
}

// The processors this process may run on (its affinity mask, as taskset sets it), at least 1.
std::size_t ProcessorsForUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

// With fewer processors than this, no files are made ahead: on one processor a thread could only
// make its file in the time of the server or the sender. Making a file costs the same processor time
// in a thread as in the message's own (ext4 searching its inode tables), and a session of one sender
// keeps about one process busy at a time: on 2 processors a durable session was as fast or faster
// with the threads (1.20 against 1.22 s, 1.37 against 1.85 s for 2,000 messages), with dvrecv's
// processor time the same.
constexpr std::size_t kProcessorsForThreads = 2;

}  // namespace

std::size_t TSpareFiles::DefaultThreads() {
    return ProcessorsForUs() >= kProcessorsForThreads ? 2 : 0;
}

TSpareFiles::TSpareFiles(std::string folder, std::size_t count, std::size_t threads)
    : folder_(std::move(folder)), count_(count), inline_(threads == 0) {
    if (inline_) {
        // No threads wanted: each Take makes its file itself, once this file system was seen to
        // make and name such files.
        unusable_ = !Probe();
        probed_ = true;
        return;
    }
    // The first thread probes; the others start making files once it found that they can be made.
    // A thread that cannot be made is done without: with none at all Take never gives a file and
    // each message makes its own.
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        std::thread worker = StartHelperThread([this, i] { Run(i == 0); });
        if (!worker.joinable()) break;
        workers_.push_back(std::move(worker));
    }
    if (workers_.empty()) {
        std::lock_guard<std::mutex> hold(lock_);
        unusable_ = true;
        probed_ = true;
    }
}

TSpareFiles::~TSpareFiles() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    Wanted.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

// A take wakes a thread only when the files ready and being made dropped to the low mark (one thread:
// a second one is woken by the next take if the files are still that few), or every thread that
// waits to try again after a file could not be made.
bool TSpareFiles::Take(durable::TDurableFile& file) {
    if (inline_) return !unusable_ && file.CreateUnnamed(folder_);
    bool taken = false;
    bool wakeOne = false;
    bool wakeAll = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++takes_;
        lastTake_ = std::chrono::steady_clock::now();
        if (!ready_.empty()) {
            file = std::move(ready_.front());
            ready_.pop_front();
            taken = true;
        }
        wakeAll = retrying_ > 0;
        wakeOne = idle_ > 0 && ready_.size() + making_ <= LowMark();
    }
    if (wakeAll)
        Wanted.notify_all();
    else if (wakeOne)
        Wanted.notify_one();
    return taken;
}

bool TSpareFiles::Usable() const {
    std::lock_guard<std::mutex> hold(lock_);
    return !unusable_;
}

// One file made and named in the folder, the name removed again.
bool TSpareFiles::Probe() {
    durable::TDurableFile probe;
    if (!probe.CreateUnnamed(folder_) || !probe.Finish(false)) return false;
    const std::string name = ProbeName(folder_);
    if (!probe.LinkTo(name)) return false;
    durable::RemoveFileName(name);
    return true;
}

void TSpareFiles::Run(bool probes) {
    std::unique_lock<std::mutex> hold(lock_);
    if (probes) {
        hold.unlock();
        const bool usable = Probe();
        hold.lock();
        unusable_ = !usable;
        probed_ = true;
        Wanted.notify_all();
    }
    Wanted.wait(hold, [this] { return stopping_ || probed_; });
    if (unusable_) return;
    while (!stopping_) {
        // Once count files are ready or being made, the threads wait until the messages took them down
        // to the low mark, and then make files until count are there again.
        if (ready_.size() + making_ >= count_) {
            ++idle_;
            Wanted.wait(hold, [this] { return stopping_ || ready_.size() + making_ <= LowMark(); });
            --idle_;
            continue;
        }
        // A file is taken as a message is stored, and making one while the message is synced slows
        // the sync: the file is made once the message had the time to be stored (unless none is left).
        const auto settled = lastTake_ + kSettle;
        if (!ready_.empty() && std::chrono::steady_clock::now() < settled) {
            Wanted.wait_until(hold, settled, [this] { return stopping_; });
            continue;
        }
        ++making_;
        hold.unlock();
        durable::TDurableFile file;
        const bool made = file.CreateUnnamed(folder_);
        hold.lock();
        --making_;
        if (made) {
            ready_.push_back(std::move(file));
            continue;
        }
        // The folder may be gone for a while (it is made again when a message needs it): try again
        // after the next Take, not in a loop.
        const unsigned long takes = takes_;
        ++retrying_;
        Wanted.wait(hold, [&] { return stopping_ || takes_ != takes; });
        --retrying_;
    }
}
