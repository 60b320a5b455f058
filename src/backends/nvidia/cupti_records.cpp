// The activity records of kinds no handler reads, taken on the buffer
// thread: NVTX ranges, PC samples with their source lines and functions,
// synchronisations, allocations and graph launches.

#include <cupti.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/cupti_backend_shared.h"
#include "backends/nvidia/handlers/cupti_handler.h"
#include "backends/nvidia/handlers/external_correlation.h"
#include "core/ring/activity_record.h"

namespace mervo {

namespace {

// The start of an NVTX range, held from its start record until the end record with the same id
// arrives; the strings are copies, so they stay valid after CUPTI's buffer is gone.
struct NvtxMarker {
    std::string name;
    std::string domain;
    uint64_t startTs = 0;
};
// The file and line that a PC sample's sourceLocatorId resolves to.
struct SourceLocator {
    std::string file;
    uint32_t line = 0;
};

// The lookup tables CUPTI's threads fill. Leaked on purpose: an activity thread
// may still deliver a buffer while the process runs its static destructors.
struct ProcessTables {
    // Guards nvtxMarkers only, so marker traffic does not contend with the name lookups.
    std::mutex nvtxMarkersMutex;
    std::unordered_map<uint32_t, NvtxMarker> nvtxMarkers;
    // Guards both functionNames and sourceLocators, so a PC sample resolves both of its ids under
    // one lock.
    std::mutex activityNamesMutex;
    std::unordered_map<uint32_t, std::string> functionNames;
    std::unordered_map<uint32_t, SourceLocator> sourceLocators;
};

// Function-local static, so it is built once even with concurrent first calls; the object is never
// deleted.
ProcessTables& Tables() {
    static ProcessTables* tables = new ProcessTables();
    return *tables;
}

}  // namespace

void MakeRecordTables() { (void)Tables(); }
// Building a new object in place gives the child unlocked mutexes and empty maps, even if a parent
// thread held one of the locks when the fork was taken.
void ForgetParentRecordTables() { new (&Tables()) ProcessTables(); }  // the parent's entries are left behind

namespace {

// An NVTX range: its start is kept until its end arrives, which writes the record.
void HandleMarker(ProcessTables& t, const CUpti_ActivityMarker2* m, int64_t hostNs, uint64_t cuptiTs) {
    // A second start with the same id replaces the first, so only the latest start gets paired.
    if (m->flags & CUPTI_ACTIVITY_FLAG_MARKER_START) {
        std::lock_guard<std::mutex> lock(t.nvtxMarkersMutex);
        t.nvtxMarkers[m->id] = NvtxMarker{m->name ? m->name : "", m->domain ? m->domain : "", m->timestamp};
    } else if (m->flags & CUPTI_ACTIVITY_FLAG_MARKER_END) {
        NvtxMarker start;
        {
            std::lock_guard<std::mutex> lock(t.nvtxMarkersMutex);
            auto it = t.nvtxMarkers.find(m->id);
            // An end whose start was never seen, or was dropped by ForgetParentRecordTables,
            // writes no record.
            if (it == t.nvtxMarkers.end()) return;
            // Moved out under the lock; the record is built and pushed after the lock is released.
            start = std::move(it->second);
            t.nvtxMarkers.erase(it);
        }
        ActivityRecord rec{};
        rec.type = static_cast<uint8_t>(TraceType::NvtxMarker);
        CopyFixedText(rec.name, start.name);
        CopyFixedText(rec.user_scope, start.domain);
        rec.start_ns = CuptiToHostNs(start.startTs, hostNs, cuptiTs);
        // Both ends are CUPTI times, so their difference needs no clock conversion: a start at
        // 1000 and an end at 1500 give 500.
        rec.duration_ns = static_cast<int64_t>(m->timestamp - start.startTs);
        // The marker id, which matched the start to this end.
        rec.corr_id = m->id;
        Push(rec);
    }
}

// A PC sample, with the source line and function name its ids stand for.
void PushPcSample(ProcessTables& t, const CUpti_ActivityPCSampling3* p, uint32_t deviceId) {
    ActivityRecord rec{};
    rec.type = static_cast<uint8_t>(TraceType::ProfileSample);
    rec.device_id = deviceId;
    rec.corr_id = p->correlationId;
    rec.pc_offset = static_cast<uint32_t>(p->pcOffset);
    rec.sample_count = p->samples;
    rec.stall_reason = static_cast<uint32_t>(p->stallReason);
    CopyFixedText(rec.sample_source, "pc_sampling");
    {
        std::lock_guard<std::mutex> lock(t.activityNamesMutex);
        auto s = t.sourceLocators.find(p->sourceLocatorId);
        if (s != t.sourceLocators.end()) {
            CopyFixedText(rec.source_file, s->second.file);
            rec.source_line = s->second.line;
        }
        auto f = t.functionNames.find(p->functionId);
        if (f != t.functionNames.end()) CopyFixedText(rec.function_name, f->second);
    }
    Push(rec);
}

void PushSynchronization(LaunchTable& launches, const CUpti_ActivitySynchronization2* s, int64_t hostNs,
                         uint64_t cuptiTs) {
    // Computed before the lookup, because the early return below still needs the launch entry
    // removed first.
    const int64_t duration = static_cast<int64_t>(s->end - s->start);
    // Taken out even for a record that is dropped below: nothing else would.
    LaunchMeta call;
    // A correlation id missing from the launch table gives stack id 0.
    const uint64_t stackId = launches.take(s->correlationId, &call) == PendingTake::Found ? call.stackId : 0;
    // Synchronisations shorter than 100 CUPTI ticks are dropped: a start of 1000 and an end of
    // 1050 give 50, so no record is pushed.
    if (duration < 100) return;
    ActivityRecord rec{};
    rec.stack_id = stackId;
    rec.type = static_cast<uint8_t>(TraceType::Synchronization);
    rec.start_ns = CuptiToHostNs(s->start, hostNs, cuptiTs);
    rec.duration_ns = duration;
    rec.corr_id = s->correlationId;
    rec.stream_id = s->streamId;
    rec.sync_type = static_cast<uint8_t>(s->type);
    rec.event_id = s->cudaEventId;
    rec.context_id = s->contextId;
    Push(rec);
}

// A plain copy of the CUPTI record, with no join against the launch table.
void PushMemoryAlloc(const CUpti_ActivityMemory4* m, int64_t hostNs, uint64_t cuptiTs) {
    ActivityRecord rec{};
    rec.type = static_cast<uint8_t>(TraceType::MemoryAlloc);
    rec.start_ns = CuptiToHostNs(m->timestamp, hostNs, cuptiTs);
    rec.bytes = m->bytes;
    rec.address = m->address;
    rec.memory_op = static_cast<uint8_t>(m->memoryOperationType);
    rec.memory_kind = static_cast<uint8_t>(m->memoryKind);
    rec.device_id = m->deviceId;
    rec.stream_id = m->streamId;
    rec.corr_id = m->correlationId;
    Push(rec);
}

// A graph launch, joined with the call's metadata when the launch table has it.
void PushGraphLaunch(LaunchTable& launches, const CUpti_ActivityGraphTrace2* g, int64_t hostNs, uint64_t cuptiTs) {
    ActivityRecord rec{};
    rec.type = static_cast<uint8_t>(TraceType::GraphLaunch);
    rec.device_id = g->deviceId;
    rec.stream_id = g->streamId;
    rec.corr_id = g->correlationId;
    rec.graph_id = g->graphId;
    GraphLaunchMeta launch;
    // takeGraph removes the entry, so a second record with the same correlation id finds nothing.
    if (launches.takeGraph(g->correlationId, &launch)) {
        rec.api_start_ns = launch.apiEnterNs;
        rec.api_exit_ns = launch.apiExitNs;
        rec.stack_id = launch.stackId;
        if (launch.hasExternal) {
            rec.external_kind = launch.externalKind;
            rec.external_id = launch.externalId;
        }
    }
    // If the launch carried no external id, the separate external-correlation store is looked up
    // and its entry popped.
    if (!launch.hasExternal)
        (void)LookupAndPopExternalCorrelation(g->correlationId, &rec.external_kind, &rec.external_id);
    // When both times are zero, start_ns and duration_ns stay 0. An end before the start gives a
    // negative difference, which max clamps to 0.
    if (g->start != 0 || g->end != 0) {
        rec.start_ns = CuptiToHostNs(g->start, hostNs, cuptiTs);
        rec.duration_ns = std::max<int64_t>(0, static_cast<int64_t>(g->end - g->start));
    }
    Push(rec);
}

}  // namespace

// Dispatches on the record kind and ignores kinds not listed. Source-locator and function records
// only fill the tables, and PC samples read those tables later on the same buffer thread.
void CuptiBackend::handleRecord_(const CUpti_Activity* record, int64_t hostNs, uint64_t cuptiTs) {
    ProcessTables& t = Tables();
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_MARKER:
            HandleMarker(t, reinterpret_cast<const CUpti_ActivityMarker2*>(record), hostNs, cuptiTs);
            return;
        case CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR: {
            const auto* s = reinterpret_cast<const CUpti_ActivitySourceLocator*>(record);
            // A locator with no file name adds no entry, so its samples carry no source line.
            if (!s->fileName) return;
            std::lock_guard<std::mutex> lock(t.activityNamesMutex);
            t.sourceLocators[s->id] = SourceLocator{s->fileName, s->lineNumber};
            return;
        }
        case CUPTI_ACTIVITY_KIND_FUNCTION: {
            const auto* f = reinterpret_cast<const CUpti_ActivityFunction*>(record);
            // A function with no name adds no entry.
            if (!f->name) return;
            std::lock_guard<std::mutex> lock(t.activityNamesMutex);
            t.functionNames[f->id] = f->name;
            return;
        }
        case CUPTI_ACTIVITY_KIND_PC_SAMPLING:
            // The sample takes the backend's device id as it stands when the record is handled.
            PushPcSample(t, reinterpret_cast<const CUpti_ActivityPCSampling3*>(record), deviceId_.load());
            return;
        case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION:
            PushSynchronization(launches_, reinterpret_cast<const CUpti_ActivitySynchronization2*>(record), hostNs,
                                cuptiTs);
            return;
        case CUPTI_ACTIVITY_KIND_MEMORY2:
            // A graph's allocation and free nodes give these under the launch's id.
            launches_.graphNodeCame(reinterpret_cast<const CUpti_ActivityMemory4*>(record)->correlationId);
            PushMemoryAlloc(reinterpret_cast<const CUpti_ActivityMemory4*>(record), hostNs, cuptiTs);
            return;
        case CUPTI_ACTIVITY_KIND_GRAPH_TRACE:
            PushGraphLaunch(launches_, reinterpret_cast<const CUpti_ActivityGraphTrace2*>(record), hostNs, cuptiTs);
            return;
        default:
            return;
    }
}

}  // namespace mervo
