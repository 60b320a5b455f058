#include "report/text_report.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale>
#include <string_view>

#include "json/json.h"
#include "report/format.h"
#include "report/session_files.h"

namespace mervo::report {

using json::JsonValue;

const std::string kReportRule(79, '=');

const std::map<int, std::string> kMemcpyKindNames = {
    {1, "HtoD"}, {2, "DtoH"}, {3, "HtoA"}, {4, "AtoH"}, {5, "AtoA"},
    {6, "AtoD"}, {7, "DtoA"}, {8, "DtoD"}, {9, "HtoH"}, {10, "PtoP"},
};

const std::map<int, std::string> kStallReasonNames = {
    {2, "Instruction Fetch"}, {3, "Execution Dependency"}, {4, "Memory Dependency"},
    {5, "Texture"},           {6, "Sync"},                 {7, "Constant Memory"},
    {8, "Pipe Busy"},         {9, "Memory Throttle"},      {10, "Not Selected"},
    {11, "Other"},            {12, "Sleeping"},
};

namespace {

const char* const kChannels[] = {"device", "scope", "system"};

// The handlers below read a line through either a JsonValue or a FlatValue:
// both answer the same accessors the same way.
template <typename V>
std::string_view typeOf(const V& line) {
  return line["type"].get_string();
}

bool isStartLine(std::string_view type) { return type == "job_start" || type == "init"; }

// Lines whose handlers walk nested objects or iterate members: read as a tree.
bool needsTree(std::string_view type) { return type == "dictionary_update" || isStartLine(type); }

// Dictionary keys are decimal ids, converted like strtol does (leading blanks
// and a sign accepted, stopping at the first non-digit). A key without a
// number or outside the 32-bit range is skipped, never fatal.
bool parseDictKey(const std::string& key, int32_t& id) {
  const char* begin = key.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  // Ids are written unsigned; accept the whole 32-bit range of either sign.
  if (v < std::numeric_limits<int32_t>::min() || v > static_cast<long long>(std::numeric_limits<uint32_t>::max()))
    return false;
  id = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

// Column positions of one batch line, looked up by name.
class Columns {
 public:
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
  return pos == Columns::npos ? 0 : row[pos].as_int(0);
}
template <typename V>
[[gnu::always_inline]] inline uint64_t cellU64(const V& row, size_t pos) {
  return pos == Columns::npos ? 0 : row[pos].as_uint64(0);
}
template <typename V>
[[gnu::always_inline]] inline int32_t cellI32(const V& row, size_t pos) {
  return static_cast<int32_t>(cellInt(row, pos));
}

template <typename V>
int64_t baseTime(const V& line) {
  return line.template value<int64_t>("base_time_ns", 0);
}

// base + dt without signed overflow on odd input (wraps like the writer's
// subtraction did).
int64_t absTime(int64_t base, int64_t dt) {
  return static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(dt));
}

void frame(std::ostringstream& out, const std::string& title) {
  out << "\n" << kReportRule << "\n  " << title << "\n" << kReportRule << "\n";
}

bool keepAll(int32_t top_n, size_t size) { return !(top_n > 0 && static_cast<size_t>(top_n) < size); }

// Integer from a device object: the writer's key first, then the older names.
int32_t deviceInt(const JsonValue& dev, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (dev.contains(k)) return static_cast<int32_t>(dev[k].as_int(0));
  return 0;
}

// Line types that a channel's parser reads.
bool readType(int channel, std::string_view type) {
  if (type == "job_start" || type == "init" || type == "dictionary_update" || type == "sass_config") return true;
  switch (channel) {
    case 0:
      return type == "kernel_event_batch" || type == "kernel_detail" || type == "memcpy_event_batch" ||
             type == "shutdown";
    case 1:
      return type == "scope_event_batch" || type == "profile_sample_batch";
    default:
      return type == "device_metric_batch" || type == "host_metric_batch" || type == "system_stop";
  }
}

// Lines of a type the report never reads (disassembly, source files,
// synchronisation batches, ...) are skipped before parsing. Only the writer's
// shape is recognised: "type" as the object's first or second member, and
// named once, so the parsed type could not differ. Anything else is parsed.
bool ignoredLine(int channel, std::string_view line) {
  static constexpr std::string_view kTypeFirst = "{\"type\":\"";
  static constexpr std::string_view kTypeSecond = "{\"version\":1,\"type\":\"";
  size_t start;
  if (line.substr(0, kTypeFirst.size()) == kTypeFirst) {
    start = kTypeFirst.size();
  } else if (line.substr(0, kTypeSecond.size()) == kTypeSecond) {
    start = kTypeSecond.size();
  } else {
    return false;
  }
  size_t end = line.find('"', start);
  if (end == std::string_view::npos) return false;
  std::string_view type = line.substr(start, end - start);
  if (type.find('\\') != std::string_view::npos || readType(channel, type)) return false;
  return line.find("\"type\"", end) == std::string_view::npos;
}

// Detail lines by correlation id, looked up once per kernel record when the
// details are joined: open addressing, so a look-up that finds nothing (most
// kernels have no detail line) reads one or two slots.
class CorrIndex {
 public:
  // The value kept for `corr`, and whether `value` was stored (there was none).
  std::pair<uint32_t, bool> tryEmplace(uint32_t corr, uint32_t value) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = slots_[probe(corr)];
    if (slot.value != kEmpty) return {slot.value, false};
    slot = {corr, value};
    ++used_;
    return {value, true};
  }
  // -1 when there is none.
  int64_t find(uint32_t corr) const {
    if (used_ == 0) return -1;
    const Slot& slot = slots_[probe(corr)];
    return slot.value == kEmpty ? -1 : static_cast<int64_t>(slot.value);
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    uint32_t key = 0;
    uint32_t value = kEmpty;
  };
  // The slot holding `corr`, or the empty one where it would go.
  size_t probe(uint32_t corr) const {
    const size_t mask = slots_.size() - 1;
    // Near ids near each other: the joining pass asks for them in rising order.
    size_t at = static_cast<size_t>(corr ^ (corr >> 16)) & mask;
    while (slots_[at].value != kEmpty && slots_[at].key != corr) at = (at + 1) & mask;
    return at;
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old)
      if (slot.value != kEmpty) slots_[probe(slot.key)] = slot;
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Kernel durations counted as they are read, for the median and percentiles
// in linear time (sessions hold millions of launches): the counts by a rising
// function of the value, about 64 steps to each power of two, find the bucket
// of each rank, and only the values in those buckets are ordered afterwards.
class DurationCounts {
 public:
  static size_t bucket(int64_t x) {
    if (x < 0) return 0;
    const uint64_t v = static_cast<uint64_t>(x);
    if (v < 128) return 1 + static_cast<size_t>(v);
    const int bits = 64 - __builtin_clzll(v);  // 8 to 63
    const uint64_t top = v >> (bits - 7);      // 64 to 127
    return 129 + static_cast<size_t>(bits - 8) * 64 + static_cast<size_t>(top - 64);
  }
  void add(int64_t x) {
    ++counts_[bucket(x)];
    lo_ = std::min(lo_, x);
    hi_ = std::max(hi_, x);
  }
  int64_t lo() const { return lo_; }
  int64_t hi() const { return hi_; }

