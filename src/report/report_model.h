#pragma once
// What the reader takes from a session's files and the sections print: plain
// records and dictionaries, with nothing of the files' JSON left in them.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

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
  uint64_t copies_without_call = 0;       // not lost: copies and sets written without their call details
  uint64_t lines_not_uploaded = 0;  // in the files, not at the backend
  // What the report itself could not read.
  uint64_t unreadable_inputs = 0;
  uint64_t inputs_cut_short = 0;  // of those: read up to a damage, what came before it counted
  uint64_t corrupt_lines = 0;  // lines skipped as not JSON objects
  uint64_t graph_launches_dropped = 0;
  uint64_t copies_dropped = 0;  // copies seen called whose record never came: in no transfer figure
  uint64_t sets_dropped = 0;
  uint64_t late_records_dropped = 0;
  uint64_t collector_dropped = 0;
  uint64_t lines_not_written = 0;  // lines the session's files could not take
  uint64_t lines_rotated_out = 0;  // lines in files rotation deleted past its cap
  // Other sessions that wrote to the same files while this one ran.
  uint64_t concurrent_sessions = 0;
};

// One kernel row as read; kept only while it waits for its detail line.
struct KernelRecord {
  int64_t duration_ns = 0;
  uint32_t name = 0;  // kernel id while reading, then an index into kernel_names
  uint32_t corr_id = 0;
  int32_t num_regs = 0;
  int32_t dyn_shared = 0;
};
static_assert(sizeof(KernelRecord) == 24);

// A field added here is kept by the kernel join's window too (its Line).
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
  // Of the scope path recorded with the launch, only what the report shows:
  // whether there was one, and its outermost part.
  bool scoped = false;
  std::string top_scope;
};

struct MemcpyRecord {
  int64_t duration_ns = 0;
  uint64_t bytes = 0;
  int32_t copy_kind = 0;
};

// The transfers of one copy direction, summed in record order.
struct TransferKind {
  uint64_t count = 0, bytes = 0;
  double ns = 0;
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

// Sum, count and peak of a metric fed only by rows that carry it.
struct Counted {
  uint64_t count = 0;
  double sum = 0;
  double peak = 0;
  void add(double v) {
    ++count;
    sum += v;
    if (v > peak) peak = v;
  }
  double avg() const { return sum / static_cast<double>(count); }
};

// Energy and error counts of one device: the power curve integrated, or the
// counter's rise. Counters and the power curve belong to one device each.
struct DeviceEnergy {
  bool has_prev = false;
  int64_t prev_ts = 0;
  double prev_power = 0;
  double integrated = 0;
  bool power_seen = false;
  bool counter_seen = false;
  uint64_t first = 0, last = 0;
  uint64_t ecc_corrected = 0, ecc_uncorrected = 0;

  void add(const DeviceMetricRecord& m) {
    if (m.energy_uj != 0) {
      if (!counter_seen) first = m.energy_uj;
      counter_seen = true;
      last = m.energy_uj;
    }
    if (has_prev && prev_ts < m.ts_ns)
      integrated += (static_cast<double>(static_cast<uint64_t>(m.ts_ns) - static_cast<uint64_t>(prev_ts)) / 1e9) *
                    ((prev_power + static_cast<double>(m.power_mw)) * 0.5) / 1000.0;
    has_prev = true;
    prev_ts = m.ts_ns;
    prev_power = m.power_mw;
    if (m.power_mw > 0) power_seen = true;
    ecc_corrected = std::max(ecc_corrected, m.ecc_corrected);
    ecc_uncorrected = std::max(ecc_uncorrected, m.ecc_uncorrected);
  }
};

// What the GPU table prints, over every device's samples, taken in file order.
struct GpuFigures {
  double n = 0, util_sum = 0, util_peak = 0, util_min = 1e9, temp_sum = 0, temp_peak = 0, power_sum = 0,
         power_peak = 0;
  uint64_t vram_peak = 0;
  Counted sm, fan, tmem, tjunc, volt, cmem, pcie;
  bool energy_known = false;
  double energy = 0;
  uint64_t ecc_corrected = 0, ecc_uncorrected = 0;
  std::map<int32_t, DeviceEnergy> devices;

