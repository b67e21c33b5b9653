// The pace of a wait that spins before it sleeps, for a waiter that looks for something a partner on
// the same machine sends back (a DDE answer, a socket that becomes ready): what earlier waits learnt
// of how long it takes and of what a look costs, and the spin that uses it. The spin waits in the
// processor, with a pause instruction and readings of the clock (no system call), for a share of the
// expected time, then looks, and after that looks only now and then; it learns from what its looks
// saw. A spin that missed, or that lost its processor to a busy machine, makes the next waits of the
// same pace sleep at once for a while (TSpinPace).
//
// Header only, so that winsock.dll, which links no part of the platform, shares it. Nothing here is
// global: each waiter keeps its paces (per item of a conversation, per kind of blocking call).
// Pumping: PacedSpin pumps only as far as the caller's look does.
#pragma once

#include <algorithm>
#include <chrono>

namespace platform {

// Whether a wait may spin before it sleeps, learnt from the last spins. A spin that saw its answer
// lets the next one spin too. One that did not (the partner took longer than the spin) or that lost
// its processor meanwhile (the machine is busy: a task that spins while others wait for a processor
// only delays its partner, and the scheduler then favours it less on its wake-ups) makes the next
// 2, 4, ... 64 waits sleep at once, and the first spin after them tries again.
class TSpinPace {
  public:
    // A pause between two looks this long means the task lost its processor.
    static constexpr std::chrono::microseconds kLostProcessor{50};

    // True when this wait may spin; false while it sits out the waits after a miss.
    bool Admit() {
        if (skip_ == 0) return true;
        --skip_;
        return false;
    }
    void Answered() { misses_ = 0; }
    void Missed() {
        if (misses_ < kMaxBackOff) ++misses_;
        skip_ = 1u << misses_;
    }

  private:
    static constexpr unsigned kMaxBackOff = 6;
    unsigned misses_ = 0;
    unsigned skip_ = 0;
};

// What the waits for one kind of answer learnt. answerTime is the time from the wait's start to the
// answer (0: none seen yet), lookCost a running mean of the time a look that found nothing took;
// pace makes the waits sleep at once for a while after one whose spin missed the answer.
struct TAnswerPace {
    std::chrono::nanoseconds answerTime{0};
    std::chrono::nanoseconds lookCost{0};
    TSpinPace pace;
};

// How long a spin may last: twice the answers' time, but no less than shortest and no more than
// longest.
struct TSpinWindow {
    std::chrono::nanoseconds shortest;
    std::chrono::nanoseconds longest;
};

// What one look saw: nothing, the awaited answer, or something else the waiter must see to at once
// (which ends the spin and teaches nothing).
enum class TLookResult { kNothing, kAnswer, kOther };

// A hint to the processor that this thread only waits, so that it leaves more of a shared core to
// its sibling.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

namespace paced_spin {

// A look that finds nothing costs a system call, one that comes late costs the wait; how the spin
// weighs the two follows from what a look costs (Dearness: 0 for a look of kCheapLook or less, 1 for
// one of kDearLook or more, as where system calls are slowed: a traced process, a crowded virtual
// machine). Cheap looks come early and often: the first after kCheapFirstShare of the answers' time,
// then with gaps of kCheapGapLooks looks' time (the spin looks for at most a third of its time); an
// answer seen at the first look takes 1/kCheapEarlier off the time (it may have come much earlier),
// one seen later is learnt with a weight of kCheapWeight. Dear looks come late and seldom: the first
// at the answers' time, later ones with gaps of 1/kLookGapShare of the time spun but no shorter than
// a look; an answer seen at the first look takes only 1/kDearEarlier off, one seen later moves the
// time halfway to it.
inline constexpr std::chrono::nanoseconds kCheapLook{2000};
inline constexpr std::chrono::nanoseconds kDearLook{10000};
inline constexpr double kCheapFirstShare = 0.6;
inline constexpr double kCheapGapLooks = 2;
inline constexpr double kCheapEarlier = 4;
inline constexpr double kDearEarlier = 32;
inline constexpr double kCheapWeight = 8;
inline constexpr double kDearWeight = 2;
inline constexpr std::chrono::nanoseconds kLeastLookGap{1000};
inline constexpr int kLookGapShare = 8;
inline constexpr int kAnswerWeight = 8;  // for answers seen only after the spin
inline constexpr int kLookCostWeight = 8;

inline double Dearness(const TAnswerPace& learnt) {
    const double over = static_cast<double>((learnt.lookCost - kCheapLook).count()) /
                        static_cast<double>((kDearLook - kCheapLook).count());
    return std::clamp(over, 0.0, 1.0);
}

inline std::chrono::nanoseconds Scaled(std::chrono::nanoseconds time, double factor) {
    return std::chrono::nanoseconds(
        static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(time.count()) * factor));
}

// Between cheap (dear 0) and dear (dear 1).
inline double Between(double cheap, double dearValue, double dear) {
    return cheap + (dearValue - cheap) * dear;
}

}  // namespace paced_spin