  // Each rank's bucket, and its rank among the values there.
  void locate(const size_t (&ranks)[3], size_t (&target)[3], size_t (&within)[3]) const {
    for (int r = 0; r < 3; ++r) {
      uint64_t below = 0;
      size_t b = 0;
      while (below + counts_[b] <= ranks[r]) below += counts_[b++];
      target[r] = b;
      within[r] = ranks[r] - static_cast<size_t>(below);
    }
  }
  uint64_t count(size_t bucket) const { return counts_[bucket]; }

 private:
  static constexpr size_t kBuckets = 129 + 56 * 64;
  std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets, 0);
  int64_t lo_ = std::numeric_limits<int64_t>::max(), hi_ = std::numeric_limits<int64_t>::min();
};

}  // namespace

// Parsing state of one constructor run.
struct TextReport::Parser {
  TextReport& r;
  std::string session;  // chosen session id, "" = no filter
  CorrIndex detail_by_corr;
  DurationCounts durations;
  std::unordered_map<std::string, int32_t> reason_ids;
  std::string scratch;

  explicit Parser(TextReport& report) : r(report) {}

  template <typename V>
  bool otherSession(const V& line) const {
    if (session.empty()) return false;
    const auto& sid = line["session_id"];
    if (sid.type() != JsonValue::Type::String) return false;
    const std::string_view s = sid.get_string();
    return !s.empty() && s != session;
  }

  const JsonValue* parse(std::string_view text, JsonValue& holder) {
    if (text.empty() || text.front() != '{') return nullptr;
    scratch.assign(text);
    holder = json::parseJson(scratch);
    if (holder.type() != JsonValue::Type::Object) return nullptr;
    return &holder;
  }

  void startLine(const JsonValue& line) {
    if (!r.session_.app.empty()) return;
    SessionInfo& s = r.session_;
    s.app = line.value<std::string>("app", "");
    s.session_id = line.value<std::string>("session_id", "");
    s.start_ns = line.value<int64_t>("ts_ns", 0);
    const JsonValue* dev = nullptr;
    for (const char* key : {"gpu_static_devices", "cuda_static_devices", "rocm_static_devices"}) {
      const JsonValue& arr = line[key];
      if (arr.type() == JsonValue::Type::Array && !arr.empty()) {
        dev = &arr[size_t{0}];
        break;
      }
    }
    if (dev != nullptr) {
      s.gpu_name = (*dev)["name"].get_string();
      s.compute_capability_major = deviceInt(*dev, {"compute_major", "compute_capability_major", "major"});
      s.compute_capability_minor = deviceInt(*dev, {"compute_minor", "compute_capability_minor", "minor"});
      s.multi_processor_count = deviceInt(*dev, {"multi_processor_count"});
      s.shared_mem_per_block = deviceInt(*dev, {"shared_mem_per_block_bytes", "shared_mem_per_block"});
      s.regs_per_block = deviceInt(*dev, {"regs_per_block"});
      s.l2_cache_size = deviceInt(*dev, {"l2_cache_size_bytes", "l2_cache_size"});
    }
    if (s.gpu_name.empty()) {
      const JsonValue& devices = line["devices"];
      if (devices.type() == JsonValue::Type::Array && !devices.empty())
        s.gpu_name = devices[size_t{0}]["name"].get_string();
    }
  }

  static void fillDict(const JsonValue& obj, Dict& dict) {
    if (obj.type() != JsonValue::Type::Object) return;
    for (const auto& [key, value] : obj) {
      int32_t id = 0;
      if (!parseDictKey(key, id)) continue;
      dict[id] = value.get_string();
    }
  }

  void dictionaries(const JsonValue& line) {
    fillDict(line["kernel_dict"], r.kernel_dict_);
    fillDict(line["scope_name_dict"], r.scope_dict_);
    fillDict(line["function_dict"], r.function_dict_);
    fillDict(line["metric_dict"], r.metric_dict_);
  }

  template <typename V>
  void kernelBatch(const V& line) {
    Columns c(line);
    const size_t kid = c.find("kernel_id"), dur = c.find("duration_ns"), corr = c.find("corr_id"),
                 regs = c.find("num_regs"), dyn = c.find("dyn_shared");
    for (const auto& row : line["rows"].get_array()) {
      KernelRecord k;
      k.name = static_cast<uint32_t>(cellI32(row, kid));
      k.duration_ns = cellInt(row, dur);
      k.corr_id = static_cast<uint32_t>(cellInt(row, corr));
      k.num_regs = cellI32(row, regs);
      k.dyn_shared = cellI32(row, dyn);
      r.kernels_.push_back(k);
      durations.add(k.duration_ns);
    }
  }

