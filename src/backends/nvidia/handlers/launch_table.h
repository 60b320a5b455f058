#pragma once
// The calls seen at the API whose activity record has not come yet (kernel
// launches, copies and sets, synchronisations), and the graph launches whose
// node records may still come. Handlers use it only through its verbs: a
// launching thread begins an entry, ends its call, or drops it when the call
// failed; CUPTI's buffer thread completes a record from it; stop gives up what
// is left.
//
// CUPTI hands correlation ids out in increasing order, so an entry lives in a
// slot picked by its id's low bits, the id kept in the slot's key to check it.
// The launching thread claims its slot with one compare-and-swap and writes it
// with no lock; the buffer thread finds and frees it the same way. An id may
// use any of the eight slots whose keys share its key's cache line. The slots
// come in segments of 65,536: when all eight of a line hold live entries (a
// buffer thread that waits for a CPU while the program launches on), the same
// line of the next segment takes the entry, a segment being mapped (zero pages,
// touched as used) by the launch that first finds every line full. Past the
// last segment the table allows, the oldest entry of the id's lines is given
// up (counted): at the bound the table loses its oldest entries, never the
// newest, and an overload ends by itself as new launches take the old slots
// over. Consecutive ids fall in different key lines, so threads launching at
// once seldom write one line.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/util/prefetch.h"

namespace mervo {

struct ActivityRecord;

// What a call left at the API for its record. 128 bytes, one slot.
struct LaunchMeta {
    enum class Kind : uint8_t { Kernel = 0, Memory = 1, Sync = 2 };
    static constexpr size_t kInlineScope = 62;

    int64_t apiEnterNs = 0;
    int64_t apiExitNs = 0;  // 0 until the exit callback
    uint64_t stackId = 0;
    uint32_t nameId = 0;  // KernelNames(): the kernel or the API function; 0 when unnamed
    uint32_t scopeId = 0;  // ScopePrefixes(): a path longer than `scope`; 0 when it fits
    int32_t gridX = 0, gridY = 0, gridZ = 0;
    int32_t blockX = 0, blockY = 0, blockZ = 0;
    int32_t dynSharedBytes = 0;
    int16_t scopeDepth = 0;
    int8_t deviceId = -1;  // CUDA device current at the call; -1 when unknown
    Kind kind = Kind::Kernel;
    bool hasDims = false;
    bool apiFailed = false;  // nothing ran on the GPU
    // "outer|inner|" or "global|": the name completes the path. Cut at a
    // character boundary when longer.
    char scope[kInlineScope] = {};
};
static_assert(sizeof(LaunchMeta) == 128);

// A launch's geometry alone, as a driver call nested in a runtime call adds it.
struct LaunchGeometry {
    int32_t gridX = 0, gridY = 0, gridZ = 0;
    int32_t blockX = 0, blockY = 0, blockZ = 0;
    int32_t dynSharedBytes = 0;
    bool hasDims = false;
};

inline LaunchGeometry GeometryOf(const LaunchMeta& m) {
    return {m.gridX, m.gridY, m.gridZ, m.blockX, m.blockY, m.blockZ, m.dynSharedBytes, m.hasDims};
}
inline void SetGeometry(LaunchMeta& m, const LaunchGeometry& g) {
    m.gridX = g.gridX, m.gridY = g.gridY, m.gridZ = g.gridZ;
    m.blockX = g.blockX, m.blockY = g.blockY, m.blockZ = g.blockZ;
    m.dynSharedBytes = g.dynSharedBytes;
    m.hasDims = g.hasDims;
}

// Geometry of a kernel record from the launch's entry, when it has any.
void CopyLaunchGeometry(const LaunchMeta& m, ActivityRecord& rec);

// One graph launch whose node records may still come: each kernel, copy and
// set of the graph carries the launch's correlation id and takes its scope and
// external correlation from here.
struct GraphLaunchMeta {
    int64_t apiEnterNs = 0;
    int64_t apiExitNs = 0;
    char scopePrefix[256] = {};  // "outer|inner|" or "global|": the node's name follows
    int32_t scopeDepth = 0;
    uint64_t stackId = 0;
    bool hasExternal = false;
    uint8_t externalKind = 0;
    uint64_t externalId = 0;
    bool nodeSeen = false;  // a node record has joined it
    // Whether the graph has a node that gives a record: false for one of
    // host, empty or event nodes only, whose launch no record follows.
    bool expectsRecords = true;
};

enum class PendingTake {
    Found,    // the call's entry, now taken out
    Flushed,  // already written as a synthetic kernel at stop
    Unknown,  // neither (a call made before start, given up, or already joined)
};

class LaunchTable {
public:
    static constexpr unsigned kSlotBits = 16;
    static constexpr size_t kSegmentSlots = size_t{1} << kSlotBits;
    // The bound: 16 segments, 1,048,576 entries in flight, 136 MiB at most
    // (each slot 136 bytes); a quiet program uses the first segment only.
    static constexpr size_t kMaxSegments = 16;
    static constexpr size_t kSegmentBytes = kSegmentSlots * (sizeof(uint64_t) + 128);
    static constexpr size_t kMaxGraphLaunches = 8192;  // beyond, the oldest half is forgotten
    // A slot hint: the slot begin gave for an id, which the verbs check (the
    // entry may have moved on) before they look for the id.
    static constexpr uint32_t kNoSlot = UINT32_MAX;

