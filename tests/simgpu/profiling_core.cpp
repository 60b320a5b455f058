// Profiling state of the simulated GPU and its control functions.
#include <cstring>

#include "profiling_internal.h"
#include "simgpu_profiling_control.h"

namespace simgpu::prof {

namespace {
// ResetLocked numbers these in order from 1001, so the first metric gets 1001 and the sixth gets
// 1006.
const char* const kDefaultMetrics[] = {
    "smsp__sass_inst_executed",
    "smsp__sass_thread_inst_executed",
    "smsp__sass_sectors_mem_global",
    "smsp__sass_sectors_mem_global_ideal",
    "smsp__sass_sectors_mem_global_op_ld_ideal",
    "smsp__sass_sectors_mem_global_op_st_ideal",
};
}  // namespace

// Restores every profiling field to its starting value. The caller holds s.mu, or, as in S(), is
// the only one that can reach the state. Sampling and SASS are turned off, the record queues,
// attributes, source lines and configurations are emptied, and the stall table and metrics return
// to their defaults.
void ResetLocked(State& s) {
  s.pcEnabled = false;
  // The default indices are sparse (2, 5, 9), so a reason's index is not its position in the
  // vector.
  s.stallReasons = {{2, "smsp__pcsamp_warps_issue_stalled_long_scoreboard"},
                    {5, "smsp__pcsamp_warps_issue_stalled_math_pipe_throttle"},
                    {9, "smsp__pcsamp_warps_issue_stalled_selected"}};
  // With no override, the reported stall-reason count follows the table's size.
  s.stallCount.reset();
  s.pcRecords.clear();
  s.pcPerRead = 0;
  s.pcBufferFullSamples = 0;
  s.pcDroppedSamples = 0;
  s.pcAttributes.clear();
  s.sources.clear();
  s.profilerInitialized = false;
  s.metrics.clear();
  uint64_t id = 1001;
  for (const char* m : kDefaultMetrics) s.metrics[m] = id++;
  s.sassConfig.clear();
  s.sassEnabled = false;
  s.lazyPatching = false;
  s.instances = 1;
  s.sassRecords.clear();
  s.sassRunning.clear();
}

// Moves the running kernels' records, in their order, to the end of the completed records, then
// empties the running list. Records added as running stay out of sassRecords until this runs.
void OnDeviceSynchronized() {
  std::lock_guard<std::mutex> lk(S().mu);
  State& s = S();
  s.sassRecords.insert(s.sassRecords.end(), s.sassRunning.begin(), s.sassRunning.end());
  s.sassRunning.clear();
}

// The lambda runs once, and C++ makes that first-call initialization safe across threads. The
// state therefore starts reset before any caller can take its mutex.
State& S() {
  static State* s = [] {
    auto* st = new State;  // never destroyed: entry points may run during exit
    ResetLocked(*st);
    return st;
  }();
  return *s;
}

}  // namespace simgpu::prof

using simgpu::prof::S;

namespace {
// A null name stays null instead of being passed on. SassRecord keeps only a pointer, so the text
// is stored through simgpu::Intern rather than as the caller's buffer.
const char* InternOrNull(const char* text) { return text ? simgpu::Intern(text) : nullptr; }
}  // namespace

extern "C" {

SIMGPU_EXPORT void simgpu_prof_reset(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  simgpu::prof::ResetLocked(S());
}

// Replaces the whole table; `indices` and `names` must each hold `count` entries. A null name is
// stored as an empty string.
SIMGPU_EXPORT void simgpu_prof_set_stall_reasons(size_t count, const uint32_t* indices, const char* const* names) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().stallReasons.clear();
  for (size_t i = 0; i < count; ++i) S().stallReasons.emplace_back(indices[i], names[i] ? names[i] : "");
}

// Overrides only the count that is reported; the stall table itself is left unchanged.
SIMGPU_EXPORT void simgpu_prof_report_stall_reason_count(size_t count) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().stallCount = count;
}

SIMGPU_EXPORT void simgpu_prof_add_pc_record(uint64_t cubin_crc, uint64_t pc_offset, const char* function_name,
                                             uint32_t correlation_id, size_t stall_count,
                                             const uint32_t* stall_indices, const uint32_t* stall_samples) {
  // The record is built before the lock is taken, so the mutex covers only the append.
  simgpu::prof::PcRecord r;
  r.crc = cubin_crc;
  r.pcOffset = pc_offset;
  // A null name leaves `function` empty, which is the record's "no function" case.
  if (function_name) r.function = function_name;
  r.correlationId = correlation_id;
  for (size_t i = 0; i < stall_count; ++i) r.stalls.emplace_back(stall_indices[i], stall_samples[i]);
  std::lock_guard<std::mutex> lk(S().mu);
  S().pcRecords.push_back(std::move(r));
}