  template <typename V>
  void kernelDetail(const V& line) {
    const uint32_t corr = static_cast<uint32_t>(line.template value<int64_t>("corr_id", 0));
    KernelDetail d;
    auto text = [&](const char* key, std::string& out) {
      const auto& v = line[key];
      if (v.type() == JsonValue::Type::String) out = v.get_string();
    };
    auto occ = [&](const char* key) -> float {
      const auto& v = line[key];
      if (v.type() != JsonValue::Type::Int && v.type() != JsonValue::Type::Double) return -1.f;
      // Clamped first: a double beyond the float range has no float value.
      double x = v.as_double(-1.0);
      if (std::isnan(x)) return -1.f;
      return static_cast<float>(std::clamp(x, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
    };
    auto num = [&](const char* key) -> int32_t {
      const auto& v = line[key];
      if (v.type() != JsonValue::Type::Int && v.type() != JsonValue::Type::Double) return 0;
      return static_cast<int32_t>(v.as_int(0));
    };
    text("grid", d.grid);
    text("block", d.block);
    d.occupancy = occ("occupancy");
    d.reg_occupancy = occ("reg_occupancy");
    d.smem_occupancy = occ("smem_occupancy");
    d.warp_occupancy = occ("warp_occupancy");
    d.block_occupancy = occ("block_occupancy");
    text("limiting_resource", d.limiting_resource);
    d.static_shared = num("static_shared");
    d.local_mem_per_thread_bytes = num("local_mem_per_thread_bytes");
    d.max_active_blocks = num("max_active_blocks");
    text("user_scope", d.user_scope);
    const auto [at, inserted] = detail_by_corr.tryEmplace(corr, static_cast<uint32_t>(r.details_.size()));
    if (inserted)
      r.details_.push_back(std::move(d));
    else
      r.details_[at] = std::move(d);
  }

  template <typename V>
  void memcpyBatch(const V& line) {
    Columns c(line);
    const size_t dur = c.find("duration_ns"), bytes = c.find("bytes"), kind = c.find("copy_kind");
    for (const auto& row : line["rows"].get_array())
      r.memcpys_.push_back({cellInt(row, dur), cellU64(row, bytes), cellI32(row, kind)});
  }

  template <typename V>
  void scopeBatch(const V& line) {
    Columns c(line);
    const int64_t base = baseTime(line);
    const size_t dt = c.find("dt_ns"), inst = c.find("scope_instance_id"), name = c.find("name_id"),
                 ev = c.find("event_type");
    for (const auto& row : line["rows"].get_array())
      r.scope_events_.push_back({absTime(base, cellInt(row, dt)), cellU64(row, inst), cellI32(row, name), cellI32(row, ev)});
  }

  template <typename V>
  void profileBatch(const V& line) {
    Columns c(line);
    const size_t fn = c.find("function_id"), metric = c.find("metric_id"), value = c.find("metric_value"),
                 stall = c.find("stall_reason"), kind = c.find("sample_kind"), reason = c.find("reason_name");
    for (const auto& row : line["rows"].get_array()) {
      ProfileSampleRecord p;
      p.function_id = cellI32(row, fn);
      p.metric_id = cellI32(row, metric);
      p.metric_value = cellU64(row, value);
      p.stall_reason = cellI32(row, stall);
      p.sample_kind = cellI32(row, kind);
      if (reason != Columns::npos && row[reason].type() == JsonValue::Type::String) {
        std::string text(row[reason].get_string());
        auto [it, inserted] = reason_ids.try_emplace(std::move(text), static_cast<int32_t>(r.reason_names_.size()));
        if (inserted) r.reason_names_.push_back(it->first);
        p.reason_name = it->second;
      }
      r.profile_samples_.push_back(p);
    }
  }

  template <typename V>
  void deviceMetricBatch(const V& line) {
    Columns c(line);
    const int64_t base = baseTime(line);
    const size_t dt = c.find("dt_ns"), dev = c.find("device_id"), gpu = c.find("gpu_util"), mem = c.find("mem_util"),
                 temp = c.find("temp_c"), power = c.find("power_mw"), used = c.find("used_mib"),
                 sm = c.find("clock_sm"), fan = c.find("fan_speed_pct"), tmem = c.find("temp_mem_c"),
                 tjunc = c.find("temp_junction_c"), volt = c.find("voltage_mv"), energy = c.find("energy_uj"),
                 cmem = c.find("clock_mem"), pcie = c.find("pcie_bw_bps"), eccc = c.find("ecc_corrected"),
                 eccu = c.find("ecc_uncorrected");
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
      r.device_metrics_.push_back(d);
    }
  }

  template <typename V>
  void hostMetricBatch(const V& line) {
    Columns c(line);
    const int64_t base = baseTime(line);
    const size_t dt = c.find("dt_ns"), cpu = c.find("cpu_pct_x100"), used = c.find("ram_used_mib"),
                 total = c.find("ram_total_mib");
    for (const auto& row : line["rows"].get_array())
      r.host_metrics_.push_back({absTime(base, cellInt(row, dt)), static_cast<double>(cellInt(row, cpu)) / 100.0,
                                 cellU64(row, used), cellU64(row, total)});
  }

  // A FlatValue never carries a line that needsTree.
  template <typename V>
  void line(int channel, const V& line) {
    const std::string_view type = typeOf(line);
    if constexpr (std::is_same_v<V, JsonValue>) {
      if (type == "dictionary_update") {
        dictionaries(line);
        return;
      }
      if (isStartLine(type)) {
        startLine(line);
        return;
      }
    }
    if (type == "sass_config") {
      r.sass_active_ = true;
      return;
    }
    switch (channel) {
      case 0:
        if (type == "kernel_event_batch") {
          kernelBatch(line);
        } else if (type == "kernel_detail") {
          kernelDetail(line);
        } else if (type == "memcpy_event_batch") {
          memcpyBatch(line);
        } else if (type == "shutdown") {
          if (line.contains("ts_ns")) r.session_.end_ns = line["ts_ns"].as_int(0);
          if (line.contains("dropped")) {
            const auto& d = line["dropped"];  // an object: only ever seen as a JsonValue
            r.session_.ring_dropped = d["ring_buffer"].as_uint64(0);
            r.session_.cupti_dropped = d["cupti"].as_uint64(0);
            r.session_.pending_launches_dropped = d["pending_launches"].as_uint64(0);
            r.session_.lines_not_written = d["write_failed"].as_uint64(0);
          }
        }
        break;
      case 1:
        if (type == "scope_event_batch") {
          scopeBatch(line);
        } else if (type == "profile_sample_batch") {
          profileBatch(line);
        }
        break;
      case 2:
        if (type == "device_metric_batch") {
          deviceMetricBatch(line);
        } else if (type == "host_metric_batch") {
          hostMetricBatch(line);
        } else if (type == "system_stop") {
          if (r.session_.end_ns == 0 && line.contains("ts_ns")) r.session_.end_ns = line["ts_ns"].as_int(0);
        }
        break;
      default:
        break;
    }
  }
};

TextReport::TextReport(const Options& options) : top_n_(options.top_n) { parseLogFiles(options); }

TextReport::~TextReport() = default;

void TextReport::parseLogFiles(const Options& options) {
  std::vector<ChannelFile> files[3];
  for (int ch = 0; ch < 3; ++ch) {
    files[ch] = findChannelFiles(options.log_dir, options.file_prefix, kChannels[ch], problems_);
    for (const auto& f : files[ch]) files_read_.push_back(f.path);
  }

  Parser parser(*this);
  JsonValue holder;
  json::FlatDocument flat;

  // First pass: the session is the last one started when the channels are
  // taken in the order device, scope, system. So the newest file holding a
  // start line, searched from the system channel back to the device channel,
  // decides, and usually only the small system file is read here. Only lines
  // that can be start lines are parsed.
  auto startedSession = [&](std::string_view text) -> std::string_view {
    if (text.empty() || text.front() != '{') return {};
    if (text.find("job_start") == std::string_view::npos && text.find("\"init\"") == std::string_view::npos) return {};
    const JsonValue* line = parser.parse(text, holder);
    if (line == nullptr || !isStartLine(typeOf(*line))) return {};
    const JsonValue& sid = (*line)["session_id"];
    return sid.type() == JsonValue::Type::String ? std::string_view(sid.get_string()) : std::string_view();
  };
  auto findSession = [&](int ch) {
    for (auto f = files[ch].rbegin(); f != files[ch].rend() && parser.session.empty(); ++f) {
      LineReader reader(f->path);
      std::string_view text;
      while (reader.next(text)) {
        const std::string_view sid = startedSession(text);
        if (!sid.empty()) parser.session = sid;
      }
    }
  };
  for (int ch = 2; ch >= 1 && parser.session.empty(); --ch) findSession(ch);

  // When no scope or system file names the session, the device files do, and
  // reading them twice costs most. So they are read once with no session
  // chosen, noting what the first pass would have found there (the last start
  // line of the newest file with one) and which sessions the lines named.
  // When no line named another session than that one, filtering by it would
  // have kept every line: the result stands. Otherwise (known at the second
  // session a line names) it is read again.
  struct Watch {
    std::vector<std::string> started;  // by device file
    std::string named;                 // the first session a line named
    bool mixed = false;                // a line named another one too
    // True once two sessions were named: the read is given up then.
    bool saw(std::string_view sid) {
      if (sid.empty() || mixed) return mixed;
      if (named.empty()) {
        named = sid;
      } else if (sid != named) {
        mixed = true;
      }
      return mixed;
    }
  };
  auto sessionOf = [](const auto& line) -> std::string_view {
    const auto& sid = line["session_id"];
    return sid.type() == JsonValue::Type::String ? std::string_view(sid.get_string()) : std::string_view();
  };

  // Second pass: every line of the chosen session (and lines without one).
  auto readChannel = [&](int ch, Watch* watch) {
    for (size_t i = 0; i < files[ch].size(); ++i) {
      LineReader reader(files[ch][i].path);
      if (!reader.ok()) {
        problems_.push_back(reader.error());
        continue;
      }
      std::string_view text;
      while (reader.next(text)) {
        if (ignoredLine(ch, text)) {
          // Not read here, but the first pass would have looked at it.
          if (watch != nullptr) {
            const std::string_view sid = startedSession(text);
            if (!sid.empty()) watch->started[i] = sid;
          }
          continue;
        }
        // Batch and detail lines are read without building a tree; whatever the
        // flat reader declines goes through the full parser.
        if (!text.empty() && text.front() == '{' && flat.parse(text) && !needsTree(typeOf(flat.root()))) {
          const json::FlatValue root = flat.root();
          if (watch != nullptr && watch->saw(sessionOf(root))) return;
          if (!parser.otherSession(root)) parser.line(ch, root);
          continue;
        }
        const JsonValue* line = parser.parse(text, holder);
        if (line == nullptr || parser.otherSession(*line)) continue;
        if (watch != nullptr) {
          if (watch->saw(sessionOf(*line))) return;
          if (isStartLine(typeOf(*line)) && (text.find("job_start") != std::string_view::npos ||
                                             text.find("\"init\"") != std::string_view::npos)) {
            const std::string_view sid = sessionOf(*line);
            if (!sid.empty()) watch->started[i] = sid;
          }
        }
        parser.line(ch, *line);
      }
      if (!reader.error().empty()) problems_.push_back(reader.error());
    }
  };

  if (parser.session.empty()) {
    const size_t problems_before = problems_.size();
    Watch watch;
    watch.started.resize(files[0].size());
    readChannel(0, &watch);
    std::string chosen;
    for (auto f = watch.started.rbegin(); f != watch.started.rend() && chosen.empty(); ++f) chosen = *f;
    // A read given up at a second session is never kept, even with no start line.
    if (!watch.mixed && (chosen.empty() || watch.named.empty() || watch.named == chosen)) {
      parser.session = chosen;
    } else {
      clearRecords();
      problems_.resize(problems_before);
      parser.detail_by_corr = CorrIndex();
      parser.durations = DurationCounts();
      parser.reason_ids.clear();
      findSession(0);
      readChannel(0, nullptr);
    }
  } else {
    readChannel(0, nullptr);
  }
  readChannel(1, nullptr);
  readChannel(2, nullptr);

  // Join details and resolve kernel names once everything is known. Small ids
  // (the writer counts from 1) find their name index in a table.
  constexpr uint32_t kUnknown = 0xFFFFFFFFu, kSmallIds = 1u << 16;
  std::vector<uint32_t> small_ids;
  std::unordered_map<int32_t, uint32_t> name_of_id;
  std::unordered_map<std::string, uint32_t> index_of_name;
  auto nameIndex = [&](int32_t id) {
    auto entry = kernel_dict_.find(id);
    std::string name = entry != kernel_dict_.end() ? entry->second : "kernel_" + std::to_string(id);
    auto [it, inserted] = index_of_name.try_emplace(name, static_cast<uint32_t>(kernel_names_.size()));
    if (inserted) kernel_names_.push_back(name);
    return it->second;
  };
  // The kernel sections' figures in the same pass, every sum in record order,
  // and the durations that share a bucket with the median or a percentile.
  KernelFigures& f = kernel_figures_;
  const DurationCounts& counts = parser.durations;
  const size_t n = kernels_.size();
  auto index = [&](double q) { return static_cast<size_t>(static_cast<double>(n - 1) * q); };
  const size_t ranks[3] = {n / 2, index(0.9), index(0.99)};
  size_t target[3] = {0, 0, 0}, within[3] = {0, 0, 0};
  std::vector<int64_t> members[3];  // by the first rank of each bucket
  const bool all_equal = n == 0 || counts.lo() == counts.hi();
  if (!all_equal) {
    counts.locate(ranks, target, within);
    for (int r = 0; r < 3; ++r)
      if (r == 0 || (target[r] != target[0] && target[r] != target[r - 1]))
        members[r].reserve(static_cast<size_t>(counts.count(target[r])));
  }
  auto gather = [&](const KernelRecord& k, int32_t detail) {
    const int64_t duration = k.duration_ns;
    const double ms = static_cast<double>(duration) / 1e6;
    if (!all_equal) {
      const size_t b = DurationCounts::bucket(duration);
      for (int r = 0; r < 3; ++r) {
        if (b == target[r]) {
          members[r].push_back(duration);
          break;
        }
      }
    }
    f.total_ms += ms;
    if (k.name >= f.by_name.size()) {
      f.by_name.resize(k.name + 1);
      f.first_detailed.resize(k.name + 1);
    }
    f.by_name[k.name].add(ms);
    if (detail < 0) return;
    const KernelDetail& d = details_[detail];
    if (f.first_detailed[k.name].detail < 0 && d.occupancy >= 0.f) {
      f.first_detailed[k.name] = {k, detail};
      f.any_detailed = true;
    }
    if (!d.user_scope.empty()) {
      f.any_scoped = true;
      f.gpu_by_scope[d.user_scope.substr(0, d.user_scope.find('|'))].add(ms);
    }
  };
  kernels_.forEach([&](KernelRecord& k) {
    const auto detail = static_cast<int32_t>(parser.detail_by_corr.find(k.corr_id));
    const int32_t id = static_cast<int32_t>(k.name);
    if (k.name < kSmallIds) {
      if (small_ids.empty()) small_ids.assign(kSmallIds, kUnknown);
      uint32_t& known = small_ids[k.name];
      if (known == kUnknown) known = nameIndex(id);
      k.name = known;
    } else {
      auto known = name_of_id.find(id);
      if (known == name_of_id.end()) known = name_of_id.emplace(id, nameIndex(id)).first;
      k.name = known->second;
    }
    gather(k, detail);
  });
  f.by_name.resize(kernel_names_.size());
  f.first_detailed.resize(kernel_names_.size());
  if (n == 0) return;
  // Durations in ms are a rising function of the integer durations, so the
  // order statistics are taken on the integers and converted after.
  int64_t at_rank[3];
  for (int r = 0; r < 3; ++r) {
    if (all_equal) {
      at_rank[r] = counts.lo();
      continue;
    }
    int q = 0;
    while (target[q] != target[r]) ++q;  // the first rank with this bucket holds its values
    std::vector<int64_t>& m = members[q];
    std::nth_element(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(within[r]), m.end());
    at_rank[r] = m[within[r]];
  }
  auto ms = [](int64_t v) { return static_cast<double>(v) / 1e6; };
  f.min_ms = ms(counts.lo());
  f.max_ms = ms(counts.hi());
  f.median_ms = ms(at_rank[0]);
  f.p90_ms = ms(at_rank[1]);
  f.p99_ms = ms(at_rank[2]);
}

void TextReport::clearRecords() {
  session_ = SessionInfo();
  kernels_.clear();
  details_.clear();
  memcpys_.clear();
  device_metrics_.clear();
  host_metrics_.clear();
  scope_events_.clear();
  profile_samples_.clear();
  reason_names_.clear();
  kernel_dict_.clear();
  scope_dict_.clear();
  function_dict_.clear();
  metric_dict_.clear();
  sass_active_ = false;
}

std::string TextReport::scopeName(int32_t id) const {
  auto it = scope_dict_.find(id);
  return it != scope_dict_.end() ? it->second : "scope_" + std::to_string(id);
}

const std::string& TextReport::functionName(int32_t id) const {
  auto it = function_dict_.find(id);
  return it != function_dict_.end() ? it->second : JsonValue::kEmptyString;
}

const std::string& TextReport::metricName(int32_t id) const {
  auto it = metric_dict_.find(id);
  return it != metric_dict_.end() ? it->second : JsonValue::kEmptyString;
}

std::string TextReport::generate() const {
  std::ostringstream out;
  // Numbers read the same under any global locale the program set.
  out.imbue(std::locale::classic());
  writeHeader(out);
  writeSessionSummary(out);
  writeKernelSummary(out);
  const auto ranked = rankedKernels();
  writeTopKernels(out, ranked);
  writeKernelDetails(out, ranked);
  writeMemcpySummary(out);
  writeSystemMetrics(out);
  writeScopeSummary(out);
  writeProfileAnalysis(out);
  return out.str();
}

void TextReport::writeHeader(std::ostringstream& out) {
  out << kReportRule << "\n" << padLeft("Mervo Session Report", 52) << "\n" << kReportRule << "\n";
}

void TextReport::writeSessionSummary(std::ostringstream& out) const {
  frame(out, "Session Summary");
  out << "  Application:          " << (session_.app.empty() ? "unknown" : session_.app) << "\n";
  if (!session_.session_id.empty()) out << "  Session ID:           " << session_.session_id << "\n";
  if (session_.start_ns > 0 && session_.end_ns > 0)
    out << "  Duration:             "
        << formatDuration(static_cast<double>(session_.end_ns - session_.start_ns) / 1e6) << "\n";
  writeLostRecords(out);
  if (session_.gpu_name.empty()) return;
  out << "  GPU Device:           " << session_.gpu_name << "\n";
  if (session_.compute_capability_major > 0)
    out << "    Compute:            " << session_.compute_capability_major << "."
        << session_.compute_capability_minor << "\n";
  if (session_.multi_processor_count > 0) out << "    SMs:                " << session_.multi_processor_count << "\n";
  if (session_.shared_mem_per_block > 0)
    out << "    Shared Mem/Block:   " << formatBytes(static_cast<uint64_t>(int64_t{session_.shared_mem_per_block}))
        << "\n";
  if (session_.regs_per_block > 0) out << "    Max Registers/Block: " << session_.regs_per_block << "\n";
  if (session_.l2_cache_size > 0)
    out << "    L2 Cache:           " << formatBytes(static_cast<uint64_t>(int64_t{session_.l2_cache_size})) << "\n";
}

// The trace is short by these records: say so before anything is read from it.
void TextReport::writeLostRecords(std::ostringstream& out) const {
  // Lines hold many records each: counted apart.
  if (session_.lines_not_written > 0) out << "  Log Lines Not Written: " << session_.lines_not_written << "\n";
  const uint64_t total = session_.ring_dropped + session_.cupti_dropped + session_.pending_launches_dropped;
  if (total == 0) return;
  out << "  Records Lost:         " << total << "\n";
  if (session_.ring_dropped > 0) out << "    Ring Buffer Full:   " << session_.ring_dropped << "\n";
  if (session_.cupti_dropped > 0) out << "    Dropped by CUPTI:   " << session_.cupti_dropped << "\n";
  if (session_.pending_launches_dropped > 0)
    out << "    Launch Cap:         " << session_.pending_launches_dropped << "\n";
}

void TextReport::writeKernelSummary(std::ostringstream& out) const {
  frame(out, "Kernel Execution Summary");
  if (kernels_.empty()) {
    out << "  (No kernel data)\n";
    return;
  }
  const KernelFigures& f = kernel_figures_;
  const size_t n = kernels_.size();
  const double total = f.total_ms, min = f.min_ms, max = f.max_ms, median = f.median_ms, p90 = f.p90_ms,
               p99 = f.p99_ms;

  out << "  Total Kernels:        " << n << "\n";
  out << "  Unique Kernels:       " << kernel_names_.size() << "\n";
  out << "  Total GPU Time:       " << formatDuration(total) << "\n";
  if (session_.start_ns > 0 && session_.end_ns > 0) {
    double wall = static_cast<double>(session_.end_ns - session_.start_ns) / 1e6;
    if (wall > 0)
      out << (sass_active_ ? "  GPU Busy (instrumented): " : "  GPU Busy:             ")
          << fixed(total / wall * 100.0, 1) << "%\n";
  }
  out << "  Avg Duration:         " << formatDuration(total / static_cast<double>(n)) << "\n";
  out << "  Median Duration:      " << formatDuration(median) << "\n";
  out << "  P90 Duration:         " << formatDuration(p90) << "\n";
  out << "  P99 Duration:         " << formatDuration(p99) << "\n";
  out << "  Min Duration:         " << formatDuration(min) << "\n";
  out << "  Max Duration:         " << formatDuration(max) << "\n";
  if (sass_active_) out << "\n  Note: SASS metrics were active - kernel durations include instrumentation overhead.\n";
}

TextReport::Ranked TextReport::rankedKernels() const {
  const std::vector<AggStats>& by_name = kernel_figures_.by_name;
  std::vector<std::pair<uint32_t, AggStats>> ranked;
  ranked.reserve(by_name.size());
  for (uint32_t i = 0; i < by_name.size(); ++i) ranked.emplace_back(i, by_name[i]);
  // Largest total first; equal totals by name, so both kernel sections agree.
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.second.total_ms != b.second.total_ms) return a.second.total_ms > b.second.total_ms;
    return kernel_names_[a.first] < kernel_names_[b.first];
  });
  if (!keepAll(top_n_, ranked.size())) ranked.resize(static_cast<size_t>(top_n_));
  return ranked;
}

