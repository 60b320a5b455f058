// The CUPTI callbacks, which run on every launch: the API callback dispatch,
// the activity-buffer walk, and the state they keep (the calls in flight,
// ended sessions' ids). The records of kinds no handler reads are in
// cupti_records.cpp, the life cycle in cupti_backend_lifecycle.cpp.

#include "backends/nvidia/cupti_backend.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <typeinfo>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/cupti_backend_shared.h"
#include "backends/nvidia/device_clock.h"
#include "backends/nvidia/handlers/launch/kernel_launch_handler.h"
#include "backends/nvidia/handlers/launch_meta.h"
#include "backends/nvidia/handlers/mem_transfer_handler.h"
#include "backends/nvidia/handlers/resource_handler.h"
#include "backends/nvidia/handlers/sync_handler.h"
#include "core/ring/activity_record.h"
#include "core/util/debug_logger.h"
#include "core/ring/ring_buffer.h"

namespace mervo {

std::atomic<CuptiBackend*> g_activeBackend{nullptr};

namespace {

constexpr size_t kActivityBufferBytes = CuptiBackend::kActivityBufferBytes;
// The buffer thread's wait for ring room: checked every kRoomCheckEvery records
// (each makes at most two ring records), leaving room for the other producers.
constexpr uint32_t kRoomCheckEvery = 16;
// What a buffer's list of records is first sized for: most records are larger.
constexpr size_t kTypicalRecordBytes = 64;
constexpr uint64_t kRoomWanted = 512;
constexpr auto kBufferRoomWait = std::chrono::seconds(1);
constexpr auto kCollectorStall = std::chrono::milliseconds(100);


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

// Made when the library loads (no guard for every API entry to check), used
// by callbacks until the process ends.
EndedSessionIds& g_endedIds = *new EndedSessionIds();
[[gnu::always_inline]] inline EndedSessionIds& EndedIds() { return g_endedIds; }

// What the buffer walk reads of a record, with one look at its kind.
struct RecordFacts {
    uint64_t callId = 0;  // the call it completes, 0 for none
    // The CUPTI time its host time is chosen by: its start, or for a kind
    // without one the newest (the newest pair then converts it).
    uint64_t time = UINT64_MAX;
    uint32_t joinId = 0;  // the correlation id it joins a call entry by, when `joins`
    bool joins = false;
    bool row = false;  // it would become a row of its own (API records only tag others)
};

[[gnu::always_inline]] inline RecordFacts FactsOf(const CUpti_Activity* record) {
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_KERNEL:
        case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: {
            const auto* k = reinterpret_cast<const CUpti_ActivityKernel10*>(record);
            return {k->correlationId, k->start, k->correlationId, k->graphId == 0, true};
        }
        case CUPTI_ACTIVITY_KIND_MEMCPY: {
            const auto* c = reinterpret_cast<const CUpti_ActivityMemcpy6*>(record);
            return {c->correlationId, c->start, c->correlationId, true, true};
        }
        case CUPTI_ACTIVITY_KIND_MEMCPY2: {
            const auto* c = reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record);
            return {c->correlationId, c->start, 0, false, true};
        }
        case CUPTI_ACTIVITY_KIND_MEMSET: {
            const auto* m = reinterpret_cast<const CUpti_ActivityMemset4*>(record);
            return {m->correlationId, m->start, m->correlationId, true, true};
        }
        case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: {
            const auto* s = reinterpret_cast<const CUpti_ActivitySynchronization2*>(record);
            return {s->correlationId, s->start, 0, false, true};
        }
        case CUPTI_ACTIVITY_KIND_GRAPH_TRACE: {
            const auto* g = reinterpret_cast<const CUpti_ActivityGraphTrace2*>(record);
            return {g->correlationId, g->start, 0, false, true};
        }
        case CUPTI_ACTIVITY_KIND_RUNTIME:
        case CUPTI_ACTIVITY_KIND_DRIVER:
            return {reinterpret_cast<const CUpti_ActivityAPI*>(record)->correlationId, UINT64_MAX, 0, false, false};
        case CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION:
            return {reinterpret_cast<const CUpti_ActivityExternalCorrelation*>(record)->correlationId, UINT64_MAX, 0,
                    false, false};
        case CUPTI_ACTIVITY_KIND_MARKER:
            return {0, reinterpret_cast<const CUpti_ActivityMarker2*>(record)->timestamp, 0, false, false};
        case CUPTI_ACTIVITY_KIND_MEMORY2:
            return {0, reinterpret_cast<const CUpti_ActivityMemory4*>(record)->timestamp, 0, false, false};
        default:
            return {};
    }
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
CallSlot g_callsInFlight[kOwnCallSlots + 1];  // the last one shared
std::atomic<uint32_t> g_nextCallSlot{0};

std::atomic<int64_t>* TakeCallSlot(bool* own) {
    const uint32_t n = g_nextCallSlot.load(std::memory_order_relaxed) < kOwnCallSlots
                           ? g_nextCallSlot.fetch_add(1, std::memory_order_relaxed)
                           : kOwnCallSlots;
    *own = n < kOwnCallSlots;
    return &g_callsInFlight[*own ? n : kOwnCallSlots].calls;
}

// Kept at API entry, on the line the call's count is on already.
void NoteHandedOut(const CallbackThread& mine, uint32_t id) {
    CallSlot& slot = *reinterpret_cast<CallSlot*>(mine.callsInFlight);
    if (mine.ownsCallSlot) [[likely]] {
        slot.newestId.store(id, std::memory_order_relaxed);
        return;
    }
    uint32_t seen = slot.newestId.load(std::memory_order_relaxed);
    while (id > seen && !slot.newestId.compare_exchange_weak(seen, id, std::memory_order_relaxed)) {
    }
}

// This thread's counter and depth live in its callback block, which the
// callback then hands on to its handler.
struct InFlight {
    InFlight() : InFlight(tl_callbackThread) {}
    explicit InFlight(CallbackThread& thread) : mine(thread) {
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

int64_t CallsInFlight() {
    int64_t n = 0;
    for (const CallSlot& s : g_callsInFlight) n += s.calls.load();
    return n;
}

// Changes with every store of g_activeBackend. A callback that settled a
// driver launch itself notes it (CallbackThread::mergedEpoch): while it stays,
// the backend it did so for is still the active one, and its launch ids still
// go to the same kernel-launch handler (handlers are only ever added after it).
std::atomic<uint64_t> g_activeBackendEpoch{1};

// What a driver launch settled at its entry leaves in its call's correlation
// data for its exit: the epoch and its id, so that data left by an earlier
// call, or never written, does not pass for it.
[[gnu::always_inline]] inline uint64_t SettledMark(uint32_t corrId, uint64_t epoch) {
    return (epoch << 32) | corrId;
}

// A forked child has only the thread that forked. The parent's backend is
// unreachable from the child's callbacks (they find no active backend), the
// counts of the parent's callbacks in flight start again at zero, and the
// locks of the tables a parent thread may have held are new. The child's CUDA
// calls are traced only by a session it starts itself.
void ForgetBufferSlotsLockAfterFork();
void ForgetParentBackend() {
    g_activeBackend.store(nullptr);
    g_activeBackendEpoch.fetch_add(1);
    for (CallSlot& s : g_callsInFlight) s.calls.store(0);  // slots stay handed out: each keeps one writer
    tl_callbackThread.depth = 0;
    ForgetParentRecordTables();
    ForgetParentExternalCorrelations();
    EndedIds().forgetLockAfterFork();
    new (&TheDeviceClock()) DeviceClock();
    ForgetBufferSlotsLockAfterFork();
}
// Made when the library loads: one first made on another thread just as a
// fork is taken would leave the child waiting on its guard for good.
[[maybe_unused]] const bool g_madeAtLoad = (MakeRecordTables(), EndedIds(), true);  // the device clock in its own unit
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentBackend);

std::atomic<int32_t> g_externalRecordCount{0};
std::atomic<int32_t> g_pushCount{0};
std::atomic<int32_t> g_popCount{0};

// Keeps the newest correlation id of a record that joins a call entry.
void NoteNewest(std::atomic<uint32_t>& newest, uint32_t corr) {
    const uint32_t seen = newest.load(std::memory_order_relaxed);
    if (seen == 0 || static_cast<int32_t>(corr - seen) > 0) newest.store(corr, std::memory_order_relaxed);
}

}  // namespace

// The life cycle's view (cupti_backend_lifecycle.cpp) of the calls in flight and
// of ended sessions.

// The newest id any call was given; exact once the calls in flight have drained.
uint32_t NewestHandedOut() {
    uint32_t newest = 0;
    for (const CallSlot& s : g_callsInFlight) newest = std::max(newest, s.newestId.load(std::memory_order_relaxed));
    return newest;
}

void WaitForCallsInFlight() {
    // Calls on this very thread (a shutdown from inside a callback) cannot finish first.
    while (CallsInFlight() > tl_callbackThread.depth) std::this_thread::yield();
}

void RaiseEndedSessionFloor(uint64_t newest) { EndedIds().raiseFloor(newest); }

void NoteActiveBackendChanged() { g_activeBackendEpoch.fetch_add(1); }

void CuptiBackend::forgetDroppedRecords_(bool droppedNow) {
    const bool first = droppedNow && !forgetDropped_.exchange(true, std::memory_order_relaxed);
    if (!droppedNow && !forgetDropped_.load(std::memory_order_relaxed)) return;
    // Records come in about the order of their ids: what is older than the
    // newest one delivered has come, or was among those dropped. While drops
    // go on, the table is walked again only once the ids have moved on a
    // stretch: a walk reads every slot's key.
    const uint32_t fence = newestRecordCorr_.load(std::memory_order_relaxed);
    constexpr int32_t kStretch = 4096;
    if (droppedNow && !first && static_cast<int32_t>(fence - lastForgetFence_) < kStretch) return;
    lastForgetFence_ = fence;
    const size_t gone = launches_.forgetOlderThan(fence);
    forgottenForDrops_.fetch_add(gone, std::memory_order_relaxed);
    if (gone > 0) MERVO_LOG_INFO("[CUPTI] let go of ", gone, " entries of dropped records");
    if (!droppedNow) forgetDropped_.store(false, std::memory_order_relaxed);
}

namespace {

// Callbacks the routing table does not name a taker for: other domains (each
// handler that wants one gets it) and API ids to ask the handlers about. Out
// of line, so that the launch path saves no registers for them.
[[gnu::noinline]] void DispatchUnrouted(const CuptiBackend::HandlerView& view, CUpti_CallbackDomain domain,
                                        uint32_t cbid, const void* cbdata, CallbackThread& thread, bool api) {
    for (const auto& h : view.handlers) {
        if (!h->shouldHandle(domain, cbid)) continue;
        if (!api) {
            h->handle(domain, cbid, cbdata);
            continue;
        }
        h->handleApi(domain, cbid, static_cast<const CUpti_CallbackData*>(cbdata), thread);
        return;  // an API callback goes to its first taker only
    }
}

// Offers a record to the handlers that read its kind, in order; true when one consumed it.
[[gnu::always_inline]] inline bool OfferRecord(const CuptiBackend::HandlerView& view, const CUpti_Activity* record, int64_t hostNs,
                 uint64_t cuptiTs) {
    using View = CuptiBackend::HandlerView;
    const uint32_t kind = static_cast<uint32_t>(record->kind);
    if (kind < View::kRoutedKinds && view.handlers.size() <= View::kMaskedHandlers) {
        for (uint32_t readers = view.activityReaders[kind]; readers != 0; readers &= readers - 1) {
            if (view.handlers[static_cast<size_t>(std::countr_zero(readers))]->handleActivityRecord(record, hostNs,
                                                                                                   cuptiTs))
                return true;
        }
        return false;
    }
    for (const auto& h : view.handlers)
        if (h->handleActivityRecord(record, hostNs, cuptiTs)) return true;
    return false;
}

bool IsApiRecord(uint32_t kind) { return kind == CUPTI_ACTIVITY_KIND_RUNTIME || kind == CUPTI_ACTIVITY_KIND_DRIVER; }
bool IsKernelRecord(uint32_t kind) {
    return kind == CUPTI_ACTIVITY_KIND_KERNEL || kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
}

void KeepExternalCorrelation(const CUpti_ActivityExternalCorrelation& ec) {
    if (EndedIds().contains(ec.correlationId)) return;  // tags only an ended session's records
    NoteExternalCorrelation(ec.correlationId, static_cast<uint8_t>(ec.externalKind), ec.externalId);
    const int32_t n = g_externalRecordCount.fetch_add(1) + 1;
    if ((n <= 5 || n % 100 == 0) && DebugLogger::isEnabled())
        MERVO_LOG_INFO("[CUPTI] EXTERNAL_CORRELATION #", n, " corr_id=", ec.correlationId,
                       " kind=", static_cast<int>(ec.externalKind), " ext_id=", ec.externalId);
}

// A buffer's records, kept for after its walk. False when memory ran out: the
// buffer is then walked again instead.
bool KeepRecords(std::vector<const CUpti_Activity*>& kept, size_t expected) {
    try {
        kept.reserve(expected);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
bool KeepRecord(std::vector<const CUpti_Activity*>& kept, const CUpti_Activity* record) {
    try {
        kept.push_back(record);
        return true;
    } catch (const std::bad_alloc&) {
        kept.clear();
        return false;
    }
}

}  // namespace

// The built-in kernel-launch handler, when no other handler reads kernel or API
// records: offering it those records is then calling it.
KernelLaunchHandler* CuptiBackend::soleKernelReader_(const HandlerView& view) {
    constexpr uint32_t kKinds[] = {CUPTI_ACTIVITY_KIND_KERNEL, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL,
                                   CUPTI_ACTIVITY_KIND_RUNTIME, CUPTI_ACTIVITY_KIND_DRIVER};
    if (view.handlers.size() > HandlerView::kMaskedHandlers) return nullptr;
    const uint32_t readers = view.activityReaders[kKinds[0]];
    for (uint32_t kind : kKinds)
        if (kind >= HandlerView::kRoutedKinds || view.activityReaders[kind] != readers) return nullptr;
    if (std::popcount(readers) != 1) return nullptr;
    ICuptiHandler* h = view.handlers[static_cast<size_t>(std::countr_zero(readers))].get();
    return h != nullptr && typeid(*h) == typeid(KernelLaunchHandler) ? static_cast<KernelLaunchHandler*>(h) : nullptr;
}

void CuptiBackend::noteNestedLaunches_(HandlerView& view) const {
    const CUpti_CallbackDomain domains[2] = {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_CB_DOMAIN_RUNTIME_API};
    for (size_t d = 0; d < 2; ++d) {
        for (uint32_t cbid = 0; cbid < HandlerView::kRoutedCbids; ++cbid) {
            const uint8_t taker = view.apiTaker[d][cbid];
            if (taker >= view.handlers.size() || !KernelLaunchHandler::IsLaunchCallback(domains[d], cbid)) continue;
            ICuptiHandler* h = view.handlers[taker].get();
            if (h == nullptr || typeid(*h) != typeid(KernelLaunchHandler)) continue;
            auto* kernels = static_cast<KernelLaunchHandler*>(h);
            // One handler for all of them: its launch calls are then made directly.
            if (view.launchTaker != nullptr && view.launchTaker != kernels) continue;
            view.launchTaker = kernels;
            view.launchRoute[d][cbid] = true;
            if (d == 0) view.nestedLaunch[cbid] = kernels->backend() == this;
        }
    }
}

namespace {

// An API callback that is no launch of the kernel-launch handler's: to its
// first taker, or to the handlers in turn.
[[gnu::always_inline]] inline void RouteToTaker(const CuptiBackend::HandlerView& view, CUpti_CallbackDomain domain,
                                                uint32_t cbid, const CUpti_CallbackData* cb, CallbackThread& mine) {
    using HandlerView = CuptiBackend::HandlerView;
    const size_t d = domain == CUPTI_CB_DOMAIN_DRIVER_API ? 0 : 1;
    const uint8_t taker = cbid < HandlerView::kRoutedCbids ? view.apiTaker[d][cbid] : HandlerView::kAsk;
    static_assert(HandlerView::kAsk + 1 == HandlerView::kNoTaker);
    if (taker >= HandlerView::kAsk) [[unlikely]] {
        if (taker == HandlerView::kAsk) DispatchUnrouted(view, domain, cbid, cb, mine, true);
        return;
    }
    view.handlers[taker]->handleApi(domain, cbid, cb, mine);
}

// The driver launch a runtime launch makes inside it, when the runtime call's
// entry has its geometry and was begun in the current session: what the
// kernel-launch handler does with it then (its known case), without the
// dispatch. Its exit, once merged, is nothing to anyone. A stop, a start or
// another backend between the runtime call's entry and this one shows in the
// session or in the active flag, and the handler then takes the call as
// before. False when the call is not such a one. SettleNestedEntry: the
// same for a driver call's entry inside a runtime call whose entry has geometry.
[[gnu::always_inline]] inline bool SettleNestedEntry(CuptiBackend& self, const CUpti_CallbackData* cb,
                                                     CallbackThread& mine) {
    if (mine.runtimeSlot == CallbackThread::kNoSlot || mine.runtimeSession != self.launches_.session() ||
        !self.active_.load(std::memory_order_relaxed))
        return false;
    NoteHandedOut(mine, cb->correlationId);
    EndedIds().forget(cb->correlationId);
    mine.driverMerged = true;
    mine.mergedDriverCorrId = cb->correlationId;
    mine.mergedEpoch = g_activeBackendEpoch.load(std::memory_order_relaxed);
    if (cb->correlationData != nullptr) *cb->correlationData = SettledMark(cb->correlationId, mine.mergedEpoch);
    // The runtime call's entry, in this session, noted its context's device.
    if (cb->context != mine.runtimeContext || cb->context == nullptr)
        self.NoteDevice(DeviceOfContext(cb->context, mine));
    return true;
}

[[gnu::always_inline]] inline bool SettleNestedLaunch(CuptiBackend& self, const CUpti_CallbackData* cb,
                                                      CallbackThread& mine) {
    if (cb->callbackSite == CUPTI_API_EXIT) return mine.driverMerged && mine.mergedDriverCorrId == cb->correlationId;
    return cb->callbackSite == CUPTI_API_ENTER && mine.runtimeHasDims && SettleNestedEntry(self, cb, mine);
}

}  // namespace

namespace {

// Callbacks whose work a failed allocation ended: the call goes on, without
// what the callback would have noted (a kernel's name, scope or call stack).
std::atomic<uint64_t> g_callbacksCutShort{0};

void NoteCallbackCutShort() noexcept {
    if (g_callbacksCutShort.fetch_add(1, std::memory_order_relaxed) != 0) return;
    try {
        DebugLogger::tell("out of memory inside a CUDA callback: that call's details (its kernel's name, scope or "
                          "call stack) may be missing from the files; the session goes on, and counts such calls "
                          "at its end.");
    } catch (...) {
    }
}

}  // namespace

uint64_t CuptiBackend::TakeCallbacksCutShort() { return g_callbacksCutShort.exchange(0); }

// No exception may go back into CUDA: one ends that callback's work alone.
void CUPTIAPI CuptiBackend::MvoCallback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                        const void* cbdata) try {
    if (!cbdata || !userdata) return;
    auto* self = static_cast<CuptiBackend*>(userdata);
    // The exit of a driver launch settled at its entry is nothing to any
    // handler: while the active backend is the one it was settled for, the
    // mark its entry left in the call's own data ends it here, with no frame,
    // no thread-local and no look at the backend.
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
        const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
        if (cb->callbackSite == CUPTI_API_EXIT && cb->correlationData != nullptr &&
            *cb->correlationData == SettledMark(cb->correlationId, g_activeBackendEpoch.load()))
            return;
        if (cb->callbackSite == CUPTI_API_ENTER) return DriverEnter_(self, domain, cbid, cbdata);
    } else if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
        const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
        if (cb->callbackSite == CUPTI_API_EXIT) return RuntimeExit_(self, domain, cbid, cbdata);
        if (cb->callbackSite == CUPTI_API_ENTER) return RuntimeEnter_(self, domain, cbid, cbdata);
    }
    Callback_(self, domain, cbid, cbdata);
} catch (...) {
    NoteCallbackCutShort();
}