    // `segments`: how many segments of slots the table may map, 1 to kMaxSegments.
    explicit LaunchTable(size_t segments = kMaxSegments);
    ~LaunchTable();
    LaunchTable(const LaunchTable&) = delete;
    LaunchTable& operator=(const LaunchTable&) = delete;

    // A new session (start): its entries are told from those of earlier ones.
    void startSession();
    // The current session, unique in the process (across tables too).
    uint64_t session() const { return session_.load(std::memory_order_relaxed); }
    // Whether corrId was handed out before this session's first entry began.
    bool beforeSession(uint32_t corrId) const;

    // Launching thread, at API entry: keeps `meta` for corrId's record. A
    // second begin of the same id replaces the entry unless only the earlier
    // one has geometry. False when the entry could not be kept (every slot it
    // may use being written at that moment); counted when `count`.
    // `slot`, when given, gets the entry's slot: a hint for the verbs below.
    bool begin(uint32_t corrId, const LaunchMeta& meta, bool count = true, uint32_t* slot = nullptr);
    // begin, with the entry written in its slot by fill(LaunchMeta&): it finds
    // every field zero (deviceId too) but the scope text, which it writes.
    // Called only when the entry is kept, with the slot held: keep it short.
    template <typename Fill>
    [[gnu::always_inline]] bool beginWith(uint32_t corrId, bool hasDims, bool count, uint32_t* slot, Fill&& fill) {
        // Most often the id's home slot is empty, in the one segment, and no
        // earlier entry of the id is live: claimed here, without the probe.
        size_t home = 0;
        uint64_t ready = 0;
        if (claimHome_(corrId, &home, &ready)) [[likely]] {
            if (slot != nullptr) *slot = static_cast<uint32_t>(home);
            LaunchMeta& m = metas_[home];
            std::memset(static_cast<void*>(&m), 0, kZeroedHead);
            try {
                fill(m);
            } catch (...) {
                givenUp_.fetch_add(1, std::memory_order_relaxed);
                keys_[home].store(kEmpty, std::memory_order_release);
                throw;
            }
            keys_[home].store(ready, std::memory_order_release);
            return true;
        }
        Claim c = claim_(corrId, hasDims, count);
        if (!c.kept) return false;
        if (slot != nullptr) *slot = static_cast<uint32_t>(c.slot);
        if (c.meta == nullptr) return true;  // an earlier entry with geometry stays
        try {
            fill(*c.meta);
        } catch (...) {
            abandon_(c);  // half written: the slot is emptied, the entry counted as given up
            throw;
        }
        publish_(c);
        return true;
    }
    // A driver call nested in runtime call `outer`: adds its geometry to the
    // outer entry when that has none. False when `outer` is not in flight
    // (no entry, or its call has returned).
    bool mergeNested(uint32_t outer, const LaunchMeta& dims);
    bool mergeNested(uint32_t outer, const LaunchGeometry& dims, uint32_t hint = kNoSlot);
    bool inFlight(uint32_t outer);
    // API exit: notes the return time, or drops the entry when the call failed.
    void markExit(uint32_t corrId, int64_t exitNs, bool failed, uint32_t hint = kNoSlot) {
        // Most often the hint's slot, in the first segment, holds the entry
        // ready: taken, written and given back here.
        if (hint < kSegmentSlots && !failed) [[likely]] {
            std::atomic<uint64_t>& key = keys_[hint];
            uint64_t k = key.load(std::memory_order_relaxed);
            if (CorrOf(k) == corrId && StateOf(k) == kReady) {
                const uint64_t busy = (k & ~uint64_t{7}) | kBusy;
                if (key.compare_exchange_strong(k, busy, std::memory_order_acquire, std::memory_order_relaxed)) {
                    metas_[hint].apiExitNs = exitNs;
                    (void)release_(key, busy, k);
                    return;
                }
            }
        }
        markExitFound_(corrId, exitNs, failed, hint);
    }
    // The call ran nothing (captured into a graph): no record will come.
    void drop(uint32_t corrId, uint32_t hint = kNoSlot);