void TextReport::writeTopKernels(std::ostringstream& out, const Ranked& ranked) const {
  frame(out, "Top " + std::to_string(top_n_) + " Kernels by Total GPU Time");
  if (kernels_.empty()) {
    out << "  (No kernel data)\n";
    return;
  }
  out << "  " << padRight("#", 4) << padRight("Kernel", 40) << padLeft("Calls", 6) << padLeft("Total", 12)
      << padLeft("Avg", 12) << padLeft("Max", 12) << "\n";
  out << "  " << std::string(86, '-') << "\n";
  int rank = 0;
  for (const auto& [name, s] : ranked) {
    double avg = s.count >= 1 ? s.total_ms / s.count : 0.0;
    out << "  " << padRight(std::to_string(++rank), 4)
        << padRight(truncateText(shortKernelName(kernel_names_[name]), 38), 40)
        << padLeft(std::to_string(s.count), 6) << padLeft(formatDuration(s.total_ms), 12)
        << padLeft(formatDuration(avg), 12) << padLeft(formatDuration(s.max_ms), 12) << "\n";
  }
}

void TextReport::writeKernelDetails(std::ostringstream& out, const Ranked& ranked) const {
  frame(out, "Kernel Details (Top " + std::to_string(top_n_) + ")");
  // The first detailed record of every name.
  if (!kernel_figures_.any_detailed) {
    out << "  (No kernel detail data)\n";
    return;
  }
  for (const auto& entry : ranked) {
    const auto& first = kernel_figures_.first_detailed[entry.first];
    if (first.detail < 0) continue;
    const KernelRecord* k = &first.record;
    const KernelDetail& d = details_[first.detail];
    const std::string display = shortKernelName(kernel_names_[entry.first]);
    out << "\n  " << display << "\n  " << std::string(display.size(), '=') << "\n";
    out << "    Grid:               " << d.grid << "\n";
    out << "    Block:              " << d.block << "\n";
    out << "    Occupancy:          " << fixed(static_cast<double>(d.occupancy * 100.f), 1) << "%\n";
    writeOccupancyLine(out, "Reg Occupancy", d.reg_occupancy);
    writeOccupancyLine(out, "SMem Occupancy", d.smem_occupancy);
    writeOccupancyLine(out, "Warp Occupancy", d.warp_occupancy);
    writeOccupancyLine(out, "Block Occupancy", d.block_occupancy);
    if (!d.limiting_resource.empty()) out << "    Limiting Resource:  " << d.limiting_resource << "\n";
    if (k->num_regs > 0) out << "    Registers/Thread:   " << k->num_regs << "\n";
    out << "    Shared Memory:      " << formatBytes(static_cast<uint64_t>(int64_t{k->dyn_shared})) << " dyn + "
        << formatBytes(static_cast<uint64_t>(int64_t{d.static_shared})) << " static\n";
    if (d.local_mem_per_thread_bytes >= 1)
      out << "    Register Spills:    " << d.local_mem_per_thread_bytes << " B/thread\n";
    else
      out << "    Register Spills:    none\n";
    if (d.max_active_blocks > 0 && session_.multi_processor_count > 0 && !d.grid.empty()) {
      // Blocks = product of the numbers in the grid text, saturating.
      uint64_t blocks = 1;
      bool digits = false;
      for (size_t i = 0; i < d.grid.size();) {
        if (d.grid[i] < '0' || d.grid[i] > '9') {
          ++i;
          continue;
        }
        uint64_t v = 0;
        for (; i < d.grid.size() && d.grid[i] >= '0' && d.grid[i] <= '9'; ++i)
          v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(d.grid[i] - '0');
        digits = true;
        blocks = (v != 0 && blocks > UINT64_MAX / v) ? UINT64_MAX : blocks * v;
      }
      if (digits && blocks > 0) {
        double waves = static_cast<double>(blocks) /
                       (static_cast<double>(d.max_active_blocks) * static_cast<double>(session_.multi_processor_count));
        out << "    Waves/SM:           " << fixed(waves, 2) << "\n";
      }
    }
  }
}

