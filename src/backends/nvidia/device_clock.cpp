#include "backends/nvidia/device_clock.h"

#include <cupti.h>

#include <algorithm>

#include "core/util/time_utils.h"

namespace mervo {

namespace {

// Host time minus CUPTI time, in the unsigned arithmetic conversions use.
uint64_t Offset(const ClockPair& p) { return static_cast<uint64_t>(p.hostNs) - p.cuptiTs; }

}  // namespace

bool TakeClockPair(int tries, ClockPair* out) {
    bool have = false;
    for (int i = 0; i < tries; ++i) {
        const int64_t before = detail::GetTimestampNs();
        uint64_t ts = 0;
        if (cuptiGetTimestamp(&ts) != CUPTI_SUCCESS || ts == 0) break;
        const int64_t after = detail::GetTimestampNs();
        const int64_t window = after - before;
        if (window < 0) continue;  // the host clock went back between the reads
        if (!have || window < out->windowNs) *out = ClockPair{after, ts, window};
        have = true;
    }
    return have;
}

void DeviceClock::View::searchBase_(uint64_t ts, int64_t* hostNs, uint64_t* cuptiTs) const {
    if (count_ == 0) {
        *hostNs = 0;
        *cuptiTs = 0;
        return;
    }
    // The first pair still confirmed at or after ts.
    const Pair* end = pairs_ + count_;
    // Past the newest confirmation (a record without a time of its own among
    // them): the newest pair, with no search.
    const Pair* p = end[-1].confirmedTs < ts ? end
                                             : std::lower_bound(pairs_, end, ts, [](const Pair& a, uint64_t t) {
                                                   return a.confirmedTs < t;
                                               });
    if (p == end) {
        p = end - 1;
    } else if (p != pairs_ && ts < p->at.cuptiTs) {
        // Between the last confirmation of the older pair and the taking of this
        // one: the later host time of the two.
        const Pair* older = p - 1;
        if (static_cast<int64_t>(Offset(older->at) - Offset(p->at)) > 0) p = older;
    }
    *hostNs = p->at.hostNs;
    *cuptiTs = p->at.cuptiTs;
}

void DeviceClock::restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = 0;
    count_ = 0;
    checkLocked();
}

void DeviceClock::check(View* view) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkLocked();
    if (view == nullptr) return;
    view->count_ = count_;
    for (size_t i = 0; i < count_; ++i) view->pairs_[i] = pairs_[(first_ + i) % kPairs];
}

void DeviceClock::checkFrom(int64_t last, int64_t hostNs) {
    // One thread checks; the others go on with their calls.
    if (!lastCheckHostNs_.compare_exchange_strong(last, hostNs, std::memory_order_relaxed)) return;
    check();
}

void DeviceClock::checkLocked() {
    ClockPair now;
    if (count_ == 0) {
        if (TakeClockPair(kTries, &now)) pushLocked(now);
        return;
    }
    if (!TakeClockPair(1, &now)) return;
    lastCheckHostNs_.store(now.hostNs, std::memory_order_relaxed);
    Pair& newest = pairs_[(first_ + count_ - 1) % kPairs];
    // Where the newest pair puts this CUPTI time, against where the host saw it:
    // in [now.hostNs - now.windowNs, now.hostNs], plus the pair's own window.
    const auto predicted = static_cast<int64_t>(now.cuptiTs + Offset(newest.at));
    const int64_t apart = predicted < now.hostNs - now.windowNs ? now.hostNs - now.windowNs - predicted
                          : predicted > now.hostNs + newest.at.windowNs
                              ? predicted - now.hostNs - newest.at.windowNs
                              : 0;
    if (apart <= kApartNs) {
        newest.confirmedTs = std::max(newest.confirmedTs, now.cuptiTs);
        return;
    }
    ClockPair fresh;
    if (TakeClockPair(kTries, &fresh)) pushLocked(fresh);
}

void DeviceClock::pushLocked(const ClockPair& p) {
    if (count_ == kPairs) {  // the oldest goes: records that old are rare
        first_ = (first_ + 1) % kPairs;
        --count_;
    }
    pairs_[(first_ + count_) % kPairs] = Pair{p, p.cuptiTs};
    ++count_;
    lastCheckHostNs_.store(p.hostNs, std::memory_order_relaxed);
}

std::atomic<DeviceClock*> g_deviceClock{nullptr};

namespace {

// Inline: the load-time call below then touches no page of code elsewhere.
[[gnu::always_inline]] inline DeviceClock& MadeDeviceClock() {
    static DeviceClock* clock = [] {
        auto* made = new DeviceClock();
        g_deviceClock.store(made, std::memory_order_release);
        return made;
    }();
    return *clock;
}

// Made when the library loads: one first made on another thread just as a
// fork is taken would leave the child waiting on its guard for good.
[[maybe_unused]] const bool g_madeAtLoad = (MadeDeviceClock(), true);

}  // namespace

DeviceClock& TheDeviceClock() { return MadeDeviceClock(); }

}  // namespace mervo