  void add(const DeviceMetricRecord& m) {
    ++n;
    util_sum += m.gpu_util;
    util_peak = std::max(util_peak, static_cast<double>(m.gpu_util));
    util_min = std::min(util_min, static_cast<double>(m.gpu_util));
    temp_sum += m.temp_c;
    temp_peak = std::max(temp_peak, static_cast<double>(m.temp_c));
    power_sum += m.power_mw;
    power_peak = std::max(power_peak, static_cast<double>(m.power_mw));
    vram_peak = std::max(vram_peak, m.used_mib);
    if (m.clock_sm > 0) sm.add(m.clock_sm);
    if (m.fan_speed_pct > 0) fan.add(m.fan_speed_pct);
    if (m.temp_mem_c > 0) tmem.add(m.temp_mem_c);
    if (m.temp_junction_c > 0) tjunc.add(m.temp_junction_c);
    if (m.voltage_mv > 0) volt.add(m.voltage_mv);
    if (m.clock_mem > 0) cmem.add(m.clock_mem);
    if (m.pcie_bw_bps != 0) pcie.add(static_cast<double>(m.pcie_bw_bps));
    devices[m.device_id].add(m);
  }

  // The devices' energy and errors, summed in device order, once every sample is in.
  void addDevices() {
    for (const auto& [id, e] : devices) {
      if (e.power_seen && e.integrated > 0) {
        energy += e.integrated;
        energy_known = true;
      } else if (e.counter_seen && e.first < e.last) {
        energy += static_cast<double>(e.last - e.first) / 1e6;
        energy_known = true;
      }
      ecc_corrected += e.ecc_corrected;
      ecc_uncorrected += e.ecc_uncorrected;
    }
  }
};

// What the host table prints, taken in file order.
struct HostFigures {
  uint64_t n = 0;
  double cpu_sum = 0, cpu_peak = 0;
  uint64_t ram_peak = 0, ram_total = 0;

  void add(const HostMetricRecord& h) {
    ++n;
    cpu_sum += h.cpu_pct;
    cpu_peak = std::max(cpu_peak, h.cpu_pct);
    ram_peak = std::max(ram_peak, h.ram_used_mib);
    if (h.ram_total_mib != 0) ram_total = h.ram_total_mib;
  }
};

struct ScopeEventRecord {
  int64_t ts_ns = 0;
  uint64_t scope_instance_id = 0;
  int32_t name_id = 0;
  int32_t event_type = 0;
};

// Samples with equal fields but the value, summed: the sections add values only.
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
  // Another table's figures for the same name (two ids naming one kernel or scope).
  void merge(const AggStats& other) {
    count += other.count;
    total_ms += other.total_ms;
    if (other.max_ms > max_ms) max_ms = other.max_ms;
  }
};

// What the kernel sections print, gathered as the kernel records are read and
// joined with their details.
struct KernelFigures {
  double total_ms = 0, min_ms = 0, max_ms = 0, median_ms = 0, p90_ms = 0, p99_ms = 0;
  std::vector<AggStats> by_name;  // by name index
  struct Detailed {
    KernelRecord record;
    bool present = false;
    KernelDetail detail;
  };
  std::vector<Detailed> first_detailed;  // by name index
  bool any_detailed = false;
  bool any_scoped = false;
  std::map<std::string, AggStats> gpu_by_scope;  // by the first part of the scope path
  AggStats gpu_scope_unknown;                     // kernels whose launch left no scope
};

// One session as read: what its sections show, summed as the lines pass, so
// that it grows with the names and scopes a session has, never with its rows.
struct ReportModel {
  using Dict = std::unordered_map<int32_t, std::string>;

  SessionInfo session;
  uint64_t kernel_count = 0;
  // Rows with a duration of 0: written at stop for launches whose record never
  // came, their times estimated. Counted, and kept out of every duration figure.
  size_t estimated_kernels = 0;
  std::vector<std::string> kernel_names;
  KernelFigures kernel_figures;
  uint64_t transfer_count = 0, transfer_bytes = 0;
  std::map<int32_t, TransferKind> transfer_kinds;
  GpuFigures gpu_metrics;
  HostFigures host_metrics;
  uint64_t scope_event_count = 0;
  std::map<std::string, AggStats> scope_timing;  // by scope name
  std::vector<ProfileSampleRecord> profile_samples;
  std::vector<std::string> reason_names;
  Dict kernel_dict, scope_dict, function_dict, metric_dict;
  bool sass_active = false;  // a "sass_config" line was read

  // Forgets every line read (the session's figures and dictionaries).
  void clearRecords();

  std::string scopeName(int32_t id) const;            // "scope_<id>" when unnamed
  const std::string& functionName(int32_t id) const;  // empty when unnamed
  const std::string& metricName(int32_t id) const;    // empty when unnamed
};

}  // namespace mervo::report