void TextReport::writeMemcpySummary(std::ostringstream& out) const {
  frame(out, "Memory Transfer Summary");
  if (memcpys_.empty()) {
    out << "  (No memory transfer data)\n";
    return;
  }
  struct Kind {
    uint64_t count = 0, bytes = 0;
    double ns = 0;
  };
  std::map<int32_t, Kind> kinds;
  uint64_t total = 0;
  for (const MemcpyRecord& m : memcpys_) {
    Kind& k = kinds[m.copy_kind];
    ++k.count;
    k.bytes += m.bytes;
    k.ns += static_cast<double>(m.duration_ns) / 1e6 * 1e6;
    total += m.bytes;
  }
  out << "  Total Transfers:      " << memcpys_.size() << "\n";
  out << "  Total Bytes:          " << formatBytes(total) << "\n\n";
  out << "  " << padRight("Direction", 12) << padLeft("Count", 8) << padLeft("Total Bytes", 16)
      << padLeft("Avg Throughput", 18) << "\n";
  out << "  " << std::string(54, '-') << "\n";
  for (const auto& [kind, k] : kinds) {
    auto name = kMemcpyKindNames.find(kind);
    std::string label = name != kMemcpyKindNames.end() ? name->second : "Unknown(" + std::to_string(kind) + ")";
    std::string rate = k.ns > 0 ? fixed(static_cast<double>(k.bytes) / k.ns, 2) + " GB/s" : "";
    out << "  " << padRight(label, 12) << padLeft(std::to_string(k.count), 8) << padLeft(formatBytes(k.bytes), 16)
        << padLeft(rate, 18) << "\n";
  }
}

