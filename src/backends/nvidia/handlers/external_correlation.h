#pragma once
// The external ids CUPTI reported for correlation ids, kept until the record
// they tag (a kernel, a copy, a graph launch) takes them. Filled by the
// backend's buffer walk, read by the handlers. Process-wide: CUPTI's threads
// may deliver records while the process runs its static destructors.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mervo {

void NoteExternalCorrelation(uint32_t correlationId, uint8_t kind, uint64_t externalId);
// Takes the external kind and id CUPTI reported for a correlation id out of the map.
bool LookupAndPopExternalCorrelation(uint32_t correlationId, uint8_t* kind, uint64_t* externalId);
// At stop: a later session's records take no tag of this one.
void ForgetExternalCorrelations();
// In a forked child: the map and its lock made anew (a parent thread may have held it).
void ForgetParentExternalCorrelations();

// The map's size, stored under its lock after each change: a record looks the
// map up without the lock when nothing is tagged (the usual case).
extern std::atomic<size_t> g_externalCorrelationCount;
inline bool HasExternalCorrelations() { return g_externalCorrelationCount.load(std::memory_order_acquire) != 0; }

}  // namespace mervo