void CuptiBackend::Callback_(CuptiBackend* self, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                             const void* cbdata) {
    CallbackWith_(self, domain, cbid, cbdata, ThisThreadBlock());
}

// A runtime call's entry: a launch goes straight to the kernel-launch handler.
void CuptiBackend::RuntimeEnter_(CuptiBackend* self, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                 const void* cbdata) {
    const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
    CallbackThread& mine = ThisThreadBlock();
    InFlight guard(mine);
    if (g_activeBackend.load() != self) return;
    const HandlerView* view = self->handlerView_.load(std::memory_order_acquire);
    if (view == nullptr) return;
    NoteHandedOut(mine, cb->correlationId);
    EndedIds().forget(cb->correlationId);
    if (cbid < HandlerView::kRoutedCbids && view->launchRoute[1][cbid]) [[likely]] {
        view->launchTaker->onRuntimeLaunchEnter(cbid, cb, mine);
        return;
    }
    RouteToTaker(*view, domain, cbid, cb, mine);
}

// The exit of the runtime launch open on this thread, when the kernel-launch
// handler takes it: straight to that handler's exit.
void CuptiBackend::RuntimeExit_(CuptiBackend* self, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                 const void* cbdata) {
    const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
    CallbackThread& mine = ThisThreadBlock();
    if (mine.runtimeOpen && mine.runtimeCorrId == cb->correlationId) [[likely]] {
        InFlight guard(mine);
        if (g_activeBackend.load() != self) return;
        const HandlerView* view = self->handlerView_.load(std::memory_order_acquire);
        if (view == nullptr) return;
        if (cbid < HandlerView::kRoutedCbids && view->launchRoute[1][cbid]) [[likely]] {
            view->launchTaker->runtimeLaunchExit(cbid, cb, mine);
            return;
        }
    }
    CallbackWith_(self, domain, cbid, cbdata, mine);
}

