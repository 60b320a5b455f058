#pragma once
// The monitoring core's one entry: opens and closes monitoring cycles, owns the
// platform adapter and the collector thread, turns user ranges into ring records
// and forwards scope calls to the backend.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ring/activity_record.h"
#include "core/drop_counts.h"
#include "core/options.h"
#include "model/batch_rows.h"
#include "model/event_models.h"

namespace mervo {

class IMonitorAdapter;
class IMonitorBackend;
class Logger;

// One SASS metric sample handed to Monitor::PushProfileSamples.
struct ProfileSampleInput {
    int64_t timestamp_ns = 0;
    uint32_t corr_id = 0;
    uint32_t device_id = 0;
    std::string function_name;  // function-dictionary key, used unchanged
    uint32_t pc_offset = 0;
    std::string metric_name;  // empty: metric id 0
    uint64_t metric_value = 0;
    uint32_t stall_reason = 0;
    uint8_t sample_kind = 0;  // 0 stall sample, 1 metric sample
    std::string source_file;  // empty: file id 0
    uint32_t source_line = 0;
};

// The collector's rows of one batch kind. Clearing keeps the capacity.
template <typename Row>
class BatchBuffer {
public:
    void append(const Row& row) { rows_.push_back(row); }
    void clear() { rows_.clear(); }
    bool empty() const { return rows_.empty(); }
    size_t size() const { return rows_.size(); }
    const std::vector<Row>& rows() const { return rows_; }
    // Trades rows with `other` (the flush takes them out under a lock this way).
    void swap(std::vector<Row>& other) { rows_.swap(other); }

private:
    std::vector<Row> rows_;
};

class Monitor {
public:
    using AdapterFactory = std::function<std::unique_ptr<IMonitorAdapter>(const MonitorOptions&)>;

    static void Initialize(const MonitorOptions& options);
    static void Start();
    static void Stop();
    // tell_losses false: the caller tells the cycle's losses itself (TellLostRecords).
    static void Shutdown(bool tell_losses = true);

    static void RecordStart(const char* name, uint64_t stream_id, TraceType type, void** handle);
    static void RecordStop(void* handle, uint64_t unused);
    static void PushRange(const char* name);
    static void PopRange();

    // The adapter's backend, or null. The pointer is valid only while the cycle is open.
    static IMonitorBackend* GetBackend();
    // The begin returns the engine run the scope was counted in; the end hands it back.
    static uint64_t BeginProfilerScope(const char* name);
    static void EndProfilerScope(const char* name, uint64_t run);
    static void BeginPerfScope(const char* name);
    static void EndPerfScope(const char* name);
    // The backend's last performance event, taken under the same guard as the scope
    // calls (safe against a concurrent Shutdown, unlike GetBackend()->...).
    static std::optional<PerfMetricEvent> TakeLastPerfEvent();

    static void EnqueueCubinForDisassembly(uint64_t crc, const uint8_t* data, size_t size);
    static uint32_t InternScopeName(const std::string& name);
    static void PushScopeRow(const ScopeBatchRow& row);
    static void PushProfileSamples(const std::vector<ProfileSampleInput>& samples);

    // Chooses how Initialize makes its adapter; an empty function restores
    // CreateMonitorAdapter. Takes effect at the next Initialize.
    static void SetAdapterFactory(AdapterFactory factory);

    // Records the ring dropped because it stayed full, since the library was loaded.
    static uint64_t DroppedRecordCount();
    // What the cycle closed by the last Shutdown lost (all zero before the first).
    // Shutdown also prints these on standard error when any is non-zero, unless
    // its caller does.
    static DropCounts LastCycleDrops();
    static bool IsInitialized();
};

// The collector thread's body: routes ring records until the cycle closes, then
// drains the ring and flushes once more.
void CollectorLoop();

// The records-lost line on standard error, whatever the debug switch says;
// nothing when `drops` holds no loss.
void TellLostRecords(const DropCounts& drops);

}  // namespace mervo
