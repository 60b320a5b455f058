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

#include "core/batch_buffer.h"
#include "core/collector/backend_inputs.h"
#include "core/ring/activity_record.h"
#include "core/drop_counts.h"
#include "core/options.h"
#include "model/batch_rows.h"
#include "model/event_models.h"

namespace mervo {

class IMonitorAdapter;
class IMonitorBackend;
class Logger;

class Monitor {
public:
    using AdapterFactory = std::function<std::unique_ptr<IMonitorAdapter>(const MonitorOptions&)>;

    // The process-wide preparation of the adapter Initialize will make (the
    // loader's work: libraries looked up, the launch path bound), for a
    // caller that runs Initialize with the program's signals blocked: what
    // the loader makes it wait on then leaves the program's alarm able to
    // end it. Initialize does it as well when it was not done.
    static void Prepare(const MonitorOptions& options);
    // Nullptr, or what keeps this cycle from tracing at all (the adapter
    // asked for could not be made, or the collector has no thread); the cycle
    // is still open then, for Shutdown.
    static const char* Initialize(const MonitorOptions& options);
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