namespace {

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

// Energy of one device: the power curve integrated, or the counter's rise.
struct DeviceEnergy {
  bool has_prev = false;
  int64_t prev_ts = 0;
  double prev_power = 0;
  double integrated = 0;
  bool power_seen = false;
  bool counter_seen = false;
  uint64_t first = 0, last = 0;
  uint64_t ecc_corrected = 0, ecc_uncorrected = 0;
};

}  // namespace

void TextReport::writeSystemMetrics(std::ostringstream& out) const {
  frame(out, "System Metrics");
  if (device_metrics_.empty() && host_metrics_.empty()) {
    out << "  (No system metric data)\n";
    return;
  }
  if (!device_metrics_.empty()) {
    double n = 0, util_sum = 0, util_peak = 0, util_min = 1e9, temp_sum = 0, temp_peak = 0, power_sum = 0,
           power_peak = 0;
    uint64_t vram_peak = 0;
    Counted sm, fan, tmem, tjunc, volt, cmem, pcie;
    std::map<int32_t, DeviceEnergy> devices;
    for (const DeviceMetricRecord& m : device_metrics_) {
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

      // Counters and the power curve belong to one device each.
      DeviceEnergy& e = devices[m.device_id];
      if (m.energy_uj != 0) {
        if (!e.counter_seen) e.first = m.energy_uj;
        e.counter_seen = true;
        e.last = m.energy_uj;
      }
      if (e.has_prev && e.prev_ts < m.ts_ns)
        e.integrated += (static_cast<double>(static_cast<uint64_t>(m.ts_ns) - static_cast<uint64_t>(e.prev_ts)) / 1e9) *
                        ((e.prev_power + static_cast<double>(m.power_mw)) * 0.5) / 1000.0;
      e.has_prev = true;
      e.prev_ts = m.ts_ns;
      e.prev_power = m.power_mw;
      if (m.power_mw > 0) e.power_seen = true;
      e.ecc_corrected = std::max(e.ecc_corrected, m.ecc_corrected);
      e.ecc_uncorrected = std::max(e.ecc_uncorrected, m.ecc_uncorrected);
    }
    bool energy_known = false;
    double energy = 0;
    uint64_t ecc_corrected = 0, ecc_uncorrected = 0;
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

    out << "  GPU Metrics:\n";
    out << "    Utilization:        avg " << fixed(util_sum / n, 1) << "%  peak " << fixed(util_peak, 0) << "%  min "
        << fixed(util_min, 0) << "%\n";
    out << "    Temperature:        avg " << fixed(temp_sum / n, 1) << " C  peak " << fixed(temp_peak, 0) << " C\n";
    if (tjunc.count > 0)
      out << "    Junction Temp:      avg " << fixed(tjunc.avg(), 1) << " C  peak " << fixed(tjunc.peak, 0) << " C\n";
    if (tmem.count > 0)
      out << "    Memory Temp:        avg " << fixed(tmem.avg(), 1) << " C  peak " << fixed(tmem.peak, 0) << " C\n";
    out << "    Power:              avg " << formatPower(power_sum / n) << "  peak " << formatPower(power_peak) << "\n";
    if (volt.count > 0)
      out << "    Voltage:            avg " << fixed(volt.avg(), 0) << " mV  peak " << fixed(volt.peak, 0) << " mV\n";
    if (energy_known)
      out << "    Energy:             "
          << (energy >= 1000.0 ? fixed(energy / 1000.0, 2) + " kJ" : fixed(energy, 2) + " J") << "\n";
    if (fan.count > 0)
      out << "    Fan Speed:          avg " << fixed(fan.avg(), 0) << "%  peak " << fixed(fan.peak, 0) << "%\n";
    out << "    VRAM Usage:         peak " << vram_peak << " MiB\n";
    if (sm.count > 0)
      out << "    SM Clock:           avg " << fixed(sm.avg(), 0) << " MHz  peak " << fixed(sm.peak, 0) << " MHz\n";
    if (cmem.count > 0)
      out << "    Memory Clock:       avg " << fixed(cmem.avg(), 0) << " MHz  peak " << fixed(cmem.peak, 0) << " MHz\n";
    if (pcie.count > 0)
      out << "    PCIe Bandwidth:     avg " << fixed(pcie.avg() / 1e9, 1) << " GB/s  peak " << fixed(pcie.peak / 1e9, 1)
          << " GB/s\n";
    if (ecc_corrected != 0 || ecc_uncorrected != 0)
      out << "    ECC Errors:         " << ecc_corrected << " corrected, " << ecc_uncorrected << " uncorrected\n";
  }
  if (!host_metrics_.empty()) {
    if (!device_metrics_.empty()) out << "\n";
    double cpu_sum = 0, cpu_peak = 0;
    uint64_t ram_peak = 0, ram_total = 0;
    for (const HostMetricRecord& h : host_metrics_) {
      cpu_sum += h.cpu_pct;
      cpu_peak = std::max(cpu_peak, h.cpu_pct);
      ram_peak = std::max(ram_peak, h.ram_used_mib);
      if (h.ram_total_mib != 0) ram_total = h.ram_total_mib;
    }
    out << "  Host Metrics:\n";
    out << "    CPU Utilization:    avg " << fixed(cpu_sum / static_cast<double>(host_metrics_.size()), 1)
        << "%  peak " << fixed(cpu_peak, 1) << "%\n";
    if (ram_total != 0)
      out << "    RAM Usage:          peak " << ram_peak << " / " << ram_total << " MiB ("
          << fixed(static_cast<double>(ram_peak) * 100.0 / static_cast<double>(ram_total), 1) << "%)\n";
  }
}