// The spin of one wait that started at start (when the request went out, or the wait began): look()
// is called at the pace learnt, and the result of its last call is returned (kNothing when the pace
// sits out this wait). It learns the answers' time and the cost of a look; a spin that missed its
// answer or lost its processor (a pause of more than TSpinPace::kLostProcessor between two readings
// of the clock while it waited in the processor) makes the next waits of learnt sleep at once for a
// while. One that lost its processor looks once more before it gives up: the answer may have come
// meanwhile (it is returned, but teaches nothing, as its time includes the time without a
// processor). The caller leaves the spin out on a machine with one processor.
template <typename Look>
TLookResult PacedSpin(TAnswerPace& learnt, std::chrono::steady_clock::time_point start, TSpinWindow window,
                      Look look) {
    using namespace paced_spin;
    if (!learnt.pace.Admit()) return TLookResult::kNothing;
    using Clock = std::chrono::steady_clock;
    using std::chrono::nanoseconds;
    const double dear = Dearness(learnt);
    const Clock::time_point until =
        start + std::clamp<nanoseconds>(learnt.answerTime * 2, window.shortest, window.longest);
    Clock::time_point next = start + Scaled(learnt.answerTime, Between(kCheapFirstShare, 1, dear));
    Clock::time_point now = Clock::now();
    Clock::time_point last = now;
    bool first = true;
    bool lost = false;
    TLookResult seen = TLookResult::kNothing;
    for (;;) {
        if (now >= next) {
            const Clock::time_point lookedAt = now;
            seen = look();
            now = Clock::now();
            if (seen == TLookResult::kAnswer) {
                const nanoseconds took = lookedAt - start;
                if (lost) break;  // the time includes the time without a processor
                if (learnt.answerTime.count() == 0)
                    learnt.answerTime = took;
                else if (first)
                    learnt.answerTime -=
                        Scaled(learnt.answerTime, 1 / Between(kCheapEarlier, kDearEarlier, dear));
                else
                    learnt.answerTime +=
                        Scaled(took - learnt.answerTime, 1 / Between(kCheapWeight, kDearWeight, dear));
                learnt.pace.Answered();
                return seen;
            }
            if (seen == TLookResult::kOther) {
                if (lost) break;
                return seen;
            }
            // A look that found nothing tells what a look costs (one that found the answer also ran
            // its handling).
            learnt.lookCost += (nanoseconds(now - lookedAt) - learnt.lookCost) / kLookCostWeight;
            first = false;
            if (lost || now >= until) break;
            const nanoseconds cheapGap = Scaled(learnt.lookCost, kCheapGapLooks);
            const nanoseconds dearGap = std::max(learnt.lookCost, nanoseconds((now - start) / kLookGapShare));
            next = std::min(now + std::max(kLeastLookGap, Scaled(cheapGap, 1 - dear) + Scaled(dearGap, dear)),
                            until);
        } else {
            CpuRelax();
            now = Clock::now();
            if (now - last > TSpinPace::kLostProcessor) {
                lost = true;
                next = now;
            }
        }
        last = now;
    }
    learnt.pace.Missed();
    return seen;
}

// An answer that came after the spin, within took of the wait's start: one within the longest spin
// teaches the next spins.
inline void LearnLateAnswer(TAnswerPace& learnt, std::chrono::nanoseconds took, TSpinWindow window) {
    if (took < window.longest) learnt.answerTime += (took - learnt.answerTime) / paced_spin::kAnswerWeight;
}

}  // namespace platform