    // Buffer thread: takes corrId's entry out, or its flushed mark. `out` is
    // written only when the entry is found, and then in whole.
    PendingTake take(uint32_t corrId, LaunchMeta* out);
    // take, reading the entry where it lies: `use(const LaunchMeta* entry)`
    // gets the entry with its slot held (keep it short), or null when there
    // is none; it is not called for a flushed mark.
    template <typename Use>
    PendingTake takeWith(uint32_t corrId, Use&& use) {
        const Held h = holdForTake_(corrId);
        if (h.take == PendingTake::Flushed) return h.take;
        const bool found = h.take == PendingTake::Found;
        struct Release {
            std::atomic<uint64_t>* key;
            // Both ways the slot ends empty: a taker that stopped waiting for it
            // has given its record up already.
            ~Release() {
                if (key != nullptr) key->store(kEmpty, std::memory_order_release);
            }
        } done{found ? &keyAt_(h.slot) : nullptr};
        use(found ? static_cast<const LaunchMeta*>(&metaAt_(h.slot)) : nullptr);
        return h.take;
    }
    // Whether an entry for corrId waits for its record.
    bool holds(uint32_t corrId);
    // A copy of corrId's entry, which stays; false when there is none.
    bool peek(uint32_t corrId, LaunchMeta* out);
    // Entries of records CUPTI reported dropped: every entry of this session
    // older than `fence` leaves the table (the records' loss is CUPTI's count).
    size_t forgetOlderThan(uint32_t fence);

    // Stop: takes every entry of the session out, in order of API entry, each
    // handed to `each` (with no slot held) as it is taken; `ordered`, first,
    // gets how many of them are kernels that did not fail. The kernels among
    // them stay as flushed marks until their record comes.
    void takeAllAtStopEach(const std::function<void(uint32_t, const LaunchMeta&)>& each,
                           const std::function<void(size_t)>& ordered = {});
    // The same, gathered (for tests and small tables).
    std::vector<std::pair<uint32_t, LaunchMeta>> takeAllAtStop();
    // True once for an id taken out at stop as a kernel.
    bool consumeFlushed(uint32_t corrId);

    // Live entries; exact when no thread is changing the table.
    size_t size() const;
    bool empty() const { return size() == 0; }
    // Entries given up at the bound, and begins that found no slot.
    uint64_t givenUp() const { return givenUp_.load(std::memory_order_relaxed); }
    void resetCounts() { givenUp_.store(0, std::memory_order_relaxed); }
    // Entries the table holds at most, and the segments mapped so far.
    size_t capacity() const { return maxSegments_ * kSegmentSlots; }
    size_t segmentsMapped() const { return segments_.load(std::memory_order_acquire); }

    // Graph launches: noted at the call, joined by every node record.
    void noteGraph(uint32_t corrId, const GraphLaunchMeta& meta);
    void graphExited(uint32_t corrId, bool failed, int64_t exitNs);
    // Fills the scope, stack, call times and external correlation of a node
    // record; false when the launch is not known.
    bool joinGraphNode(uint32_t corrId, ActivityRecord& rec);
    // A node record that takes nothing from the launch (an allocation's) came.
    void graphNodeCame(uint32_t corrId);
    // Instantiation: whether launches of `exec` are followed by a node record.
    // Unknown executable graphs (made before the session) are taken to be.
    void noteGraphExec(const void* exec, bool givesRecords);
    bool graphExecGivesRecords(const void* exec);
    // For the launch's own API record: keeps its external correlation for the
    // node records still to come. False when corrId is no graph launch.
    bool holdGraphExternal(uint32_t corrId);
    // Takes the entry out (the graph-level record, which stands for every node).
    bool takeGraph(uint32_t corrId, GraphLaunchMeta* meta);
    size_t graphCount() const { return graphCount_.load(std::memory_order_acquire); }
    // Stop: forgets every graph launch, adding its id to `outstanding`;
    // returns how many of them no node record had joined.
    uint64_t clearGraphs(std::vector<uint64_t>* outstanding);

private:
    enum State : uint64_t { kEmpty = 0, kReady = 1, kBusy = 2, kFlushed = 3, kAbandoned = 4 };
    static constexpr uint64_t kSessionMask = (uint64_t{1} << 29) - 1;