namespace {

// Largest total first, equal totals in name order.
std::vector<std::pair<std::string, TextReport::AggStats>> byTotal(
    const std::map<std::string, TextReport::AggStats>& table) {
  std::vector<std::pair<std::string, TextReport::AggStats>> rows(table.begin(), table.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.total_ms > b.second.total_ms; });
  return rows;
}

}  // namespace

void TextReport::writeScopeSummary(std::ostringstream& out) const {
  frame(out, "Scope Summary");
  const bool any_scoped = kernel_figures_.any_scoped;
  if (scope_events_.empty() && !any_scoped) {
    out << "  (No scope data)\n";
    return;
  }
  if (!scope_events_.empty()) {
    std::unordered_map<uint64_t, std::pair<int64_t, int32_t>> open;  // instance -> (begin, name id)
    std::map<std::string, AggStats> timing;
    for (const ScopeEventRecord& e : scope_events_) {
      if (e.event_type == 0) {
        open[e.scope_instance_id] = {e.ts_ns, e.name_id};
      } else if (e.event_type == 1) {
        auto it = open.find(e.scope_instance_id);
        if (it == open.end()) continue;
        // Unsigned difference avoids overflow on odd times; the result is the
        // same two's-complement value.
        int64_t diff = static_cast<int64_t>(static_cast<uint64_t>(e.ts_ns) - static_cast<uint64_t>(it->second.first));
        timing[scopeName(it->second.second)].add(static_cast<double>(diff) / 1e6);
      }
    }
    if (!timing.empty()) {
      out << "  Scope Timing (wall clock - CPU + GPU + sync + JIT):\n";
      out << "  " << padRight("Scope", 30) << padLeft("Calls", 6) << padLeft("Total", 12) << padLeft("Avg", 12)
          << padLeft("Max", 12) << "\n";
      out << "  " << std::string(72, '-') << "\n";
      for (const auto& [name, s] : byTotal(timing)) {
        double avg = s.count >= 1 ? s.total_ms / s.count : 0.0;
        out << "  " << padRight(truncateText(name, 28), 30) << padLeft(std::to_string(s.count), 6)
            << padLeft(formatDuration(s.total_ms), 12) << padLeft(formatDuration(avg), 12)
            << padLeft(formatDuration(s.max_ms), 12) << "\n";
      }
    }
  }
  if (!any_scoped) return;
  const std::map<std::string, AggStats>& gpu = kernel_figures_.gpu_by_scope;
  out << "\n  GPU Time by Scope (kernel execution only - SM time from CUPTI):\n";
  out << "  " << padRight("Scope", 30) << padLeft("Kernels", 8) << padLeft("GPU Time", 14) << padLeft("Avg", 12)
      << "\n";
  out << "  " << std::string(64, '-') << "\n";
  for (const auto& [name, s] : byTotal(gpu)) {
    double avg = s.count >= 1 ? s.total_ms / s.count : 0.0;
    out << "  " << padRight(truncateText(name, 28), 30) << padLeft(std::to_string(s.count), 8)
        << padLeft(formatDuration(s.total_ms), 14) << padLeft(formatDuration(avg), 12) << "\n";
  }
  out << "\n  Note: Scope Timing is what your CPU thread saw (includes JIT, sync, launch overhead).\n";
  out << "        GPU Time is pure kernel execution on the SM. Use GPU Time to compare kernel perf.\n";
}