SIMGPU_EXPORT void simgpu_prof_set_pc_records_per_read(size_t n) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().pcPerRead = n;
}

// Both values overwrite earlier ones rather than adding to them.
SIMGPU_EXPORT void simgpu_prof_pc_overflow(uint64_t buffer_full_samples, uint64_t dropped_samples) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().pcBufferFullSamples = buffer_full_samples;
  S().pcDroppedSamples = dropped_samples;
}

SIMGPU_EXPORT size_t simgpu_prof_pending_pc_records(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().pcRecords.size();
}

SIMGPU_EXPORT int simgpu_prof_pc_enabled(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().pcEnabled ? 1 : 0;
}

SIMGPU_EXPORT int simgpu_prof_pc_attribute(int attribute_type, uint64_t* value) {
  std::lock_guard<std::mutex> lk(S().mu);
  auto it = S().pcAttributes.find(attribute_type);
  // Returns -1 for an attribute never set. A null `value` just tests whether it is present.
  if (it == S().pcAttributes.end()) return -1;
  if (value) *value = it->second;
  return 0;
}

SIMGPU_EXPORT void simgpu_prof_set_source_line(const char* function_name, uint64_t pc_offset, const char* file,
                                               const char* dir, uint32_t line) {
  simgpu::prof::SourceLine s;
  if (file) s.file = file;
  if (dir) s.dir = dir;
  s.line = line;
  std::lock_guard<std::mutex> lk(S().mu);
  // Keyed by function name and PC offset, with a null name stored as an empty string. A second
  // call for the same pair replaces the first, and a null file or dir leaves that part unset.
  S().sources[{function_name ? function_name : "", pc_offset}] = s;
}

SIMGPU_EXPORT void simgpu_prof_sass_set_metric(const char* name, uint64_t metric_id) {
  if (!name) return;
  std::lock_guard<std::mutex> lk(S().mu);
  // An id of 0 removes the name. Any other id adds the name or replaces its id.
  if (metric_id == 0)
    S().metrics.erase(name);
  else
    S().metrics[name] = metric_id;
}

SIMGPU_EXPORT void simgpu_prof_sass_clear_metrics(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().metrics.clear();
}

SIMGPU_EXPORT void simgpu_prof_sass_set_instances(size_t n) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().instances = n;
}

static void AddSassRecord(bool running, uint32_t cubin_crc, const char* function_name, uint32_t pc_offset,
                                               const uint64_t* metric_ids, const uint64_t* values, size_t count) {
  simgpu::prof::SassRecord r;
  r.crc = cubin_crc;
  r.function = InternOrNull(function_name);
  r.pcOffset = pc_offset;
  for (size_t i = 0; i < count; ++i) r.values.emplace_back(metric_ids[i], values[i]);
  std::lock_guard<std::mutex> lk(S().mu);
  (running ? S().sassRunning : S().sassRecords).push_back(std::move(r));
}

SIMGPU_EXPORT void simgpu_prof_sass_add_record(uint32_t cubin_crc, const char* function_name, uint32_t pc_offset,
                                               const uint64_t* metric_ids, const uint64_t* values, size_t count) {
  AddSassRecord(false, cubin_crc, function_name, pc_offset, metric_ids, values, count);
}

SIMGPU_EXPORT void simgpu_prof_sass_add_running_record(uint32_t cubin_crc, const char* function_name,
                                                       uint32_t pc_offset, const uint64_t* metric_ids,
                                                       const uint64_t* values, size_t count) {
  AddSassRecord(true, cubin_crc, function_name, pc_offset, metric_ids, values, count);
}

SIMGPU_EXPORT int simgpu_prof_sass_enabled(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().sassEnabled ? 1 : 0;
}

SIMGPU_EXPORT int simgpu_prof_sass_lazy_patching(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().lazyPatching ? 1 : 0;
}

SIMGPU_EXPORT long simgpu_prof_sass_config_count(uint32_t device_index) {
  std::lock_guard<std::mutex> lk(S().mu);
  auto it = S().sassConfig.find(device_index);
  // -1 means the device has no configuration at all, while 0 means one with no metric ids.
  return it == S().sassConfig.end() ? -1 : static_cast<long>(it->second.size());
}

SIMGPU_EXPORT int simgpu_prof_profiler_initialized(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().profilerInitialized ? 1 : 0;
}

}  // extern "C"
