#pragma once
// What the backend's own files share (the life cycle and callback dispatch in
// cupti_backend.cpp, the buffer walk in cupti_buffers.cpp): the process-wide
// lookup tables CUPTI's threads fill, the ids of ended sessions, and the count
// of callbacks and buffers in flight. Internal to the backend.

#include <cupti.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "backends/nvidia/callback_thread.h"
#include "core/ring/activity_record.h"
#include "core/ring/ring_buffer.h"

namespace mervo::cupti_internal {

struct NvtxMarker {
    std::string name;
    std::string domain;
    uint64_t startTs = 0;
};
struct SourceLocator {
    std::string file;
    uint32_t line = 0;
};

// The lookup tables CUPTI's threads fill. Leaked on purpose: an activity thread
// may still deliver a buffer while the process runs its static destructors.
struct ProcessTables {
    std::mutex nvtxMarkersMutex;
    std::unordered_map<uint32_t, NvtxMarker> nvtxMarkers;
    std::mutex activityNamesMutex;
    std::unordered_map<uint32_t, std::string> functionNames;
    std::unordered_map<uint32_t, SourceLocator> sourceLocators;
};

inline ProcessTables& Tables() {
    static ProcessTables* tables = new ProcessTables();
    return *tables;
}

// Which records belong to an ended session. CUPTI's correlation ids only grow
// in a process, so a session that ends knows the newest id it waited for or
// was delivered (the floor): a record at or below it is an ended session's,
// however many sessions or ids lie between. The one exception is a call that
// got its id before a session ended but reached its entry callback only in
// the next: such ids are reclaimed (a bounded set; past it such a record is
// taken for late). Leaked like the tables.
class EndedSessionIds {
public:
    static constexpr size_t kMaxReclaimed = 4096;

    // The session that ends waited for or was delivered ids up to `newest`.
    void raiseFloor(uint64_t newest) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (newest <= floor_.load(std::memory_order_relaxed)) return;
        reclaimed_.clear();  // ids of the session that just ended, like every other below the floor
        floor_.store(newest, std::memory_order_release);
    }
    bool contains(uint64_t id) {
        if (id == 0 || id > floor_.load(std::memory_order_acquire)) return false;
        return !reclaimedHeld_(id);
    }
    // An id a new call was given: CUPTI does not hand one out twice, so it is
    // no longer an ended session's.
    void forget(uint64_t id) {
        if (id == 0 || id > floor_.load(std::memory_order_acquire)) return;
        reclaimHeld_(id);
    }
    // A parent thread may have held the lock at the fork.
    void forgetLockAfterFork() {
        new (&mutex_) std::mutex();
        new (&reclaimed_) std::unordered_set<uint64_t>();  // the parent's are left behind
    }

private:
    [[gnu::noinline]] bool reclaimedHeld_(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return reclaimed_.count(id) != 0;
    }
    [[gnu::noinline]] void reclaimHeld_(uint64_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id <= floor_.load(std::memory_order_relaxed) && reclaimed_.size() < kMaxReclaimed) reclaimed_.insert(id);
    }

    std::mutex mutex_;
    std::unordered_set<uint64_t> reclaimed_;
    std::atomic<uint64_t> floor_{0};
};

// Inlined: every API entry asks it.
[[gnu::always_inline]] inline EndedSessionIds& EndedIds() {
    static EndedSessionIds* ids = new EndedSessionIds();
    return *ids;
}

// Callbacks and buffers running anywhere in the process. A backend going away
// waits for this to drain after it has made itself unreachable. Counted in
// slots of their own cache line, a slot of its own for each of the first
// threads and one shared by the rest: every launch enters and leaves several
// callbacks, and one shared counter would be written by all launching threads
// at once. Slots are never handed out twice, so a thread's own slot has one
// writer, which ends a call with a plain release store instead of a locked
// instruction. (The start of a call stays a locked one: it must be ordered
// before the callback reads the active backend.)
struct alignas(64) CallSlot {
    std::atomic<int64_t> calls{0};  // first: a thread's block points at it
    // The newest correlation id a call on the slot's threads was given. CUPTI
    // hands ids out in order at API entry, so a thread's own slot is only
    // ever stored a larger one.
    std::atomic<uint32_t> newestId{0};
};
constexpr size_t kOwnCallSlots = 64;
inline CallSlot g_callsInFlight[kOwnCallSlots + 1];  // the last one shared
inline std::atomic<uint32_t> g_nextCallSlot{0};

inline std::atomic<int64_t>* TakeCallSlot(bool* own) {
    const uint32_t n = g_nextCallSlot.load(std::memory_order_relaxed) < kOwnCallSlots
                           ? g_nextCallSlot.fetch_add(1, std::memory_order_relaxed)
                           : kOwnCallSlots;
    *own = n < kOwnCallSlots;
    return &g_callsInFlight[*own ? n : kOwnCallSlots].calls;
}

// Kept at API entry, on the line the call's count is on already.
inline void NoteHandedOut(const CallbackThread& mine, uint32_t id) {
    CallSlot& slot = *reinterpret_cast<CallSlot*>(mine.callsInFlight);
    if (mine.ownsCallSlot) [[likely]] {
        slot.newestId.store(id, std::memory_order_relaxed);
        return;
    }
    uint32_t seen = slot.newestId.load(std::memory_order_relaxed);
    while (id > seen && !slot.newestId.compare_exchange_weak(seen, id, std::memory_order_relaxed)) {
    }
}

// The newest id any call was given; exact once the calls in flight have drained.
inline uint32_t NewestHandedOut() {
    uint32_t newest = 0;
    for (const CallSlot& s : g_callsInFlight) newest = std::max(newest, s.newestId.load(std::memory_order_relaxed));
    return newest;
}

// This thread's counter and depth live in its callback block, which the
// callback then hands on to its handler.
struct InFlight {
    InFlight() : mine(tl_callbackThread) {
        if (mine.callsInFlight == nullptr) [[unlikely]]
            mine.callsInFlight = TakeCallSlot(&mine.ownsCallSlot);
        mine.callsInFlight->fetch_add(1);
        ++mine.depth;
    }
    ~InFlight() {
        --mine.depth;
        std::atomic<int64_t>& calls = *mine.callsInFlight;
        if (mine.ownsCallSlot) [[likely]]
            calls.store(calls.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        else
            calls.fetch_sub(1);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    CallbackThread& mine;
};

inline void Push(const ActivityRecord& rec) { (void)g_monitorBuffer.tryPush(rec); }

// Keeps the newest correlation id of a record that joins a call entry.
inline void NoteNewest(std::atomic<uint32_t>& newest, uint32_t corr) {
    const uint32_t seen = newest.load(std::memory_order_relaxed);
    if (seen == 0 || static_cast<int32_t>(corr - seen) > 0) newest.store(corr, std::memory_order_relaxed);
}

}  // namespace mervo::cupti_internal
