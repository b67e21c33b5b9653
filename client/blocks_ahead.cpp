// The thread that makes the next block while the caller uses the last.
#include "client/blocks_ahead.h"

#include <utility>

#include "client/helper_thread.h"

TBlocksAhead::TBlocksAhead(TProducer producer, std::size_t blockBytes) : producer_(std::move(producer)) {
    for (auto& area : Areas) area.reset(new char[blockBytes]);
    worker_ = StartHelperThread([this] { Run(); });
}

// Without a thread of its own, each block is made when it is asked for, in the caller's thread.
std::string_view TBlocksAhead::NextInline() {
    if (ended_) return {};
    taken_ = taken_ == 0 ? 1 : 0;
    const std::size_t length = producer_(Areas[taken_].get());
    ended_ = length == 0;
    return ended_ ? std::string_view() : std::string_view(Areas[taken_].get(), length);
}

TBlocksAhead::~TBlocksAhead() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::string_view TBlocksAhead::Next() {
    if (!worker_.joinable()) return NextInline();
    std::unique_lock<std::mutex> hold(lock_);
    if (taken_ >= 0) {
        Full[taken_] = false;  // the caller is done with it: the producer may fill it again
        taken_ = -1;
        changed_.notify_all();
    }
    changed_.wait(hold, [this] { return Full[nextArea_] || ended_; });
    if (!Full[nextArea_]) return {};
    taken_ = nextArea_;
    nextArea_ ^= 1;
    return {Areas[taken_].get(), Lengths[taken_]};
}

void TBlocksAhead::Run() {
    int area = 0;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [&] { return stopping_ || !Full[area]; });
        if (stopping_) return;
        hold.unlock();
        const std::size_t length = producer_(Areas[area].get());
        hold.lock();
        if (length == 0) {
            ended_ = true;
            changed_.notify_all();
            return;
        }
        Lengths[area] = length;
        Full[area] = true;
        changed_.notify_all();
        area ^= 1;
    }
}
