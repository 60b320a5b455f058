/*
 * Keeps one entry (LaunchMeta) per correlation id from the API call that made it until a record
 * takes it, in slots shared by threads without a lock. Each segment is an anonymous mapping
 * holding an array of 64-bit keys followed by the entries. A key packs the id, a session and a
 * 3-bit state. claim_ turns a slot busy, the caller fills the entry, and publish_ makes it ready.
 * Exits, nested calls, drops, peeks and takes each hold a slot by swapping its key from ready to
 * busy and hand it back with release_. At stop, takeAllAtStopEach hands out what is left in
 * entry-time order, leaving a flushed mark for each kernel so a late record still finds it. Graph
 * launches live apart, in maps under graphMutex_, with an atomic count that lets callers skip the
 * lock while there are none.
 */
#include "backends/nvidia/handlers/launch_table.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "backends/nvidia/handlers/external_correlation.h"
#include "core/ring/activity_record.h"
#include "core/ring/name_table.h"
#include "core/util/prefetch.h"

namespace mervo {

namespace {

// Wrap-aware: ids are 32-bit and count on across the process's life.
bool Older(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// A spin hint on x86; on other targets each spin is just another compare-exchange.
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A slot is held busy for a copy of one entry, or for the ring record written
// from it; only a thread losing its CPU meanwhile makes a waiter wait longer.
// Past this bound it stops.
constexpr int kSpinsBeforeYield = 2048;
// With kSpinsBeforeYield, the waiter gives up after 4048 tries in all: 2048 pauses, then 2000
// yields.
constexpr int kYields = 2000;

}  // namespace

// Copies geometry only from an entry that noted some; otherwise has_details and the grid and block
// fields stay as the record already had them.
void CopyLaunchGeometry(const LaunchMeta& m, ActivityRecord& rec) {
    if (!m.hasDims) return;
    rec.has_details = true;
    rec.grid_x = m.gridX;
    rec.grid_y = m.gridY;
    rec.grid_z = m.gridZ;
    rec.block_x = m.blockX;
    rec.block_y = m.blockY;
    rec.block_z = m.blockZ;
}

namespace {

static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));
// A segment is kSegmentSlots keys followed by as many entries, with no padding; KeysOf and MetasOf
// rely on that layout.
static_assert(LaunchTable::kSegmentBytes == LaunchTable::kSegmentSlots * (sizeof(uint64_t) + sizeof(LaunchMeta)));

// Zero pages, touched only as slots are used, on a page boundary: eight keys
// share one cache line, and an entry spans two.
void* MapSegment() {
    // Anonymous pages read as zero, so every key in a fresh segment starts out in the state whose
    // value is 0. The callers below treat that state as kEmpty.
    void* p = mmap(nullptr, LaunchTable::kSegmentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

// The segment bound is clamped to between 1 and kMaxSegments. The first segment is mapped here and
// keys_ and metas_ point into it, so the hot paths reach segment 0 without loading segs_. Failing
// to map it throws std::bad_alloc.
LaunchTable::LaunchTable(size_t segments) : maxSegments_(std::clamp<size_t>(segments, 1, kMaxSegments)) {
    void* first = MapSegment();
    if (first == nullptr) throw std::bad_alloc();
    segs_[0].store(first, std::memory_order_relaxed);
    keys_ = KeysOf(first);
    metas_ = MetasOf(first);
}

// Unmaps every segment that was mapped, including segments mapped by other threads through grow_.
LaunchTable::~LaunchTable() {
    for (auto& seg : segs_)
        if (void* p = seg.load(std::memory_order_relaxed)) munmap(p, kSegmentBytes);
}

// n is the segment count the caller saw. Two threads may race to map segment n: the loser unmaps
// its own mapping. The count then moves from n to n+1 only, so a late caller cannot skip a
// segment. The call returns true whenever segment n exists, whoever mapped it, and false once n
// reaches the bound or mmap fails.
bool LaunchTable::grow_(unsigned n) {
    if (n >= maxSegments_) return false;
    void* seg = segs_[n].load(std::memory_order_acquire);
    if (seg == nullptr) {
        void* mine = MapSegment();
        if (mine == nullptr) return false;
        if (!segs_[n].compare_exchange_strong(seg, mine, std::memory_order_acq_rel, std::memory_order_acquire))
            munmap(mine, kSegmentBytes);  // another launch mapped it first
    }
    // Whoever maps it, or finds it mapped but not yet counted, counts it.
    unsigned seen = n;
    segments_.compare_exchange_strong(seen, n + 1, std::memory_order_acq_rel, std::memory_order_acquire);
    return true;
}

namespace {
// Shared by every table, so no two tables or sessions get the same number. It starts at 1, so the
// first session is 2.
std::atomic<uint64_t> g_lastSession{1};  // sessions of every table in the process
}  // namespace

// Resetting sessionFirst_ lets the next claim note its id as the session's first.
void LaunchTable::startSession() {
    session_.store(g_lastSession.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    sessionFirst_.store(0, std::memory_order_relaxed);
}

// Bit 32 of sessionFirst_ says whether an id has been noted; the low 32 bits hold the id. Example:
// with 1000 noted, a claim for 990 lowers it, because 990 is older and 1000 - 990 = 10 is below
// kSlack. A claim for 1005 leaves it as it is.
void LaunchTable::noteFirst_(uint32_t corrId) {
    // Lowered only by a thread that entered just before the first one noted
    // (a few ids back), never again once the ids have wrapped far ahead.
    constexpr uint32_t kSlack = 1u << 16;
    uint64_t seen = sessionFirst_.load(std::memory_order_relaxed);
    const uint64_t mine = (uint64_t{1} << 32) | corrId;
    while ((seen >> 32) == 0 ||
           (Older(corrId, static_cast<uint32_t>(seen)) && static_cast<uint32_t>(seen) - corrId < kSlack)) {
        if (sessionFirst_.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) return;
    }
}

// False until a first id is noted. After that, true for an id older than it under Older's
// wrap-aware order. For example, 0xFFFFFFF0 is older than 0x10, because 0xFFFFFFF0 - 0x10 is
// negative as int32.
bool LaunchTable::beforeSession(uint32_t corrId) const {
    const uint64_t first = sessionFirst_.load(std::memory_order_relaxed);
    return (first >> 32) != 0 && Older(corrId, static_cast<uint32_t>(first));
}

size_t LaunchTable::find_(uint32_t corrId) const { return liveIn_(HomeOf(corrId), corrId); }

[[gnu::always_inline]] inline size_t LaunchTable::locate_(uint32_t corrId, uint32_t hint) const {
    // A hint in segment 0 is always mapped. Any other hint must lie within the mapped segments,
    // and kNoSlot never qualifies. The hinted key must still carry this id and be live, or the
    // full search runs.
    if (hint < kSegmentSlots || (hint != kNoSlot && hint < size_t{mapped_()} * kSegmentSlots)) {
        const uint64_t k = keyAt_(hint).load(std::memory_order_acquire);
        const State s = StateOf(k);
        if (CorrOf(k) == corrId && (s == kReady || s == kBusy)) return hint;
    }
    return find_(corrId);
}

// Fails at once when the key is neither ready nor busy for this exact id and session. Only a slot
// busy for the same key is waited on.
bool LaunchTable::acquire_(std::atomic<uint64_t>& key, uint64_t ready, uint64_t busy) {
    uint64_t seen = ready;
    if (key.compare_exchange_strong(seen, busy, std::memory_order_acquire, std::memory_order_acquire)) return true;
    if (seen != busy) return false;  // gone, or another id's now
    return acquireWaiting_(key, ready, busy);
}

// Gives up while the holder still keeps the slot busy. Callers then go on as if the entry were not
// there, or mark it abandoned as in findForTake_.
bool LaunchTable::acquireWaiting_(std::atomic<uint64_t>& key, uint64_t ready, uint64_t busy) {
    for (int n = 0; n < kSpinsBeforeYield + kYields; ++n) {
        if (n < kSpinsBeforeYield)
            Pause();
        else
            sched_yield();
        uint64_t seen = ready;
        if (key.compare_exchange_strong(seen, busy, std::memory_order_acquire, std::memory_order_acquire))
            return true;
        if (seen != busy) return false;  // gone, or another id's now
    }
    return false;
}

bool LaunchTable::begin(uint32_t corrId, const LaunchMeta& meta, bool count, uint32_t* slot) {
    return beginWith(corrId, meta.hasDims, count, slot, [&](LaunchMeta& m) { m = meta; });
}

// Searches home's eight-slot line, first in segment 0 and then at the same offsets in each later
// segment. Entries that are ready and entries held busy both count as live.
size_t LaunchTable::liveIn_(size_t home, uint32_t corrId) const {
    // An id has one live entry at most, so each line is read in its own order:
    // no slot index to work out from home for each key.
    const size_t first = home & ~size_t{7};
    const std::atomic<uint64_t>* line = keys_ + first;  // kept in a register across the loads
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) {
        const uint64_t k = line[i].load(std::memory_order_acquire);
        if (CorrOf(k) == corrId && (StateOf(k) == kReady || StateOf(k) == kBusy)) return first + i;
    }
    const unsigned n = mapped_();
    for (unsigned s = 1; s < n; ++s) [[unlikely]] {
        line = KeysOf(segs_[s].load(std::memory_order_acquire)) + first;
        for (size_t i = 0; i < 8; ++i) {
            const uint64_t k = line[i].load(std::memory_order_acquire);
            if (CorrOf(k) == corrId && (StateOf(k) == kReady || StateOf(k) == kBusy))
                return size_t{s} * kSegmentSlots + first + i;
        }
    }
    return kNone;
}

// Up to four attempts. It reuses this id's live entry if one exists. Otherwise it takes the first
// empty probe slot in the first segment that has one, then the first flushed mark, then a new
// segment. With all of those gone, it evicts the oldest ready entry and counts it as given up. A
// failed compare-exchange on the target just starts another attempt.
LaunchTable::Claim LaunchTable::claim_(uint32_t corrId, bool hasDims, bool count) {
    noteFirst_(corrId);
    const size_t home = HomeOf(corrId);
    const uint64_t ready = keyOf(corrId, kReady);
    // The same key with its state bits set to busy, written while the new entry is filled.
    const uint64_t busy = (ready & ~uint64_t{7}) | kBusy;
    Claim c;
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t target = kNone, oldest = kNone;
        uint64_t targetKey = 0, oldestKey = 0;
        const size_t same = liveIn_(home, corrId);
        const unsigned n = mapped_();
        if (same == kNone) {
            // The first empty slot from home on (most often home itself), in
            // the first segment that has one, else the first flushed mark.
            size_t flushed = kNone;
            uint64_t flushedKey = 0;
            for (size_t i = 0; i < 8; ++i) {
                const size_t j = Probe(home, i);
                const uint64_t k = keys_[j].load(std::memory_order_acquire);
                if (StateOf(k) == kEmpty) {
                    target = j, targetKey = k;
                    break;
                }
                if (StateOf(k) == kFlushed && flushed == kNone) flushed = j, flushedKey = k;
            }
            for (unsigned seg = 1; seg < n && target == kNone; ++seg) [[unlikely]] {
                const size_t base = size_t{seg} * kSegmentSlots;
                for (size_t i = 0; i < 8; ++i) {
                    const size_t j = base + Probe(home, i);
                    const uint64_t k = keyAt_(j).load(std::memory_order_acquire);
                    if (StateOf(k) == kEmpty) {
                        target = j, targetKey = k;
                        break;
                    }
                    if (StateOf(k) == kFlushed && flushed == kNone) flushed = j, flushedKey = k;
                }
            }
            if (target == kNone) target = flushed, targetKey = flushedKey;
            // Every line full: the next segment takes it, while the bound allows.
            if (target == kNone && grow_(n)) continue;
        }
        if (same == kNone && target == kNone) {  // all of them live: the oldest is given up
            for (unsigned seg = 0; seg < n; ++seg) {
                const size_t base = size_t{seg} * kSegmentSlots;
                for (size_t i = 0; i < 8; ++i) {
                    const size_t j = base + Probe(home, i);
                    const uint64_t k = keyAt_(j).load(std::memory_order_acquire);
                    if (StateOf(k) == kReady && (oldest == kNone || Older(CorrOf(k), CorrOf(oldestKey))))
                        oldest = j, oldestKey = k;
                }
            }
        }
        if (same != kNone) {
            const uint64_t k = keyAt_(same).load(std::memory_order_relaxed);
            // The ready and busy keys are rebuilt from the slot's own key, so the session it was
            // stored under is kept.
            const uint64_t r = (k & ~uint64_t{7}) | kReady, b = (k & ~uint64_t{7}) | kBusy;
            if (!acquire_(same, r, b)) continue;
            c.kept = true;
            c.slot = same;
            c.busy = b;
            c.ready = r;
            c.replaces = true;
            // The slot is already released and the claim comes back before the zeroing below, so
            // the caller must not write through it.
            if (metaAt_(same).hasDims && !hasDims) {  // only the earlier one has geometry: it stays
                release_(same, b, r);
                return c;
            }
            c.meta = &metaAt_(same);
            break;
        }
        const bool evicts = target == kNone && oldest != kNone;
        if (evicts) target = oldest, targetKey = oldestKey;
        // Every candidate was busy when read, so nothing could be taken this attempt.
        if (target == kNone) continue;  // all of them being written right now
        if (!keyAt_(target).compare_exchange_strong(targetKey, busy, std::memory_order_acquire,
                                                    std::memory_order_relaxed))
            continue;
        if (evicts) givenUp_.fetch_add(1, std::memory_order_relaxed);
        c.kept = true;
        c.slot = target;
        c.busy = busy;
        c.ready = ready;
        c.meta = &metaAt_(target);
        break;
    }
    if (!c.kept) {
        // count decides whether a claim that found no slot in four attempts adds to givenUp_.
        if (count) givenUp_.fetch_add(1, std::memory_order_relaxed);
        return c;
    }
    static_assert(kZeroedHead <= sizeof(LaunchMeta));
    // Only the first kZeroedHead bytes are cleared; the caller is expected to write the rest.
    std::memset(static_cast<void*>(c.meta), 0, kZeroedHead);
    return c;
}

// Counts the entry as given up. A reused slot goes through release_, which can find the key
// changed. A new slot's key is simply stored as empty.
void LaunchTable::abandon_(const Claim& c) {
    givenUp_.fetch_add(1, std::memory_order_relaxed);
    if (c.replaces)
        release_(c.slot, c.busy, kEmpty);
    else
        keyAt_(c.slot).store(kEmpty, std::memory_order_release);
}

// A slot the claim newly took becomes ready with a plain release store. A reused slot goes through
// release_ instead.
void LaunchTable::publish_(const Claim& c) {
    std::atomic<uint64_t>& key = keyAt_(c.slot);
    if (c.replaces)
        release_(key, c.busy, c.ready);
    else
        key.store(c.ready, std::memory_order_release);
}

bool LaunchTable::mergeNested(uint32_t outer, const LaunchMeta& dims) { return mergeNested(outer, GeometryOf(dims)); }

// Adds geometry only to an entry that has none and whose call has not exited, since apiExitNs is
// still 0. The result tells whether the outer call is still open, so a nested driver call knows it
// belongs to it.
bool LaunchTable::mergeNested(uint32_t outer, const LaunchGeometry& dims, uint32_t hint) {
    const size_t j = locate_(outer, hint);
    if (j == kNone) return false;
    std::atomic<uint64_t>& key = keyAt_(j);
    const uint64_t k = key.load(std::memory_order_relaxed);
    const uint64_t r = (k & ~uint64_t{7}) | kReady, b = (k & ~uint64_t{7}) | kBusy;
    if (CorrOf(k) != outer || !acquire_(key, r, b)) return false;
    LaunchMeta& m = metaAt_(j);
    // Still inside that call (not exited): a missed exit cannot misdirect.
    const bool open = m.apiExitNs == 0;
    if (open && !m.hasDims && dims.hasDims) SetGeometry(m, dims);
    release_(key, b, r);
    return open;
}

// Empty geometry changes nothing, so this only asks whether the outer call is still open.
bool LaunchTable::inFlight(uint32_t outer) { return mergeNested(outer, LaunchGeometry{}); }

void LaunchTable::markExitFound_(uint32_t corrId, int64_t exitNs, bool failed, uint32_t hint) {
    const size_t j = locate_(corrId, hint);
    if (j == kNone) return;
    std::atomic<uint64_t>& key = keyAt_(j);
    const uint64_t k = key.load(std::memory_order_relaxed);
    const uint64_t r = (k & ~uint64_t{7}) | kReady, b = (k & ~uint64_t{7}) | kBusy;
    if (CorrOf(k) != corrId || !acquire_(key, r, b)) return;
    // A failed call's entry is emptied, not kept waiting for a record that will not come.
    if (failed) {
        release_(key, b, kEmpty);  // nothing was launched: no record will come for it
        return;
    }
    metaAt_(j).apiExitNs = exitNs;
    release_(key, b, r);
}

// Empties this id's entry if it can be held. An entry busy past the wait is left in place.
void LaunchTable::drop(uint32_t corrId, uint32_t hint) {
    const size_t j = locate_(corrId, hint);
    if (j == kNone) return;
    std::atomic<uint64_t>& key = keyAt_(j);
    const uint64_t k = key.load(std::memory_order_relaxed);
    const uint64_t r = (k & ~uint64_t{7}) | kReady, b = (k & ~uint64_t{7}) | kBusy;
    if (CorrOf(k) == corrId && acquire_(key, r, b)) release_(key, b, kEmpty);
}

// Walks the eight probe slots in each mapped segment. A live entry is handed over busy to the
// caller. A flushed mark left at stop is turned empty and reported as Flushed, or as Unknown when
// another thread changed it first.
LaunchTable::Held LaunchTable::findForTake_(uint32_t corrId) {
    const size_t home = HomeOf(corrId);
    const unsigned n = mapped_();
    for (unsigned i = 0; i < 8 * n; ++i) {
        const size_t j = size_t{i / 8} * kSegmentSlots + Probe(home, i % 8);
        std::atomic<uint64_t>& key = keyAt_(j);
        uint64_t k = key.load(std::memory_order_acquire);
        if (CorrOf(k) != corrId) continue;
        if (StateOf(k) == kReady || StateOf(k) == kBusy) {
            const uint64_t r = (k & ~uint64_t{7}) | kReady, b = (k & ~uint64_t{7}) | kBusy;
            if (acquire_(j, r, b)) return {j, PendingTake::Found};
            // Its holder lost the CPU: the record goes without the entry,
            // which the holder then empties.
            uint64_t held = b;
            // This succeeds only while the key is still the holder's busy key. The holder's own
            // release then meets kAbandoned instead.
            if (key.compare_exchange_strong(held, (b & ~uint64_t{7}) | kAbandoned, std::memory_order_relaxed)) {
                givenUp_.fetch_add(1, std::memory_order_relaxed);
                return {};
            }
            k = held;  // stop may just have made it a flushed mark
        }
        if (CorrOf(k) == corrId && StateOf(k) == kFlushed)
            return {j, key.compare_exchange_strong(k, kEmpty, std::memory_order_relaxed) ? PendingTake::Flushed
                                                                                        : PendingTake::Unknown};
    }
    return {};
}

PendingTake LaunchTable::take(uint32_t corrId, LaunchMeta* out) {
    // A copy of the bytes: `out` may be storage no entry was made in yet.
    static_assert(std::is_trivially_copyable_v<LaunchMeta>);
    return takeWith(corrId, [out](const LaunchMeta* m) {
        if (m != nullptr) std::memcpy(static_cast<void*>(out), m, sizeof *m);
    });
}

bool LaunchTable::holds(uint32_t corrId) { return find_(corrId) != kNone; }

// Copies the entry while the slot is held and leaves it ready. A slot busy past the wait reads as
// absent.
bool LaunchTable::peek(uint32_t corrId, LaunchMeta* out) {
    const size_t j = find_(corrId);
    if (j == kNone) return false;
    const uint64_t k = keyAt_(j).load(std::memory_order_relaxed);
    const uint64_t r = (k & ~uint64_t{7}) | kReady, b = (k & ~uint64_t{7}) | kBusy;
    if (CorrOf(k) != corrId || !acquire_(j, r, b)) return false;
    if (out != nullptr) *out = metaAt_(j);
    release_(j, b, r);
    return true;
}

// Empties only ready entries of the current session whose id is older than fence. Busy entries and
// entries from earlier sessions are left alone.
size_t LaunchTable::forgetOlderThan(uint32_t fence) {
    const uint64_t session = session_.load(std::memory_order_relaxed) & kSessionMask;
    size_t gone = 0;
    for (size_t j = 0, all = size_t{mapped_()} * kSegmentSlots; j < all; ++j) {
        uint64_t k = keyAt_(j).load(std::memory_order_relaxed);
        if (StateOf(k) != kReady || ((k >> 3) & kSessionMask) != session || !Older(CorrOf(k), fence)) continue;
        if (keyAt_(j).compare_exchange_strong(k, kEmpty, std::memory_order_relaxed)) ++gone;
    }
    return gone;
}

void LaunchTable::takeAllAtStopEach(const std::function<void(uint32_t, const LaunchMeta&)>& each,
                                   const std::function<void(size_t)>& ordered) {
    // The order is worked out from 12 bytes an entry; the entries themselves
    // are taken one at a time, so a table at its bound costs 12 MiB here, not a
    // copy of every entry.
    struct [[gnu::packed]] Mark {
        int64_t enterNs;
        uint32_t slot;
    };
    static_assert(sizeof(Mark) == 12);
    const size_t all = size_t{mapped_()} * kSegmentSlots;
    size_t ready = 0;
    // This count only sizes the reservation. The second pass acquires each slot, so entries can
    // change between the two passes.
    for (size_t j = 0; j < all; ++j) ready += StateOf(keyAt_(j).load(std::memory_order_relaxed)) == kReady ? 1 : 0;
    std::vector<Mark> order;
    order.reserve(ready);
    size_t kernels = 0;
    for (size_t j = 0; j < all; ++j) {
        const uint64_t k = keyAt_(j).load(std::memory_order_relaxed);
        if (StateOf(k) != kReady) continue;
        const uint64_t r = (k & ~uint64_t{7}) | kReady, b = (k & ~uint64_t{7}) | kBusy;
        if (!acquire_(j, r, b)) continue;
        const LaunchMeta& m = metaAt_(j);  // read with the slot held
        const int64_t enterNs = m.apiEnterNs;
        const bool kernel = m.kind == LaunchMeta::Kind::Kernel && !m.apiFailed;
        // A release that fails, as when the slot was marked abandoned meanwhile, keeps the entry
        // out of the order.
        if (release_(j, b, r)) {
            order.push_back({enterNs, static_cast<uint32_t>(j)});
            kernels += kernel ? 1 : 0;
        }
    }
    // ordered gets the kernel count before any entry is handed to each.
    if (ordered) ordered(kernels);
    // Sorting by apiEnterNs hands the entries out in the order their calls began.
    std::sort(order.begin(), order.end(), [](const Mark& x, const Mark& y) { return x.enterNs < y.enterNs; });
    for (const Mark& mark : order) {
        const size_t j = mark.slot;
        const uint64_t k = keyAt_(j).load(std::memory_order_relaxed);
        if (StateOf(k) != kReady) continue;  // its record came meanwhile
        const uint64_t r = (k & ~uint64_t{7}) | kReady, b = (k & ~uint64_t{7}) | kBusy;
        if (!acquire_(j, r, b)) continue;
        const LaunchMeta m = metaAt_(j);
        // A record handled on CUPTI's thread meanwhile finds either the entry
        // or the mark, never neither. One that stopped waiting for the slot
        // was written without the entry: the entry then makes no second row.
        const bool kernel = m.kind == LaunchMeta::Kind::Kernel && !m.apiFailed;
        // A kernel's slot keeps its key as a flushed mark, for consumeFlushed or findForTake_ to
        // meet when the kernel's record arrives later. Other kinds are emptied.
        if (release_(j, b, kernel ? (k & ~uint64_t{7}) | kFlushed : kEmpty)) each(CorrOf(k), m);
    }
}

std::vector<std::pair<uint32_t, LaunchMeta>> LaunchTable::takeAllAtStop() {
    std::vector<std::pair<uint32_t, LaunchMeta>> out;
    takeAllAtStopEach([&](uint32_t corr, const LaunchMeta& m) { out.emplace_back(corr, m); });
    return out;
}

// True only for the caller whose compare-exchange turned this id's flushed mark empty, so a mark
// is consumed at most once.
bool LaunchTable::consumeFlushed(uint32_t corrId) {
    const size_t home = HomeOf(corrId);
    const unsigned n = mapped_();
    for (unsigned i = 0; i < 8 * n; ++i) {
        const size_t j = size_t{i / 8} * kSegmentSlots + Probe(home, i % 8);
        uint64_t k = keyAt_(j).load(std::memory_order_acquire);
        if (CorrOf(k) == corrId && StateOf(k) == kFlushed)
            return keyAt_(j).compare_exchange_strong(k, kEmpty, std::memory_order_relaxed);
    }
    return false;
}

// A snapshot of ready and busy slots read without holding them; it can be stale as soon as it
// returns.
size_t LaunchTable::size() const {
    size_t n = 0;
    for (size_t j = 0, all = size_t{mapped_()} * kSegmentSlots; j < all; ++j) {
        const State s = StateOf(keyAt_(j).load(std::memory_order_relaxed));
        n += (s == kReady || s == kBusy) ? 1 : 0;
    }
    return n;
}

void LaunchTable::noteGraph(uint32_t corrId, const GraphLaunchMeta& meta) {
    std::lock_guard<std::mutex> lock(graphMutex_);
    // At the bound, every graph launch that began at or before the median entry time is erased.
    // For example, with entry times 10, 20, 30 and 40, mid points at 30 and three of the four go.
    // Ties can remove more than half.
    if (graphs_.size() >= kMaxGraphLaunches) {
        std::vector<int64_t> times;
        times.reserve(graphs_.size());
        for (const auto& [corr, g] : graphs_) times.push_back(g.apiEnterNs);
        auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
        std::nth_element(times.begin(), mid, times.end());
        const int64_t cut = *mid;
        std::erase_if(graphs_, [cut](const auto& e) { return e.second.apiEnterNs <= cut; });
    }
    graphs_[corrId] = meta;
    // The release store pairs with graphCount() in the lock-free checks that skip the mutex while
    // no graph launch is held.
    graphCount_.store(graphs_.size(), std::memory_order_release);
}

void LaunchTable::graphExited(uint32_t corrId, bool failed, int64_t exitNs) {
    std::lock_guard<std::mutex> lock(graphMutex_);
    auto it = graphs_.find(corrId);
    if (it == graphs_.end()) return;
    if (!failed) {
        it->second.apiExitNs = exitNs;
        return;
    }
    // Only a failed launch is erased here; a successful one keeps its entry for the node records
    // and gets its exit time.
    graphs_.erase(it);  // nothing ran: no node record will come
    graphCount_.store(graphs_.size(), std::memory_order_release);
}

GraphLaunchMeta* LaunchTable::graphLocked_(uint32_t corrId) {
    auto it = graphs_.find(corrId);
    if (it == graphs_.end()) return nullptr;
    GraphLaunchMeta& g = it->second;
    // The external correlation is popped once and cached in the entry, so later nodes of the same
    // launch get the same kind and id.
    if (!g.hasExternal) g.hasExternal = LookupAndPopExternalCorrelation(corrId, &g.externalKind, &g.externalId);
    return &g;
}

// Gives a graph node's record the launch's scope, stack, API times and external correlation, and
// marks the launch as having had a node.
bool LaunchTable::joinGraphNode(uint32_t corrId, ActivityRecord& rec) {
    if (graphCount() == 0) return false;
    std::lock_guard<std::mutex> lock(graphMutex_);
    GraphLaunchMeta* g = graphLocked_(corrId);
    if (g == nullptr) return false;
    g->nodeSeen = true;
    if (g->hasExternal) {
        rec.external_kind = g->externalKind;
        rec.external_id = g->externalId;
    }
    SetScopeOfName(rec, g->scopePrefix, rec.name_id, rec.name);
    rec.scope_depth = g->scopeDepth;
    rec.stack_id = g->stackId;
    rec.api_start_ns = g->apiEnterNs;
    rec.api_exit_ns = g->apiExitNs;
    return true;
}

void LaunchTable::graphNodeCame(uint32_t corrId) {
    if (graphCount() == 0) return;
    std::lock_guard<std::mutex> lock(graphMutex_);
    auto it = graphs_.find(corrId);
    if (it != graphs_.end()) it->second.nodeSeen = true;
}

void LaunchTable::noteGraphExec(const void* exec, bool givesRecords) {
    std::lock_guard<std::mutex> lock(graphMutex_);
    // Clearing the whole map is acceptable because an exec that is not found counts as giving
    // records.
    if (execRecords_.size() >= kMaxGraphLaunches) execRecords_.clear();  // forgotten ones count as giving records
    execRecords_[exec] = givesRecords;
}

bool LaunchTable::graphExecGivesRecords(const void* exec) {
    std::lock_guard<std::mutex> lock(graphMutex_);
    auto it = execRecords_.find(exec);
    return it == execRecords_.end() || it->second;
}

bool LaunchTable::holdGraphExternal(uint32_t corrId) {
    // Most programs launch no graph: their API records meet no lock here.
    if (graphCount() == 0) return false;
    std::lock_guard<std::mutex> lock(graphMutex_);
    return graphLocked_(corrId) != nullptr;
}

bool LaunchTable::takeGraph(uint32_t corrId, GraphLaunchMeta* meta) {
    std::lock_guard<std::mutex> lock(graphMutex_);
    auto it = graphs_.find(corrId);
    if (it == graphs_.end()) return false;
    if (meta) *meta = it->second;
    graphs_.erase(it);
    graphCount_.store(graphs_.size(), std::memory_order_release);
    return true;
}

// Returns how many launches expected records but never had a node, and optionally lists every id
// still held, then forgets them all.
uint64_t LaunchTable::clearGraphs(std::vector<uint64_t>* outstanding) {
    std::lock_guard<std::mutex> lock(graphMutex_);
    uint64_t withoutNodes = 0;
    for (const auto& [corr, g] : graphs_) {
        withoutNodes += g.nodeSeen || !g.expectsRecords ? 0 : 1;
        if (outstanding != nullptr) outstanding->push_back(corr);
    }
    graphs_.clear();
    graphCount_.store(0, std::memory_order_release);
    return withoutNodes;
}

}  // namespace mervo