    uint64_t keyOf(uint32_t corrId, State s) const {
        return (uint64_t{corrId} << 32) | ((session_.load(std::memory_order_relaxed) & kSessionMask) << 3) | s;
    }
    static State StateOf(uint64_t key) { return static_cast<State>(key & 7); }
    static uint32_t CorrOf(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
    static size_t HomeOf(uint32_t corrId) {
        // The id's lowest three bits pick one of eight regions, the next bits the
        // line in it: ids one apart never share a key line.
        constexpr unsigned kLineBits = kSlotBits - 3;
        return (size_t{corrId & 7u} << kLineBits) | ((corrId >> 3) & ((size_t{1} << kLineBits) - 1));
    }
    static size_t Probe(size_t home, unsigned i) { return (home & ~size_t{7}) | ((home + i) & 7); }

    // Slots are numbered across segments: segment s holds s * kSegmentSlots on.
    static constexpr size_t kNone = SIZE_MAX;
    std::atomic<uint64_t>& keyAt_(size_t i) const {
        if (i < kSegmentSlots) [[likely]]
            return keys_[i];
        return KeysOf(segs_[i >> kSlotBits].load(std::memory_order_acquire))[i & (kSegmentSlots - 1)];
    }
    LaunchMeta& metaAt_(size_t i) const {
        if (i < kSegmentSlots) [[likely]]
            return metas_[i];
        return MetasOf(segs_[i >> kSlotBits].load(std::memory_order_acquire))[i & (kSegmentSlots - 1)];
    }
    static std::atomic<uint64_t>* KeysOf(void* seg) { return static_cast<std::atomic<uint64_t>*>(seg); }
    static LaunchMeta* MetasOf(void* seg) {
        return reinterpret_cast<LaunchMeta*>(static_cast<char*>(seg) + kSegmentSlots * sizeof(uint64_t));
    }
    unsigned mapped_() const { return segments_.load(std::memory_order_acquire); }
    // Maps segment n when `n` segments are all there is; false at the bound
    // (or when the system has no memory for it).
    bool grow_(unsigned n);

    // A slot held for an entry being written: `meta` is null when the entry
    // there stays as it is.
    struct Claim {
        bool kept = false;
        size_t slot = 0;
        LaunchMeta* meta = nullptr;
        uint64_t busy = 0, ready = 0;
        bool replaces = false;  // the id's own earlier entry
    };
    Claim claim_(uint32_t corrId, bool hasDims, bool count);
    // What claim_ clears of an entry: every field but the scope text, which
    // its writer ends with a NUL.
    static constexpr size_t kZeroedHead = offsetof(LaunchMeta, scope) + 1;
    // claim_'s common case, inline: with one segment mapped, no live entry of
    // corrId in its key line and its home slot empty, takes that slot (held
    // busy; `ready` is the key that publishes it). False for any other case,
    // with nothing changed.
    bool claimHome_(uint32_t corrId, size_t* home, uint64_t* ready) {
        if (mapped_() != 1) [[unlikely]]
            return false;
        const uint64_t first = sessionFirst_.load(std::memory_order_relaxed);
        if ((first >> 32) == 0 || static_cast<int32_t>(corrId - static_cast<uint32_t>(first)) < 0) [[unlikely]]
            return false;  // noteFirst_ has a say
        const size_t j = HomeOf(corrId);
        const std::atomic<uint64_t>* line = keys_ + (j & ~size_t{7});
        // An id has one live entry at most: any key of the line that names the
        // id sends the call to claim_, which looks at its state.
        // A key names the id when its high half, xored with the id, is zero.
        const uint64_t probe = uint64_t{corrId} << 32;
        uint64_t least = UINT64_MAX;
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i) least = std::min(least, line[i].load(std::memory_order_acquire) ^ probe);
        if (least <= UINT32_MAX) [[unlikely]]
            return false;
        uint64_t k = keys_[j].load(std::memory_order_relaxed);
        if (StateOf(k) != kEmpty) return false;
        const uint64_t r = keyOf(corrId, kReady);
        if (!keys_[j].compare_exchange_strong(k, (r & ~uint64_t{7}) | kBusy, std::memory_order_acquire,
                                              std::memory_order_relaxed))
            return false;
        *home = j;
        *ready = r;
        return true;
    }
    // The slot of corrId's live entry (ready or being written) in home's lines, or kNone.
    size_t liveIn_(size_t home, uint32_t corrId) const;
    // A slot take found its id in and holds, or what it found instead.
    struct Held {
        size_t slot = 0;
        PendingTake take = PendingTake::Unknown;
    };
    // How far past its own id a take asks for an entry ahead.
    static constexpr uint32_t kTakeAhead = 2;
    Held holdForTake_(uint32_t corrId) {
        // Records come in about id order: the entries of the next ids start their
        // trip from the launching threads' cores now. The nearer ones were asked
        // for by the takes before.
        const size_t next = HomeOf(corrId + kTakeAhead);
        PrefetchForWrite(&keys_[next]);
        PrefetchForRead(&metas_[next]);
        PrefetchForRead(reinterpret_cast<const char*>(&metas_[next]) + 64);
        // Most entries wait ready in their home slot, taken here at once.
        const size_t home = HomeOf(corrId);
        uint64_t k = keys_[home].load(std::memory_order_acquire);
        if (CorrOf(k) == corrId && StateOf(k) == kReady &&
            keys_[home].compare_exchange_strong(k, (k & ~uint64_t{7}) | kBusy, std::memory_order_acquire,
                                                std::memory_order_acquire))
            return {home, PendingTake::Found};
        return findForTake_(corrId);
    }
    // holdForTake_ for every other case: the whole probe, waits and marks.
    Held findForTake_(uint32_t corrId);
    void publish_(const Claim& c);
    // markExit for every other case: the whole look-up and the wait for a holder.
    void markExitFound_(uint32_t corrId, int64_t exitNs, bool failed, uint32_t hint);
    void abandon_(const Claim& c);

