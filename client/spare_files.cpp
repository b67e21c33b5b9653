// The thread that keeps unnamed files ready for the messages of one Maildir.
#include "client/spare_files.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "client/helper_thread.h"

namespace {

// A name for the probe that no other process picks: the process id and a count.
std::string ProbeName(const std::string& folder) {
    static std::atomic<unsigned long> probes{0};
    return folder + "/.dvrecv-probe-" + std::to_string(platform::ProcessId()) + "-" +
           std::to_string(++probes);
}

}  // namespace

TSpareFiles::TSpareFiles(std::string folder, std::size_t count, std::size_t threads)
    : Folder(std::move(folder)), Count(count) {
    // The first thread probes; the others start making files once it found that they can be made.
    // A thread that cannot be made is done without: with none at all Take never gives a file and
    // each message makes its own.
    Workers.reserve(std::max<std::size_t>(threads, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        std::thread worker = StartHelperThread([this, i] { Run(i == 0); });
        if (!worker.joinable()) break;
        Workers.push_back(std::move(worker));
    }
    if (Workers.empty()) {
        std::lock_guard<std::mutex> hold(Lock);
        Unusable = true;
        Probed = true;
    }
}

TSpareFiles::~TSpareFiles() {
    {
        std::lock_guard<std::mutex> hold(Lock);
        Stopping = true;
    }
    Wanted.notify_all();
    for (std::thread& worker : Workers) worker.join();
}

// Every call wakes the threads: a file taken is to be made again, and a thread that could not make
// one tries again.
bool TSpareFiles::Take(platform::TDurableFile& file) {
    bool taken = false;
    {
        std::lock_guard<std::mutex> hold(Lock);
        ++Takes;
        LastTake = std::chrono::steady_clock::now();
        if (!Ready.empty()) {
            file = std::move(Ready.front());
            Ready.pop_front();
            taken = true;
        }
    }
    Wanted.notify_all();
    return taken;
}

bool TSpareFiles::Usable() const {
    std::lock_guard<std::mutex> hold(Lock);
    return !Unusable;
}

// One file made and named in the folder, the name removed again.
bool TSpareFiles::Probe() {
    platform::TDurableFile probe;
    if (!probe.CreateUnnamed(Folder) || !probe.Finish(false)) return false;
    const std::string name = ProbeName(Folder);
    if (!probe.LinkTo(name)) return false;
    platform::RemoveFileName(name);
    return true;
}

void TSpareFiles::Run(bool probes) {
    std::unique_lock<std::mutex> hold(Lock);
    if (probes) {
        hold.unlock();
        const bool usable = Probe();
        hold.lock();
        Unusable = !usable;
        Probed = true;
        Wanted.notify_all();
    }
    Wanted.wait(hold, [this] { return Stopping || Probed; });
    if (Unusable) return;
    while (!Stopping) {
        // Each thread makes one file at a time, as long as fewer than Count are ready or being made.
        if (Ready.size() + Making >= Count) {
            Wanted.wait(hold, [this] { return Stopping || Ready.size() + Making < Count; });
            continue;
        }
        // A file is taken as a message is stored, and making one while the message is synced slows
        // the sync: the file is made once the message had the time to be stored (unless none is left).
        const auto settled = LastTake + kSettle;
        if (!Ready.empty() && std::chrono::steady_clock::now() < settled) {
            Wanted.wait_until(hold, settled, [this] { return Stopping; });
            continue;
        }
        ++Making;
        hold.unlock();
        platform::TDurableFile file;
        const bool made = file.CreateUnnamed(Folder);
        hold.lock();
        --Making;
        if (made) {
            Ready.push_back(std::move(file));
            continue;
        }
        // The folder may be gone for a while (it is made again when a message needs it): try again
        // after the next Take, not in a loop.
        const unsigned long takes = Takes;
        Wanted.wait(hold, [&] { return Stopping || Takes != takes; });
    }
}
