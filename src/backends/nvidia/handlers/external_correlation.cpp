/*
 * Keeps a process-wide map from CUPTI correlation id to an external kind and id, guarded by one
 * mutex. An atomic copy of the map's size lets readers skip the lock when the map is empty. A note
 * overwrites any earlier entry for the same id, and a lookup removes what it finds.
 */
#include "backends/nvidia/handlers/external_correlation.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace mervo {

std::atomic<size_t> g_externalCorrelationCount{0};

namespace {

struct ExternalCorrelation {
    uint8_t kind = 0;
    uint64_t id = 0;
};

// Leaked on purpose (see the header).
struct ExternalTable {
    std::mutex mutex;
    std::unordered_map<uint32_t, ExternalCorrelation> byCorrelation;  // its size: g_externalCorrelationCount
};

ExternalTable& Table() {
    // Allocated once and never deleted, so calls made during static destruction still find it.
    static ExternalTable* table = new ExternalTable();
    return *table;
}

}  // namespace

void NoteExternalCorrelation(uint32_t correlationId, uint8_t kind, uint64_t externalId) {
    ExternalTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.byCorrelation[correlationId] = ExternalCorrelation{kind, externalId};
    g_externalCorrelationCount.store(t.byCorrelation.size(), std::memory_order_release);
}

bool LookupAndPopExternalCorrelation(uint32_t correlationId, uint8_t* kind, uint64_t* externalId) {
    // With the stored count at zero, the lock is not taken at all.
    if (!HasExternalCorrelations()) return false;
    ExternalTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.byCorrelation.find(correlationId);
    if (it == t.byCorrelation.end()) return false;
    // Either out-pointer may be null, as when a caller only drops the entry.
    if (kind) *kind = it->second.kind;
    if (externalId) *externalId = it->second.id;
    t.byCorrelation.erase(it);
    g_externalCorrelationCount.store(t.byCorrelation.size(), std::memory_order_release);
    return true;
}

void ForgetExternalCorrelations() {
    ExternalTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.byCorrelation.clear();
    g_externalCorrelationCount.store(0, std::memory_order_release);
}

void ForgetParentExternalCorrelations() {
    // Constructs a fresh table over the old storage without destroying it, so a mutex held at the
    // fork is never waited on.
    new (&Table()) ExternalTable();  // the parent's entries are left behind
    g_externalCorrelationCount.store(0);
}

}  // namespace mervo