// A driver launch inside a runtime launch whose entry is known: settled here.
void CuptiBackend::DriverEnter_(CuptiBackend* self, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                 const void* cbdata) {
    const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
    CallbackThread& mine = ThisThreadBlock();
    if (mine.runtimeOpen && mine.runtimeHasDims && cbid < HandlerView::kRoutedCbids) [[likely]] {
        InFlight guard(mine);
        if (g_activeBackend.load() != self) return;
        const HandlerView* view = self->handlerView_.load(std::memory_order_acquire);
        if (view == nullptr) return;
        if (view->nestedLaunch[cbid] && SettleNestedEntry(*self, cb, mine)) [[likely]]
            return;
    }
    CallbackWith_(self, domain, cbid, cbdata, mine);
}

void CuptiBackend::CallbackWith_(CuptiBackend* self, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                 const void* cbdata, CallbackThread& mine) {
    // The same for a call that has no data of its own to mark.
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
        const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
        if (cb->callbackSite == CUPTI_API_EXIT && mine.runtimeOpen && mine.driverMerged &&
            mine.mergedDriverCorrId == cb->correlationId && mine.mergedEpoch == g_activeBackendEpoch.load())
            return;
    }
    InFlight guard(mine);
    // A backend being shut down or destroyed is no longer the active one.
    if (g_activeBackend.load() != self) return;
    const HandlerView* view = self->handlerView_.load(std::memory_order_acquire);
    if (view == nullptr) return;
    const bool api = domain == CUPTI_CB_DOMAIN_DRIVER_API || domain == CUPTI_CB_DOMAIN_RUNTIME_API;
    if (!api) [[unlikely]] {
        DispatchUnrouted(*view, domain, cbid, cbdata, guard.mine, false);
        return;
    }
    const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
    // Half of a runtime launch's callbacks are the driver launch inside it.
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API && guard.mine.runtimeOpen && cbid < HandlerView::kRoutedCbids &&
        view->nestedLaunch[cbid] && SettleNestedLaunch(*self, cb, guard.mine))
        return;
    const size_t d = domain == CUPTI_CB_DOMAIN_DRIVER_API ? 0 : 1;
    const bool routed = cbid < HandlerView::kRoutedCbids && view->launchRoute[d][cbid];
    if (cb->callbackSite == CUPTI_API_EXIT && routed) [[likely]] {
        view->launchTaker->onLaunchExit(domain, cbid, cb, guard.mine);
        return;
    }
    if (cb->callbackSite == CUPTI_API_ENTER) {
        NoteHandedOut(guard.mine, cb->correlationId);
        EndedIds().forget(cb->correlationId);
    }
    if (routed) [[likely]] {
        view->launchTaker->onLaunchCall(domain, cbid, cb, guard.mine);  // no virtual call, no kind to look up
        return;
    }
    RouteToTaker(*view, domain, cbid, cb, guard.mine);
}