namespace {

const char* const kWarpInst = "smsp__sass_inst_executed";
const char* const kThreadInst = "smsp__sass_thread_inst_executed";
const char* const kGlobalSectors = "smsp__sass_sectors_mem_global";
const char* const kIdealSectors = "smsp__sass_sectors_mem_global_ideal";
const char* const kLdIdeal = "smsp__sass_sectors_mem_global_op_ld_ideal";
const char* const kStIdeal = "smsp__sass_sectors_mem_global_op_st_ideal";

// The counter of a known metric, or null.
uint64_t* knownCounter(FuncProfile& p, const std::string& metric) {
  if (metric == kWarpInst) return &p.warp_inst_count;
  if (metric == kThreadInst) return &p.thread_inst_count;
  if (metric == kGlobalSectors) return &p.global_sector_count;
  if (metric == kIdealSectors) return &p.ideal_sector_count;
  if (metric == kLdIdeal) return &p.ld_ideal_sector_count;
  if (metric == kStIdeal) return &p.st_ideal_sector_count;
  return nullptr;
}

bool isKnownMetric(const std::string& metric) {
  for (const char* known : {kWarpInst, kThreadInst, kGlobalSectors, kIdealSectors, kLdIdeal, kStIdeal})
    if (metric == known) return true;
  return false;
}

}  // namespace

void TextReport::writeProfileAnalysis(std::ostringstream& out) const {
  frame(out, "Profile / SASS Analysis");
  if (profile_samples_.empty()) {
    out << "  (No profile sample data)\n";
    return;
  }
  std::map<std::string, FuncProfile> functions;
  for (const ProfileSampleRecord& s : profile_samples_) {
    // "name@file", "name@" and "name" are one GPU function.
    const std::string& fn = functionName(s.function_id);
    std::string key = fn.substr(0, fn.find('@'));
    if (key.empty()) key = "(unknown)";
    FuncProfile& p = functions[key];
    const std::string& metric = metricName(s.metric_id);
    if (s.stall_reason > 1) {
      std::string name;
      if (s.reason_name >= 0 && !reason_names_[s.reason_name].empty()) {
        name = stallDisplayForm(reason_names_[s.reason_name]);
      } else if (s.sample_kind != 0 || metric.empty()) {
        auto it = kStallReasonNames.find(s.stall_reason);
        name = it != kStallReasonNames.end() ? it->second : "Stall_" + std::to_string(s.stall_reason);
      } else {
        name = stallDisplayForm(metric);
      }
      p.stall_counts[name] += s.metric_value;
      p.total_stall_samples += s.metric_value;
    }
    if (uint64_t* counter = knownCounter(p, metric)) *counter += s.metric_value;
  }

  std::vector<std::pair<const std::string*, const FuncProfile*>> ranking;
  for (const auto& [name, p] : functions) ranking.emplace_back(&name, &p);
  std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
    return a.second->total_stall_samples > b.second->total_stall_samples;
  });
  if (!keepAll(top_n_, ranking.size())) ranking.resize(static_cast<size_t>(top_n_));

  for (const auto& [key, p] : ranking) {
    const std::string display = *key == "(unknown)" ? *key : shortKernelName(*key);
    out << "\n  " << display;
    if (p->total_stall_samples != 0) out << "  (" << formatCount(p->total_stall_samples) << " stall samples)";
    out << "\n  " << std::string(std::min<size_t>(display.size() + 30, 72), '-') << "\n";

    if (!p->stall_counts.empty()) {
      out << "    Stalls:\n";
      std::vector<std::pair<std::string, uint64_t>> stalls(p->stall_counts.begin(), p->stall_counts.end());
      std::stable_sort(stalls.begin(), stalls.end(), [](const auto& a, const auto& b) {
        return static_cast<double>(a.second) > static_cast<double>(b.second);
      });
      for (const auto& [name, count] : stalls) {
        double share = p->total_stall_samples != 0
                           ? 100.0 * static_cast<double>(count) / static_cast<double>(p->total_stall_samples)
                           : 0.0;
        out << "      " << padRight(truncateText(name, 26), 28) << padLeft(formatCount(count), 8)
            << padLeft(fixed(share, 1), 7) << "%  " << shareBar(share) << "\n";
      }
    }
    if (p->warp_inst_count != 0 || p->thread_inst_count != 0) out << "    Instructions:\n";
    if (p->warp_inst_count != 0) out << "      Warp Insts:           " << padLeft(formatCount(p->warp_inst_count), 16) << "\n";
    if (p->thread_inst_count != 0)
      out << "      Thread Insts:         " << padLeft(formatCount(p->thread_inst_count), 16) << "\n";
    if (p->warp_inst_count != 0 && p->thread_inst_count != 0) {
      double r = static_cast<double>(p->thread_inst_count) / static_cast<double>(p->warp_inst_count);
      int32_t t = clampToInt32(r * 10.0);
      std::string tpi = std::to_string(t / 10) + "." + std::to_string(t % 10);
      out << "      Warp Efficiency:      " << padLeft(tpi, 15) << " / 32 (" << fixed(r * 0.03125 * 100.0, 1)
          << "%)\n";
    }
    if (p->global_sector_count != 0) {
      out << "    Memory:\n";
      out << "      Global Sectors:       " << padLeft(formatCount(p->global_sector_count), 16) << "\n";
      uint64_t ideal = p->ideal_sector_count != 0 ? p->ideal_sector_count
                                                  : p->ld_ideal_sector_count + p->st_ideal_sector_count;
      if (ideal != 0) {
        out << "      Ideal Sectors:        " << padLeft(formatCount(ideal), 16)
            << (p->ideal_sector_count == 0 ? " (ld+st)" : "") << "\n";
        double eff = static_cast<double>(ideal) / static_cast<double>(p->global_sector_count) * 100.0;
        out << "      Memory Efficiency:    " << padLeft(fixed(eff, 1), 15) << "%\n";
      } else {
        out << "      Memory Efficiency:    (not available on this GPU)\n";
      }
    }
    std::vector<std::string> hints = computeHints(*p);
    if (!hints.empty()) {
      out << "    Hints:\n";
      for (const std::string& h : hints) out << "      * " << h << "\n";
    }
  }

  std::map<std::string, uint64_t> other;
  for (const ProfileSampleRecord& s : profile_samples_) {
    const std::string& metric = metricName(s.metric_id);
    if (metric.empty() || (s.stall_reason > 1 && s.sample_kind == 0) || isKnownMetric(metric)) continue;
    other[metric] += s.metric_value;
  }
  if (other.empty()) return;
  std::vector<std::pair<std::string, uint64_t>> rows(other.begin(), other.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return static_cast<double>(a.second) > static_cast<double>(b.second);
  });
  out << "\n  Other SASS Metrics:\n";
  out << "  " << padRight("Metric", 50) << padLeft("Total", 16) << "\n";
  out << "  " << std::string(66, '-') << "\n";
  for (const auto& [metric, sum] : rows)
    out << "  " << padRight(truncateText(metric, 48), 50) << padLeft(formatCount(sum), 16) << "\n";
}

}  // namespace mervo::report
