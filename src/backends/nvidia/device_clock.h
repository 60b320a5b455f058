#pragma once
// CUPTI's timestamps on the host's clock. CUPTI keeps a clock of its own, so a
// device time becomes a host time through a pair of readings of both clocks.
// A pair is taken as host, CUPTI, host and the tightest of several tries is
// kept; its host side is the second host read, so a converted time is never
// earlier than the moment it names, and late by at most the pair's window.
//
// The host clock is the wall clock and may be stepped (NTP, an operator). The
// pair is taken again when a session starts and whenever a check finds the two
// clocks apart by more than kApartNs. Checks run when a buffer arrives and on
// an API entry once kCheckEveryNs of host time has passed since the last one
// (at once when the host clock went backwards), so a step is followed by the
// records of the first API call after it. Older pairs are kept, each with the
// last CUPTI time it was confirmed at: a record takes the pair that held at its
// own time. Between the last confirmation of one pair and the taking of the
// next, the step's moment is unknown; such a record takes the later of the two
// host times, so no device time lands before the call that caused it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace mervo {

// One reading of both clocks: CUPTI time cuptiTs was read at host time hostNs
// or at most windowNs before it.
struct ClockPair {
    int64_t hostNs = 0;
    uint64_t cuptiTs = 0;
    int64_t windowNs = 0;
};

// The tightest of `tries` readings; false when CUPTI gives no timestamp.
bool TakeClockPair(int tries, ClockPair* out);

class DeviceClock {
public:
    static constexpr size_t kPairs = 64;
    static constexpr int kTries = 8;
    static constexpr int64_t kApartNs = 2000;
    static constexpr int64_t kCheckEveryNs = 100'000'000;

    struct Pair {
        ClockPair at;
        uint64_t confirmedTs = 0;  // last CUPTI time this pair was found to hold
    };

    // The pairs as one buffer's records see them, oldest first.
    class View {
    public:
        // The base for a record whose CUPTI time is ts: (0, 0) while CUPTI has
        // given no timestamp, which leaves CUPTI's times unchanged.
        // One pair, or a time past the newest confirmation (every record
        // without a time of its own): the newest pair, here, with no search.
        void baseFor(uint64_t ts, int64_t* hostNs, uint64_t* cuptiTs) const {
            if (count_ == 1 || (count_ != 0 && pairs_[count_ - 1].confirmedTs < ts)) [[likely]] {
                *hostNs = pairs_[count_ - 1].at.hostNs;
                *cuptiTs = pairs_[count_ - 1].at.cuptiTs;
                return;
            }
            searchBase_(ts, hostNs, cuptiTs);
        }

    private:
        friend class DeviceClock;
        void searchBase_(uint64_t ts, int64_t* hostNs, uint64_t* cuptiTs) const;
        Pair pairs_[kPairs];
        size_t count_ = 0;
    };

    // A session starts: the pairs of earlier ones are dropped.
    void restart();
    // Confirms the newest pair or takes a new one; fills `view` when given.
    void check(View* view = nullptr);
    // Called with the host time an API entry just read.
    void noteHostTime(int64_t hostNs) {
        const int64_t last = lastCheckHostNs_.load(std::memory_order_relaxed);
        if (hostNs - last < kCheckEveryNs && hostNs >= last) return;
        checkFrom(last, hostNs);
    }

private:
    void checkFrom(int64_t last, int64_t hostNs);
    void checkLocked();
    void pushLocked(const ClockPair& p);

    std::mutex mutex_;
    Pair pairs_[kPairs];
    size_t first_ = 0;  // oldest pair's slot
    size_t count_ = 0;
    std::atomic<int64_t> lastCheckHostNs_{0};
};

// The process's one clock (CUPTI's clock is process-wide). Never destroyed: a
// buffer may arrive while the process runs its static destructors.
DeviceClock& TheDeviceClock();

// TheDeviceClock() once made (it is at load), for a look with no call.
extern std::atomic<DeviceClock*> g_deviceClock;

// For API entries: follows steps of the host clock between buffers.
inline void FollowHostClock(int64_t hostNs) {
    DeviceClock* clock = g_deviceClock.load(std::memory_order_acquire);
    (clock != nullptr ? *clock : TheDeviceClock()).noteHostTime(hostNs);
}

}  // namespace mervo