namespace {

// Activity buffers handed to CUPTI and not yet given back. CUPTI keeps one per
// thread that makes records, asked for on that thread, and more while their
// records wait for their kernels or the buffer thread waits for ring room.
// They are slots of one mapping, made at the first request and kept for the
// process: taken by malloc on the program's threads and freed on the buffer
// thread, each launching thread's arena would keep them after their use.
// Pages are touched as slots are first used.
class BufferSlots {
public:
    uint8_t* take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Under an address-space limit (ulimit -v) the whole mapping would take
        // the program's room: at most a 64th of the limit then, and CUPTI drops
        // (and counts) what the slots cannot hold.
        size_t first = kSlots;
        struct rlimit limit {};
        if (base_ == nullptr && ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            while (first > kFewestSlots && first * kBytes > limit.rlim_cur / 64) first /= 2;
        for (size_t n = first; base_ == nullptr && n >= kFewestSlots; n /= 2) {
            void* at = ::mmap(nullptr, kBytes * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (at == MAP_FAILED) continue;
            base_ = static_cast<uint8_t*>(at);
            slots_ = n;
        }
        if (base_ == nullptr) return nullptr;
        if (freeCount_ > 0) return base_ + size_t{free_[--freeCount_]} * kBytes;
        if (unused_ < slots_) return base_ + (unused_++) * kBytes;
        return nullptr;
    }
    // False for a buffer that is not one of the slots.
    bool give(uint8_t* buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (base_ == nullptr || buffer < base_ || buffer >= base_ + kBytes * slots_) return false;
        free_[freeCount_++] = static_cast<uint16_t>(static_cast<size_t>(buffer - base_) / kBytes);
        return true;
    }
    // A parent thread may have held it at the fork: the slots' count stays.
    void forgetLockAfterFork() { new (&mutex_) std::mutex(); }

private:
    static constexpr size_t kBytes = CuptiBackend::kActivityBufferBytes;
    static constexpr size_t kSlots = CuptiBackend::kMaxActivityBuffers;
    static constexpr size_t kFewestSlots = 16;
    static_assert(kSlots <= 65536, "slot numbers are 16 bits");
    std::mutex mutex_;
    uint8_t* base_ = nullptr;
    size_t slots_ = 0;  // of the mapping made
    size_t unused_ = 0;  // slots never handed out start here
    size_t freeCount_ = 0;
    uint16_t free_[kSlots] = {};
};
// Made when the library loads, so that a fork handler finds it made; never
// destroyed: CUPTI may give a buffer back during the process's exit.
BufferSlots* const g_slots = new BufferSlots();
BufferSlots& Slots() { return *g_slots; }
void ForgetBufferSlotsLockAfterFork() { g_slots->forgetLockAfterFork(); }

std::atomic<size_t> g_buffersOut{0};
std::atomic<uint64_t> g_buffersDeclined{0};
std::atomic<bool> g_declineTold{false};

void GiveBack(uint8_t* buffer) {
    if (buffer == nullptr || !Slots().give(buffer)) return;
    g_buffersOut.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

size_t CuptiBackend::ActivityBuffersOut() { return g_buffersOut.load(std::memory_order_relaxed); }
uint64_t CuptiBackend::ActivityBuffersDeclined() { return g_buffersDeclined.load(std::memory_order_relaxed); }

void CUPTIAPI CuptiBackend::BufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    *maxNumRecords = 0;
    *buffer = nullptr;
    *size = 0;
    // At the bound the request is declined: CUPTI then drops records and
    // counts them, and the session counts those as dropped by CUPTI.
    if (g_buffersOut.fetch_add(1, std::memory_order_relaxed) >= kMaxActivityBuffers) {
        g_buffersOut.fetch_sub(1, std::memory_order_relaxed);
        g_buffersDeclined.fetch_add(1, std::memory_order_relaxed);
        if (!g_declineTold.exchange(true))
            DebugLogger::tell("CUPTI holds ", kMaxActivityBuffers, " activity buffers of ", kActivityBufferBytes / 1024,
                              " KiB, the most the client gives it; the records it has no buffer for are dropped and "
                              "counted as dropped by CUPTI at the session's end");
        return;
    }
    *buffer = Slots().take();
    if (*buffer == nullptr) {
        g_buffersOut.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    *size = kActivityBufferBytes;
}

void CUPTIAPI CuptiBackend::BufferCompleted(CUcontext ctx, uint32_t streamId, uint8_t* buffer, size_t size,
                                            size_t validSize) {
    (void)size;
    InFlight guard;
    CuptiBackend* self = g_activeBackend.load();
    if (!self) {
        DebugLogger::error("[CUPTI] ", "BufferCompleted: No active backend!");
        GiveBack(buffer);
        return;
    }

    size_t dropped = 0;
    if (cuptiActivityGetNumDroppedRecords(ctx, streamId, &dropped) != CUPTI_SUCCESS) dropped = 0;
    if (dropped > 0) {
        self->recordsDropped_.fetch_add(dropped);
        DebugLogger::error("[CUPTI] ", "Dropped ", dropped, " activity record(s); total ",
                           self->recordsDropped_.load());
    }

    // The clock pairs, copied once per buffer (2 KB of stack).
    DeviceClock::View clock;
    TheDeviceClock().check(&clock);
    const HandlerView* view = self->handlerView_.load(std::memory_order_acquire);
    KernelLaunchHandler* const kernels = view != nullptr ? view->kernelReader : nullptr;
    // A thread-local's look-up costs about as much as a record's name check.
    NameMemos* const memos = kernels != nullptr ? KernelLaunchHandler::threadMemos() : nullptr;
    EndedSessionIds& ended = EndedIds();

    // Records held here wait for room in the ring rather than be dropped
    // there: CUPTI keeps its further buffers meanwhile. The wait is bounded
    // per buffer and ends at once when the collector is not taking records.
    auto roomDeadline = std::chrono::steady_clock::time_point{};
    auto complete = [&](const CUpti_Activity* record, size_t n) __attribute__((always_inline)) {
        if ((n % kRoomCheckEvery) == 0 && g_monitorBuffer.pending() + kRoomWanted > MonitorRingBuffer::kCapacity) {
            if (roomDeadline == std::chrono::steady_clock::time_point{})
                roomDeadline = std::chrono::steady_clock::now() + kBufferRoomWait;
            (void)g_monitorBuffer.awaitRoom(kRoomWanted, kCollectorStall, roomDeadline);
        }
        const RecordFacts facts = FactsOf(record);
        if (ended.contains(facts.callId)) {
            if (facts.row) self->lateRecords_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const uint32_t kind = static_cast<uint32_t>(record->kind);
        // An API record only tags its call's own records, which it takes no time for.
        if (kernels != nullptr && IsApiRecord(kind)) {
            kernels->apiRecordCame(facts.callId);
            return;
        }
        if (facts.joins) NoteNewest(self->newestRecordCorr_, facts.joinId);
        int64_t hostNs = 0;
        uint64_t cuptiTs = 0;
        clock.baseFor(facts.time, &hostNs, &cuptiTs);
        if (kernels != nullptr && IsKernelRecord(kind)) {
            (void)kernels->kernelRecordCame(reinterpret_cast<const CUpti_ActivityKernel10*>(record), hostNs, cuptiTs,
                                            memos);
            return;
        }
        if (view != nullptr && OfferRecord(*view, record, hostNs, cuptiTs)) return;
        // An API record only tags its call's own records: no row of its own.
        if (record->kind == CUPTI_ACTIVITY_KIND_RUNTIME || record->kind == CUPTI_ACTIVITY_KIND_DRIVER) return;
        self->handleRecord_(record, hostNs, cuptiTs);
    };

    if (buffer && validSize > 0) {
        // One walk: the buffer's external correlations are noted as they come
        // and its other records kept, in order, for after it, so that each
        // record finds every tag the buffer holds, whichever came first.
        std::vector<const CUpti_Activity*> rest;
        bool kept = KeepRecords(rest, validSize / kTypicalRecordBytes);
        CUpti_Activity* record = nullptr;
        CUptiResult st = CUPTI_SUCCESS;
        while ((st = cuptiActivityGetNextRecord(buffer, validSize, &record)) == CUPTI_SUCCESS) {
            if (record->kind == CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION) {
                KeepExternalCorrelation(*reinterpret_cast<const CUpti_ActivityExternalCorrelation*>(record));
                continue;
            }
            if (kept) kept = KeepRecord(rest, record);
        }
        if (kept) {
            for (size_t n = 0; n < rest.size(); ++n) complete(rest[n], n);
        } else {
            // No memory to keep them in: a second walk.
            record = nullptr;
            for (size_t n = 0; (st = cuptiActivityGetNextRecord(buffer, validSize, &record)) == CUPTI_SUCCESS;) {
                if (record->kind != CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION) complete(record, n++);
            }
        }
        if (st != CUPTI_ERROR_MAX_LIMIT_REACHED)
            DebugLogger::error("[CUPTI] ", "Error parsing buffer: ", static_cast<int>(st));
    }
    GiveBack(buffer);
    self->forgetDroppedRecords_(dropped > 0);
}

void pushExternalCorrelation(uint32_t kind, uint64_t id) {
    const CUptiResult r =
        cuptiActivityPushExternalCorrelationId(static_cast<CUpti_ExternalCorrelationKind>(kind), id);
    if (r == CUPTI_SUCCESS) NoteOwnCorrelationPush(kind, id);
    const int32_t n = g_pushCount.fetch_add(1) + 1;
    if (r != CUPTI_SUCCESS || n <= 5) {
        const uint64_t tid = std::hash<std::thread::id>{}(std::this_thread::get_id());
        MERVO_LOG_INFO("[ExternalCorr] push #", n, " kind=", kind, " id=", id, " result=", static_cast<int>(r),
                       " tid=", tid);
    }
}

void popExternalCorrelation(uint32_t kind) {
    uint64_t lastId = 0;
    const CUptiResult r =
        cuptiActivityPopExternalCorrelationId(static_cast<CUpti_ExternalCorrelationKind>(kind), &lastId);
    if (r == CUPTI_SUCCESS) NoteOwnCorrelationPop(kind);
    const int32_t n = g_popCount.fetch_add(1) + 1;
    if (r != CUPTI_SUCCESS || n <= 5)
        MERVO_LOG_INFO("[ExternalCorr] pop #", n, " kind=", kind, " lastId=", lastId, " result=",
                       static_cast<int>(r));
}

// The resource, kernel-launch, memory-transfer and synchronisation handlers, in
// that order, are created here. Beside the callbacks on purpose: with no handler
// made in this file, the compiler would take the interface's own defaults for
// the likely target of every handler call and test for them on each one (16
// instructions more per kernel in the API callbacks).
std::vector<std::shared_ptr<ICuptiHandler>> CreateBuiltinHandlers(CuptiBackend* backend) {
    return {std::make_shared<ResourceHandler>(backend), std::make_shared<KernelLaunchHandler>(backend),
            std::make_shared<MemTransferHandler>(backend), std::make_shared<SynchronizationHandler>(backend)};
}

}  // namespace mervo