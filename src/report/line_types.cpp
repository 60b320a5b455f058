/*
 * Turns each decoded trace line into updates of the report model. A table maps a line's type and
 * channel to a handler. Each handler has one version for a parsed JsonValue tree and one for a
 * FlatValue, and kernel batches also have a row handler that takes cells a reader already picked
 * by column. Batch handlers look up their columns by name once per line, then read every row by
 * position, and a missing column reads as 0. State shared across calls lives in LineState: open
 * scopes, scope figures by id, interned reason names and the profile sample index. When
 * state.replay is not empty, kernel and scope rows only add their figures again instead of
 * creating records.
 */
#include "report/line_types.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <vector>

namespace mervo::report {

using json::FlatValue;
using json::JsonValue;

namespace {

// Dictionary keys are decimal ids, converted like strtol does (leading blanks
// and a sign accepted, stopping at the first non-digit). A key without a
// number or outside the 32-bit range is skipped, never fatal.
bool parseDictKey(const std::string& key, int32_t& id) {
  const char* begin = key.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  // end == begin means no digit was read, and ERANGE means the number overflowed long long. Text
  // after the digits is ignored, so "12abc" gives 12.
  if (end == begin || errno == ERANGE) return false;
  // Ids are written unsigned; accept the whole 32-bit range of either sign.
  if (v < std::numeric_limits<int32_t>::min() || v > static_cast<long long>(std::numeric_limits<uint32_t>::max()))
    return false;
  // Going through uint32_t folds the upper unsigned half onto negatives: 4294967295 becomes -1,
  // and -1 stays -1.
  id = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

// Column positions of one batch line, looked up by name.
class Columns {
 public:
  // Reads the column names once, so each row's cells are then reached by position rather than by
  // key.
  template <typename V>
  explicit Columns(const V& line) {
    const auto& cols = line["columns"].get_array();
    names_.reserve(cols.size());
    for (const auto& c : cols) names_.emplace_back(c.get_string());
  }
  // Position of a column, or npos. A repeated name keeps its last position.
  size_t find(const char* name) const {
    for (size_t i = names_.size(); i-- > 0;)
      if (names_[i] == name) return i;
    return npos;
  }
  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  std::vector<std::string> names_;
};

template <typename V>
[[gnu::always_inline]] inline int64_t cellInt(const V& row, size_t pos) {
  // A column the line lacks reads as 0 in every row instead of failing the line.
  return pos == Columns::npos ? 0 : row[pos].as_int(0);
}
template <typename V>
[[gnu::always_inline]] inline uint64_t cellU64(const V& row, size_t pos) {
  return pos == Columns::npos ? 0 : row[pos].as_uint64(0);
}
template <typename V>
[[gnu::always_inline]] inline int32_t cellI32(const V& row, size_t pos) {
  // Keeps only the low 32 bits, so a cell beyond the int32 range wraps rather than clamps.
  return static_cast<int32_t>(cellInt(row, pos));
}

template <typename V>
int64_t baseTime(const V& line) {
  // A line without base_time_ns counts its dt values from 0.
  return line.template value<int64_t>("base_time_ns", 0);
}

// base + dt without signed overflow on odd input (wraps like the writer's
// subtraction did).
int64_t absTime(int64_t base, int64_t dt) {
  // For example, base 1000 and dt -200 give 800.
  return static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(dt));
}

// Integer from a device object: the writer's key first, then the older names.
int32_t deviceInt(const JsonValue& dev, std::initializer_list<const char*> keys) {
  // Keys are tried in the order given, so the first one present wins even if a later key holds
  // another value.
  for (const char* k : keys)
    if (dev.contains(k)) return static_cast<int32_t>(dev[k].as_int(0));
  return 0;
}

// The first device of a start line's static device list, or null.
const JsonValue* firstStaticDevice(const JsonValue& line) {
  for (const char* key : {"gpu_static_devices", "cuda_static_devices", "rocm_static_devices"}) {
    const JsonValue& arr = line[key];
    // The first key with a non-empty array wins; an empty gpu list falls through to the cuda list
    // and then the rocm list.
    if (arr.type() == JsonValue::Type::Array && !arr.empty()) return &arr[size_t{0}];
  }
  return nullptr;
}

// "job_start" (or the older "init"): the first one read describes the session.
void startLine(LineState& state, const JsonValue& line) {
  SessionInfo& s = state.model.session;
  // A non-empty app marks the session as described, so later start lines, such as an init after a
  // job_start, change nothing. A start line with an empty app leaves the session open for the next
  // one.
  if (!s.app.empty()) return;
  s.app = line.value<std::string>("app", "");
  s.session_id = line.value<std::string>("session_id", "");
  s.start_ns = line.value<int64_t>("ts_ns", 0);
  if (const JsonValue* dev = firstStaticDevice(line)) {
    s.gpu_name = (*dev)["name"].get_string();
    s.compute_capability_major = deviceInt(*dev, {"compute_major", "compute_capability_major", "major"});
    s.compute_capability_minor = deviceInt(*dev, {"compute_minor", "compute_capability_minor", "minor"});
    s.multi_processor_count = deviceInt(*dev, {"multi_processor_count"});
    s.shared_mem_per_block = deviceInt(*dev, {"shared_mem_per_block_bytes", "shared_mem_per_block"});
    s.regs_per_block = deviceInt(*dev, {"regs_per_block"});
    s.l2_cache_size = deviceInt(*dev, {"l2_cache_size_bytes", "l2_cache_size"});
  }
  // The devices array supplies only the name, and only when the static list gave none.
  if (s.gpu_name.empty()) {
    const JsonValue& devices = line["devices"];
    if (devices.type() == JsonValue::Type::Array && !devices.empty())
      s.gpu_name = devices[size_t{0}]["name"].get_string();
  }
}

void fillDict(const JsonValue& obj, ReportModel::Dict& dict) {
  // A missing dictionary or any non-object member is ignored.
  if (obj.type() != JsonValue::Type::Object) return;
  for (const auto& [key, value] : obj) {
    int32_t id = 0;
    if (!parseDictKey(key, id)) continue;
    // A later entry for the same id replaces the earlier name.
    dict[id] = value.get_string();
  }
}

void dictionaryUpdate(LineState& state, const JsonValue& line) {
  ReportModel& m = state.model;
  fillDict(line["kernel_dict"], m.kernel_dict);
  fillDict(line["scope_name_dict"], m.scope_dict);
  fillDict(line["function_dict"], m.function_dict);
  fillDict(line["metric_dict"], m.metric_dict);
}

template <typename V>
void sassConfig(LineState& state, const V&) {
  // Only the line's presence matters; none of its content is read.
  state.model.sass_active = true;
}

template <typename V>
void kernelBatch(LineState& state, const V& line) {
  Columns c(line);
  const size_t kid = c.find("kernel_id"), dur = c.find("duration_ns"), corr = c.find("corr_id"),
               regs = c.find("num_regs"), dyn = c.find("dyn_shared");
  // In replay no records are created. Zero-duration rows are skipped, the ranks note each other
  // duration, and per-name sums go to kernel_figures only when name_sums is set.
  if (!state.replay.empty()) {
    for (const auto& row : line["rows"].get_array()) {
      const int64_t d = cellInt(row, dur);
      if (d == 0) continue;
      if (state.ranks != nullptr) state.ranks->note(d);
      if (state.name_sums) state.kernels.again(static_cast<uint32_t>(cellI32(row, kid)), d, state.model.kernel_figures);
    }
    return;
  }
  for (const auto& row : line["rows"].get_array()) {
    KernelRecord k;
    // Read as int32 and then reinterpreted, so a cell of 4294967295 and a cell of -1 both give
    // name 4294967295.
    k.name = static_cast<uint32_t>(cellI32(row, kid));
    k.duration_ns = cellInt(row, dur);
    k.corr_id = static_cast<uint32_t>(cellInt(row, corr));
    k.num_regs = cellI32(row, regs);
    k.dyn_shared = cellI32(row, dyn);
    state.kernels.record(k);
  }
}

// The columns kernelBatch reads, in the order of a picked row's cells.
const std::vector<std::string_view> kKernelColumns = {"kernel_id", "duration_ns", "corr_id", "num_regs", "dyn_shared"};
// These indexes must follow the order of kKernelColumns; reordering one without the other would
// swap fields.
enum KernelCell : size_t { kKid, kDur, kCorr, kRegs, kDyn };

// kernelBatch over rows the reader picked the cells of (a missing cell is 0,
// as cellInt reads one).
void kernelBatchRows(LineState& state, const FlatValue&, const json::RowPick& p) {
  if (!state.replay.empty()) {
    for (size_t r = 0; r < p.rows; ++r) {
      // Points at this row's cells, one int64 per entry of kKernelColumns.
      const int64_t* c = p.row(r);
      const int64_t d = c[kDur];
      if (d == 0) continue;
      if (state.ranks != nullptr) state.ranks->note(d);
      if (state.name_sums) state.kernels.again(static_cast<uint32_t>(static_cast<int32_t>(c[kKid])), d, state.model.kernel_figures);
    }
    return;
  }
  for (size_t r = 0; r < p.rows; ++r) {
    const int64_t* c = p.row(r);
    KernelRecord k;
    // Uses the same double cast as kernelBatch, so both paths give the same name for a given id.
    k.name = static_cast<uint32_t>(static_cast<int32_t>(c[kKid]));
    k.duration_ns = c[kDur];
    k.corr_id = static_cast<uint32_t>(c[kCorr]);
    k.num_regs = static_cast<int32_t>(c[kRegs]);
    k.dyn_shared = static_cast<int32_t>(c[kDyn]);
    state.kernels.record(k);
  }
}

// Occupancy figure of a detail line: -1 when missing or not a number.
template <typename V>
float occupancyOf(const V& line, const char* key) {
  const auto& v = line[key];
  // Strings, nulls and other types give -1, the same as a missing key.
  if (v.type() != JsonValue::Type::Int && v.type() != JsonValue::Type::Double) return -1.f;
  // Clamped first: a double beyond the float range has no float value.
  double x = v.as_double(-1.0);
  if (std::isnan(x)) return -1.f;
  // For example, 1e300 becomes FLT_MAX instead of going through an out-of-range conversion.
  return static_cast<float>(std::clamp(x, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

template <typename V>
int32_t numberOf(const V& line, const char* key) {
  const auto& v = line[key];
  if (v.type() != JsonValue::Type::Int && v.type() != JsonValue::Type::Double) return 0;
  // Non-number types give 0, and the value is cut to 32 bits.
  return static_cast<int32_t>(v.as_int(0));
}

// Keeps `out` unless the member is a string.
template <typename V>
void textOf(const V& line, const char* key, std::string& out) {
  const auto& v = line[key];
  if (v.type() == JsonValue::Type::String) out = v.get_string();
}

// The last detail line of a correlation id replaces an earlier one.
template <typename V>
void kernelDetail(LineState& state, const V& line) {
  // A missing corr_id reads as 0, so every such detail shares correlation id 0 and the last one
  // replaces the rest.
  const uint32_t corr = static_cast<uint32_t>(line.template value<int64_t>("corr_id", 0));
  KernelDetail d;
  textOf(line, "grid", d.grid);
  textOf(line, "block", d.block);
  d.occupancy = occupancyOf(line, "occupancy");
  d.reg_occupancy = occupancyOf(line, "reg_occupancy");
  d.smem_occupancy = occupancyOf(line, "smem_occupancy");
  d.warp_occupancy = occupancyOf(line, "warp_occupancy");
  d.block_occupancy = occupancyOf(line, "block_occupancy");
  textOf(line, "limiting_resource", d.limiting_resource);
  d.static_shared = numberOf(line, "static_shared");
  d.local_mem_per_thread_bytes = numberOf(line, "local_mem_per_thread_bytes");
  d.max_active_blocks = numberOf(line, "max_active_blocks");
  textOf(line, "user_scope", d.user_scope);
  // Text fields the line lacks or holds as non-strings stay as KernelDetail constructs them.
  state.kernels.detail(corr, std::move(d));
}

template <typename V>
void memcpyBatch(LineState& state, const V& line) {
  Columns c(line);
  const size_t dur = c.find("duration_ns"), bytes = c.find("bytes"), kind = c.find("copy_kind");
  ReportModel& m = state.model;
  for (const auto& row : line["rows"].get_array()) {
    const MemcpyRecord r{cellInt(row, dur), cellU64(row, bytes), cellI32(row, kind)};
    // Totals are kept both per copy_kind and overall; a line without a copy_kind column puts every
    // row under kind 0.
    TransferKind& k = m.transfer_kinds[r.copy_kind];
    ++k.count;
    k.bytes += r.bytes;
    k.ns += static_cast<double>(r.duration_ns) / 1e6 * 1e6;
    m.transfer_bytes += r.bytes;
    ++m.transfer_count;
  }
}

template <typename V>
void shutdown(LineState& state, const V& line) {
  SessionInfo& s = state.model.session;
  // A shutdown's ts_ns always replaces end_ns, even one that system_stop set earlier.
  if (line.contains("ts_ns")) s.end_ns = line["ts_ns"].as_int(0);
  if (line.contains("dropped")) {
    const auto& d = line["dropped"];  // an object: only ever seen as a JsonValue
    // Each counter missing from the object reads as 0 and overwrites any earlier value.
    s.ring_dropped = d["ring_buffer"].as_uint64(0);
    s.cupti_dropped = d["cupti"].as_uint64(0);
    s.pending_launches_dropped = d["pending_launches"].as_uint64(0);
    s.graph_launches_dropped = d["graph_launches"].as_uint64(0);
    s.late_records_dropped = d["late_records"].as_uint64(0);
    s.lines_not_written = d["write_failed"].as_uint64(0);
    s.lines_rotated_out = d["rotated_out"].as_uint64(0);
    s.lines_not_uploaded = d["upload"].as_uint64(0);
  }
}

// Begin and end rows paired by scope instance as they are read; an end
// without its begin counts nowhere. An instance leaves the table at its end.
// Read again (two ids of one name), the figures go straight to the names.
void scopeEvent(LineState& state, const ScopeEventRecord& e) {
  // In replay the event count is not raised a second time.
  const bool again = !state.replay.empty();
  if (!again) ++state.model.scope_event_count;
  auto& open = state.open_scopes;
  // event_type 0 is a begin and 1 an end; other values are counted but otherwise ignored.
  if (e.event_type == 0) {
    auto it = open.find(e.scope_instance_id);
    // A repeated begin for an instance that is still open restarts it with the new time and name.
    if (it != open.end())
      it->second = {e.ts_ns, e.name_id};
    else if (open.size() < kOpenScopeLimit)
      open.emplace(e.scope_instance_id, std::make_pair(e.ts_ns, e.name_id));
  } else if (e.event_type == 1) {
    auto it = open.find(e.scope_instance_id);
    if (it == open.end()) return;
    // Unsigned difference avoids overflow on odd times; the result is the
    // same two's-complement value.
    int64_t diff = static_cast<int64_t>(static_cast<uint64_t>(e.ts_ns) - static_cast<uint64_t>(it->second.first));
    const double ms = static_cast<double>(diff) / 1e6;
    // In replay the figure is filed under the scope's name from scopeName; otherwise it is filed
    // under the raw name id in scope_by_id.
    if (again)
      state.model.scope_timing[state.model.scopeName(it->second.second)].add(ms);
    else
      state.scope_by_id[it->second.second].add(ms);
    open.erase(it);
  }
}

template <typename V>
void scopeBatch(LineState& state, const V& line) {
  Columns c(line);
  // Row times are offsets from the line's base: base 5000 and dt_ns 250 give a time of 5250.
  const int64_t base = baseTime(line);
  const size_t dt = c.find("dt_ns"), inst = c.find("scope_instance_id"), name = c.find("name_id"),
               ev = c.find("event_type");
  for (const auto& row : line["rows"].get_array())
    scopeEvent(state, {absTime(base, cellInt(row, dt)), cellU64(row, inst), cellI32(row, name), cellI32(row, ev)});
}

template <typename V>
void profileBatch(LineState& state, const V& line) {
  Columns c(line);
  const size_t fn = c.find("function_id"), metric = c.find("metric_id"), value = c.find("metric_value"),
               stall = c.find("stall_reason"), kind = c.find("sample_kind"), reason = c.find("reason_name");
  ReportModel& m = state.model;
  for (const auto& row : line["rows"].get_array()) {
    ProfileSampleRecord p;
    p.function_id = cellI32(row, fn);
    p.metric_id = cellI32(row, metric);
    p.metric_value = cellU64(row, value);
    p.stall_reason = cellI32(row, stall);
    p.sample_kind = cellI32(row, kind);
    // reason_name strings are interned: the first time a text appears it gets the next index in
    // reason_names, and later rows reuse that index. Rows without a string cell keep the record's
    // default reason_name.
    if (reason != Columns::npos && row[reason].type() == JsonValue::Type::String) {
      std::string text(row[reason].get_string());
      auto [it, inserted] = state.reason_ids.try_emplace(std::move(text), static_cast<int32_t>(m.reason_names.size()));
      if (inserted) m.reason_names.push_back(it->first);
      p.reason_name = it->second;
    }
    // Rows that agree on all five key fields collapse into one sample whose metric_value is their
    // sum; two rows with values 3 and 4 give one sample of 7.
    const ProfileKey key{p.function_id, p.metric_id, p.stall_reason, p.sample_kind, p.reason_name};
    // profile_index stores positions in profile_samples, so that vector may only grow while the
    // index is in use.
    auto [at, inserted] = state.profile_index.try_emplace(key, m.profile_samples.size());
    if (inserted)
      m.profile_samples.push_back(p);
    else
      m.profile_samples[at->second].metric_value += p.metric_value;
  }
}

template <typename V>
void deviceMetricBatch(LineState& state, const V& line) {
  Columns c(line);
  // Each row's ts_ns is the line's base plus the row's dt_ns, as in scope batches.
  const int64_t base = baseTime(line);
  const size_t dt = c.find("dt_ns"), dev = c.find("device_id"), gpu = c.find("gpu_util"), mem = c.find("mem_util"),
               temp = c.find("temp_c"), power = c.find("power_mw"), used = c.find("used_mib"), sm = c.find("clock_sm"),
               fan = c.find("fan_speed_pct"), tmem = c.find("temp_mem_c"), tjunc = c.find("temp_junction_c"),
               volt = c.find("voltage_mv"), energy = c.find("energy_uj"), cmem = c.find("clock_mem"),
               pcie = c.find("pcie_bw_bps"), eccc = c.find("ecc_corrected"), eccu = c.find("ecc_uncorrected");
  for (const auto& row : line["rows"].get_array()) {
    DeviceMetricRecord d;
    d.ts_ns = absTime(base, cellInt(row, dt));
    d.device_id = cellI32(row, dev);
    d.gpu_util = cellI32(row, gpu);
    d.mem_util = cellI32(row, mem);
    d.temp_c = cellI32(row, temp);
    d.power_mw = cellI32(row, power);
    d.used_mib = cellU64(row, used);
    d.clock_sm = cellI32(row, sm);
    d.fan_speed_pct = cellI32(row, fan);
    d.temp_mem_c = cellI32(row, tmem);
    d.temp_junction_c = cellI32(row, tjunc);
    d.voltage_mv = cellI32(row, volt);
    d.energy_uj = cellU64(row, energy);
    d.clock_mem = cellI32(row, cmem);
    d.pcie_bw_bps = cellU64(row, pcie);
    d.ecc_corrected = cellU64(row, eccc);
    d.ecc_uncorrected = cellU64(row, eccu);
    state.model.gpu_metrics.add(d);
  }
}

template <typename V>
void hostMetricBatch(LineState& state, const V& line) {
  Columns c(line);
  const int64_t base = baseTime(line);
  const size_t dt = c.find("dt_ns"), cpu = c.find("cpu_pct_x100"), used = c.find("ram_used_mib"),
               total = c.find("ram_total_mib");
  for (const auto& row : line["rows"].get_array())
    state.model.host_metrics.add({absTime(base, cellInt(row, dt)), static_cast<double>(cellInt(row, cpu)) / 100.0,
                                  cellU64(row, used), cellU64(row, total)});
}

// The session's end when no shutdown line gave it.
template <typename V>
void systemStop(LineState& state, const V& line) {
  SessionInfo& s = state.model.session;
  // An end_ns of 0 counts as unset, so system_stop fills the end only when no shutdown has; a
  // shutdown read later still overwrites it.
  if (s.end_ns == 0 && line.contains("ts_ns")) s.end_ns = line["ts_ns"].as_int(0);
}

// Each channel is one bit of a mask, and kAny lets a type be found on every channel.
constexpr unsigned kDevice = 1u << kDeviceChannel, kScope = 1u << kScopeChannel, kSystem = 1u << kSystemChannel,
                   kAny = kDevice | kScope | kSystem;

// The busiest types first: the table is searched in order.
const LineType kLineTypes[] = {
    {"kernel_event_batch", kDevice, &kernelBatch<JsonValue>, &kernelBatch<FlatValue>, &kKernelColumns,
     &kernelBatchRows},
    {"kernel_detail", kDevice, &kernelDetail<JsonValue>, &kernelDetail<FlatValue>},
    {"memcpy_event_batch", kDevice, &memcpyBatch<JsonValue>, &memcpyBatch<FlatValue>},
    {"scope_event_batch", kScope, &scopeBatch<JsonValue>, &scopeBatch<FlatValue>},
    {"profile_sample_batch", kScope, &profileBatch<JsonValue>, &profileBatch<FlatValue>},
    {"device_metric_batch", kSystem, &deviceMetricBatch<JsonValue>, &deviceMetricBatch<FlatValue>},
    {"host_metric_batch", kSystem, &hostMetricBatch<JsonValue>, &hostMetricBatch<FlatValue>},
    {"dictionary_update", kAny, &dictionaryUpdate, nullptr},
    {"job_start", kAny, &startLine, nullptr},
    {"init", kAny, &startLine, nullptr},
    {"sass_config", kAny, &sassConfig<JsonValue>, &sassConfig<FlatValue>},
    {"shutdown", kDevice, &shutdown<JsonValue>, &shutdown<FlatValue>},
    {"system_stop", kSystem, &systemStop<JsonValue>, &systemStop<FlatValue>},
};

}  // namespace

const LineType* findLineType(int channel, std::string_view type) {
  // channel must be smaller than the bit width of unsigned, because a larger shift is undefined.
  const unsigned bit = 1u << channel;
  // The table is searched in order, and the first entry whose mask holds the channel and whose
  // type matches wins. As a result, shutdown is found only on the device channel and system_stop
  // only on the system channel.
  for (const LineType& t : kLineTypes)
    if ((t.channels & bit) != 0 && t.type == type) return &t;
  // A type that is unknown, or not enabled for this channel, gives null.
  return nullptr;
}

}  // namespace mervo::report
