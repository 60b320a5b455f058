#pragma once
// What the reader takes from a session's files and the sections print: plain
// records and dictionaries, with nothing of the files' JSON left in them.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/record_blocks.h"

namespace mervo::report {

struct SessionInfo {
  std::string app;
  std::string session_id;
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  std::string gpu_name;
  int32_t compute_capability_major = 0;
  int32_t compute_capability_minor = 0;
  int32_t multi_processor_count = 0;
  int32_t shared_mem_per_block = 0;
  int32_t regs_per_block = 0;
  int32_t l2_cache_size = 0;
  // Records the session lost, from its "shutdown" line.
  uint64_t ring_dropped = 0;
  uint64_t cupti_dropped = 0;
  uint64_t pending_launches_dropped = 0;  // not lost: launches written without their call details
  uint64_t graph_launches_dropped = 0;
  uint64_t late_records_dropped = 0;
  uint64_t lines_not_written = 0;  // lines the session's files could not take
  uint64_t lines_not_uploaded = 0;  // in the files, not at the backend
  // What the report itself could not read.
  uint64_t unreadable_inputs = 0;
  uint64_t corrupt_lines = 0;  // lines skipped as not JSON objects
};

// Kept compact: big sessions hold millions of these. Its detail line is
// found when the records are joined, in the pass that takes their figures.
struct KernelRecord {
  int64_t duration_ns = 0;
  uint32_t name = 0;  // kernel id while reading, then an index into kernel_names
  uint32_t corr_id = 0;
  int32_t num_regs = 0;
  int32_t dyn_shared = 0;
};
static_assert(sizeof(KernelRecord) == 24);

struct KernelDetail {
  std::string grid = "?";
  std::string block = "?";
  float occupancy = -1.f;
  float reg_occupancy = -1.f;
  float smem_occupancy = -1.f;
  float warp_occupancy = -1.f;
  float block_occupancy = -1.f;
  std::string limiting_resource;
  int32_t static_shared = 0;
  int32_t local_mem_per_thread_bytes = 0;
  int32_t max_active_blocks = 0;
  std::string user_scope;
};

struct MemcpyRecord {
  int64_t duration_ns = 0;
  uint64_t bytes = 0;
  int32_t copy_kind = 0;
};

struct DeviceMetricRecord {
  int64_t ts_ns = 0;
  int32_t device_id = 0;
  int32_t gpu_util = 0, mem_util = 0, temp_c = 0, power_mw = 0;
  uint64_t used_mib = 0;
  int32_t clock_sm = 0, fan_speed_pct = 0, temp_mem_c = 0, temp_junction_c = 0, voltage_mv = 0;
  uint64_t energy_uj = 0;
  int32_t clock_mem = 0;
  uint64_t pcie_bw_bps = 0, ecc_corrected = 0, ecc_uncorrected = 0;
};

struct HostMetricRecord {
  int64_t ts_ns = 0;
  double cpu_pct = 0;
  uint64_t ram_used_mib = 0;
  uint64_t ram_total_mib = 0;
};

struct ScopeEventRecord {
  int64_t ts_ns = 0;
  uint64_t scope_instance_id = 0;
  int32_t name_id = 0;
  int32_t event_type = 0;
};

struct ProfileSampleRecord {
  int32_t function_id = 0;
  int32_t metric_id = 0;
  uint64_t metric_value = 0;
  int32_t stall_reason = 0;
  int32_t sample_kind = 0;
  int32_t reason_name = -1;  // index into reason_names, -1 for none
};

struct AggStats {
  int32_t count = 0;
  double total_ms = 0;
  double max_ms = 0;
  void add(double d) {
    ++count;
    total_ms += d;
    if (d > max_ms) max_ms = d;
  }
};

// What the kernel sections print, gathered in the one pass over the kernel
// records that joins their details and names.
struct KernelFigures {
  double total_ms = 0, min_ms = 0, max_ms = 0, median_ms = 0, p90_ms = 0, p99_ms = 0;
  std::vector<AggStats> by_name;  // by name index
  struct Detailed {
    KernelRecord record;
    int32_t detail = -1;  // index into details, -1 for none
  };
  std::vector<Detailed> first_detailed;  // by name index
  bool any_detailed = false;
  bool any_scoped = false;
  std::map<std::string, AggStats> gpu_by_scope;  // by the first part of the scope path
  AggStats gpu_scope_unknown;                     // kernels whose launch left no scope
};

// One session as read: filled by the reader, read by the sections.
struct ReportModel {
  using Dict = std::unordered_map<int32_t, std::string>;

  SessionInfo session;
  RecordBlocks<KernelRecord> kernels;
  // Rows with a duration of 0: written at stop for launches whose record never
  // came, their times estimated. Counted, and kept out of every duration figure.
  size_t estimated_kernels = 0;
  std::vector<KernelDetail> details;
  std::vector<std::string> kernel_names;
  KernelFigures kernel_figures;
  RecordBlocks<MemcpyRecord> memcpys;
  std::deque<DeviceMetricRecord> device_metrics;
  std::deque<HostMetricRecord> host_metrics;
  std::deque<ScopeEventRecord> scope_events;
  std::deque<ProfileSampleRecord> profile_samples;
  std::vector<std::string> reason_names;
  Dict kernel_dict, scope_dict, function_dict, metric_dict;
  bool sass_active = false;  // a "sass_config" line was read

  // Forgets every line read (the session's details, records and dictionaries).
  void clearRecords();

  std::string scopeName(int32_t id) const;            // "scope_<id>" when unnamed
  const std::string& functionName(int32_t id) const;  // empty when unnamed
  const std::string& metricName(int32_t id) const;    // empty when unnamed
};

}  // namespace mervo::report
