// The thread that makes the next block while the caller uses the last.
#include "client/blocks_ahead.h"

#include <utility>

#include "client/helper_thread.h"

TBlocksAhead::TBlocksAhead(TProducer producer, std::size_t blockBytes) : Producer(std::move(producer)) {
    for (auto& area : Areas) area.reset(new char[blockBytes]);
    Worker = StartHelperThread([this] { Run(); });
}

// Without a thread of its own, each block is made when it is asked for, in the caller's thread.
std::string_view TBlocksAhead::NextInline() {
    if (Ended) return {};
    Taken = Taken == 0 ? 1 : 0;
    const std::size_t length = Producer(Areas[Taken].get());
    Ended = length == 0;
    return Ended ? std::string_view() : std::string_view(Areas[Taken].get(), length);
}

TBlocksAhead::~TBlocksAhead() {
    {
        std::lock_guard<std::mutex> hold(Lock);
        Stopping = true;
    }
    Changed.notify_all();
    if (Worker.joinable()) Worker.join();
}

std::string_view TBlocksAhead::Next() {
    if (!Worker.joinable()) return NextInline();
    std::unique_lock<std::mutex> hold(Lock);
    if (Taken >= 0) {
        Full[Taken] = false;  // the caller is done with it: the producer may fill it again
        Taken = -1;
        Changed.notify_all();
    }
    Changed.wait(hold, [this] { return Full[NextArea] || Ended; });
    if (!Full[NextArea]) return {};
    Taken = NextArea;
    NextArea ^= 1;
    return {Areas[Taken].get(), Lengths[Taken]};
}

void TBlocksAhead::Run() {
    int area = 0;
    std::unique_lock<std::mutex> hold(Lock);
    for (;;) {
        Changed.wait(hold, [&] { return Stopping || !Full[area]; });
        if (Stopping) return;
        hold.unlock();
        const std::size_t length = Producer(Areas[area].get());
        hold.lock();
        if (length == 0) {
            Ended = true;
            Changed.notify_all();
            return;
        }
        Lengths[area] = length;
        Full[area] = true;
        Changed.notify_all();
        area ^= 1;
    }
}
