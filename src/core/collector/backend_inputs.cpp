/*
 * Turns back-end samples into profile-sample batch rows and hands cubins to the dictionary
 * manager's disassembly queue. PushProfileSamples interns every name outside g_batchMutex, then
 * appends all rows under one lock, so a flush, which swaps the batch out under that lock, takes
 * none or all of one call's rows.
 */
#include "core/collector/backend_inputs.h"

#include <mutex>
#include <utility>

#include "core/monitor_state.h"

namespace mervo {

void PushProfileSamples(const std::vector<ProfileSampleInput>& samples) {
    if (samples.empty()) return;
    // Read once per call: every sample is tagged with the scope begun last when the call starts.
    const uint32_t scope_id = g_lastBegunScopeNameId.load(std::memory_order_acquire);
    DictionaryManager& dm = g_dictionaryManager;
    // Ids first (interning may read a source file), then append under the lock.
    std::vector<ProfileSampleBatchRow> rows;
    rows.reserve(samples.size());
    for (const ProfileSampleInput& in : samples) {
        ProfileSampleBatchRow row;
        row.ts_ns = in.timestamp_ns;
        row.corr_id = in.corr_id;
        row.device_id = in.device_id;
        row.function_id = dm.internFunction(in.function_name);
        row.pc_offset = in.pc_offset;
        row.metric_id = in.metric_name.empty() ? 0 : dm.internMetric(in.metric_name);
        row.metric_value = in.metric_value;
        row.stall_reason = in.stall_reason;
        row.sample_kind = in.sample_kind;
        row.scope_name_id = scope_id;
        row.source_file_id = dm.internSourceFile(in.source_file);
        row.source_line = in.source_line;
        rows.push_back(row);
    }
    std::lock_guard<std::mutex> lock(g_batchMutex);
    for (const auto& row : rows) g_profileSampleBatch.append(row);
    // Past kEarlyFlushRows the flag asks the collector thread for an early flush.
    if (g_profileSampleBatch.size() > kEarlyFlushRows) g_sharedBatchFull.store(true, std::memory_order_relaxed);
}

void EnqueueCubinForDisassembly(uint64_t crc, const uint8_t* data, size_t size) {
    g_dictionaryManager.enqueueDisassembly(crc, data, size);
}

void EnqueueCubinForDisassembly(uint64_t crc, SpilledCubin spilled) {
    g_dictionaryManager.enqueueDisassembly(crc, std::move(spilled));
}

}  // namespace mervo