    // The slot index holding corrId (live or being written) in this session, or kNone.
    size_t find_(uint32_t corrId) const;
    // find_, trying slot `hint` first.
    size_t locate_(uint32_t corrId, uint32_t hint) const;
    // Owns slot i while its key is `busy`: waits a bounded time for whoever holds it.
    bool acquire_(size_t i, uint64_t ready, uint64_t busy) { return acquire_(keyAt_(i), ready, busy); }
    bool acquire_(std::atomic<uint64_t>& key, uint64_t ready, uint64_t busy);
    // acquire_'s wait for a holder, out of line: every take and exit passes
    // acquire_, and the wait would widen their frames.
    [[gnu::noinline]] bool acquireWaiting_(std::atomic<uint64_t>& key, uint64_t ready, uint64_t busy);
    // Gives a slot acquired with acquire_ back, or empties it when a taker
    // stopped waiting for it meanwhile (false then).
    bool release_(size_t i, uint64_t busy, uint64_t next) { return release_(keyAt_(i), busy, next); }
    bool release_(std::atomic<uint64_t>& key, uint64_t busy, uint64_t next) {
        uint64_t seen = busy;
        if (key.compare_exchange_strong(seen, next, std::memory_order_release, std::memory_order_relaxed))
            return true;
        key.store(kEmpty, std::memory_order_release);  // abandoned by a taker: its record went without
        return false;
    }
    void noteFirst_(uint32_t corrId);

    // Segments are anonymous mappings (zero pages, touched only as slots are
    // used): kSegmentSlots keys (zero = empty), then as many entries.
    std::atomic<uint64_t>* keys_ = nullptr;  // the first segment's, always there
    LaunchMeta* metas_ = nullptr;
    size_t maxSegments_ = 1;
    std::atomic<unsigned> segments_{1};  // mapped; no entry is written in one before it counts here
    std::atomic<void*> segs_[kMaxSegments] = {};
    std::atomic<uint64_t> session_{1};
    // The session's oldest id, in the low half; bit 32 once set.
    std::atomic<uint64_t> sessionFirst_{0};
    std::atomic<uint64_t> givenUp_{0};

    std::mutex graphMutex_;
    std::unordered_map<uint32_t, GraphLaunchMeta> graphs_;  // guarded by graphMutex_
    std::atomic<size_t> graphCount_{0};                     // its size, stored with each change
    std::unordered_map<const void*, bool> execRecords_;     // guarded by graphMutex_; cleared when full
    GraphLaunchMeta* graphLocked_(uint32_t corrId);         // with graphMutex_ held
};

}  // namespace mervo
