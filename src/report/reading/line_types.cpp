#include "report/reading/line_types.h"

#include <cstring>

#include "json/scan_steps.h"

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

// Integer from a device object: the writer's key first, then the older names.
int32_t deviceInt(const JsonValue& dev, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (dev.contains(k)) return static_cast<int32_t>(dev[k].as_int(0));
  return 0;
}

// The first device of a start line's static device list, or null.
const JsonValue* firstStaticDevice(const JsonValue& line) {
  for (const char* key : {"gpu_static_devices", "cuda_static_devices", "rocm_static_devices"}) {
    const JsonValue& arr = line[key];
    if (arr.type() == JsonValue::Type::Array && !arr.empty()) return &arr[size_t{0}];
  }
  return nullptr;
}

// "job_start" (or the older "init"): the first one read describes the session.
void startLine(LineState& state, const JsonValue& line) {
  SessionInfo& s = state.model.session;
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
  if (s.gpu_name.empty()) {
    const JsonValue& devices = line["devices"];
    if (devices.type() == JsonValue::Type::Array && !devices.empty())
      s.gpu_name = devices[size_t{0}]["name"].get_string();
  }
}

void fillDict(const JsonValue& obj, ReportModel::Dict& dict) {
  if (obj.type() != JsonValue::Type::Object) return;
  for (const auto& [key, value] : obj) {
    int32_t id = 0;
    if (!parseDictKey(key, id)) continue;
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
  state.model.sass_active = true;
}

template <typename V>
void kernelBatch(LineState& state, const V& line) {
  Columns c(line);
  const size_t kid = c.find("kernel_id"), dur = c.find("duration_ns"), corr = c.find("corr_id"),
               regs = c.find("num_regs"), dyn = c.find("dyn_shared");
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
enum KernelCell : size_t { kKid, kDur, kCorr, kRegs, kDyn };

// kernelBatch over rows the reader picked the cells of (a missing cell is 0,
// as cellInt reads one).
void kernelBatchRows(LineState& state, const FlatValue&, const json::RowPick& p) {
  if (!state.replay.empty()) {
    for (size_t r = 0; r < p.rows; ++r) {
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
  if (v.type() != JsonValue::Type::Int && v.type() != JsonValue::Type::Double) return -1.f;
  // Clamped first: a double beyond the float range has no float value.
  double x = v.as_double(-1.0);
  if (std::isnan(x)) return -1.f;
  return static_cast<float>(std::clamp(x, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

template <typename V>
int32_t numberOf(const V& line, const char* key) {
  const auto& v = line[key];
  if (v.type() != JsonValue::Type::Int && v.type() != JsonValue::Type::Double) return 0;
  return static_cast<int32_t>(v.as_int(0));
}

// Keeps `out` unless the member is a string.
template <typename V>
void textOf(const V& line, const char* key, std::string& out) {
  const auto& v = line[key];
  if (v.type() == JsonValue::Type::String) out = v.get_string();
}

// What a detail keeps of its scope path.
void keepScope(std::string_view path, KernelDetail& d) {
  d.scoped = !path.empty();
  const std::string_view top = path.substr(0, path.find('|'));
  if (std::string_view(d.top_scope) != top) d.top_scope.assign(top);
}

// The last detail line of a correlation id replaces an earlier one.
template <typename V>
void kernelDetail(LineState& state, const V& line) {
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
  std::string scope;
  textOf(line, "user_scope", scope);
  keepScope(scope, d);
  state.kernels.detail(corr, d);
}

// The writer's shape of a detail line, step by step: literals, strings
// without escapes and numbers, each number followed by ',' or the final '}'.
class WrittenDetail {
 public:
  WrittenDetail(std::string_view line, size_t from) : line_(line), at_(from) {}

  // A literal of known length: compared in a few words.
  // Inlined, as the other steps: a call costs as much as the step.
  template <size_t N>
  [[gnu::always_inline]] bool lit(const char (&text)[N]) {
    constexpr size_t n = N - 1;
    if (line_.size() - at_ < n || !same<n>(line_.data() + at_, text)) return false;
    at_ += n;
    return true;
  }
  // n bytes equal, compared a word at a time (unrolled: n is known); the
  // last word overlaps the one before, so no byte is compared alone.
  template <size_t n>
  [[gnu::always_inline]] static bool same(const char* a, const char* b) {
    if constexpr (n < 8) {
      return std::memcmp(a, b, n) == 0;
    } else {
      uint64_t diff = 0;
      for (size_t i = 0; i + 8 <= n; i += 8) diff |= word(a + i) ^ word(b + i);
      if constexpr (n % 8 != 0) diff |= word(a + n - 8) ^ word(b + n - 8);
      return diff == 0;
    }
  }
  static uint64_t word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // The digits from p on: their count, their value into acc. Most are one
  // digit; longer runs are read a word at a time when one fits (the first
  // byte that is not a digit has its top bit set below, and no byte before
  // it borrows or carries).
  [[gnu::always_inline]] static size_t digits(const char*& p, const char* end, uint64_t& acc) {
    if (end - p >= 8 && json::isDigit(p[0])) {
      if (!json::isDigit(p[1])) {
        acc = static_cast<uint64_t>(*p++ - '0');
        return 1;
      }
      const uint64_t w = json::loadWord(p);
      const uint64_t stops = ((w + 0x4646464646464646ull) | (w - 0x3030303030303030ull)) & 0x8080808080808080ull;
      if (stops != 0) {
        const unsigned n = static_cast<unsigned>(__builtin_ctzll(stops)) / 8;
        acc = json::digitsValue(w, n);
        p += n;
        return n;
      }
    }
    const char* const from = p;
    acc = 0;
    while (p < end && json::isDigit(*p)) acc = acc * 10 + static_cast<uint64_t>(*p++ - '0');
    return static_cast<size_t>(p - from);
  }
  // After its opening quote, up to and past the closing one.
  // A string with an escape is left to the parser.
  [[gnu::always_inline]] bool str(std::string_view& out) {
    const char* const from = line_.data() + at_;
    const char* const end = line_.data() + line_.size();
    const char* p = from;
#if defined(__SSE2__)
    // 16 bytes at a time while they are there: the first quote or backslash.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (; end - p >= 16; p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned stops =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
      if (stops != 0) {
        p += __builtin_ctz(stops);
        break;
      }
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p == end || *p == '\\') return false;
    out = std::string_view(from, static_cast<size_t>(p - from));
    at_ = static_cast<size_t>(p + 1 - line_.data());
    return true;
  }
  // A number as the flat reader reads it: the writer's short integers and
  // decimals here (with readNumber's arithmetic), any other by its steps.
  [[gnu::always_inline]] bool num(json::Number& n) {
    const char* const begin = line_.data();
    const char* const end = begin + line_.size();
    const char* p = begin + at_;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    uint64_t acc = 0;
    const size_t whole = digits(p, end, acc);
    if (whole != 0 && whole <= 15 && p < end) {
      if (*p == ',' || *p == '}') {
        n = json::Number::ofInt(negative ? -static_cast<int64_t>(acc) : static_cast<int64_t>(acc));
        at_ = static_cast<size_t>(p - begin);
        return true;
      }
      if (*p == '.') {
        ++p;
        uint64_t fraction = 0;
        const size_t places = digits(p, end, fraction);
        if (places != 0 && whole + places <= 15 && p < end && (*p == ',' || *p == '}')) {
          static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
          static constexpr uint64_t kScale[16] = {1,         10,         100,         1000,         10000,
                                                  100000,    1000000,    10000000,    100000000,    1000000000,
                                                  10000000000, 100000000000, 1000000000000, 10000000000000,
                                                  100000000000000, 1000000000000000};
          const double v = static_cast<double>(acc * kScale[places] + fraction) / kPow10[places];
          n = json::Number::ofDouble(negative ? -v : v);
          at_ = static_cast<size_t>(p - begin);
          return true;
        }
      }
    }
    return numberBySteps(n);
  }
  [[gnu::noinline]] bool numberBySteps(json::Number& n) {
    const char c = at_ < line_.size() ? line_[at_] : '\0';
    if (c != '-' && !json::isDigit(c)) return false;
    json::ParseCursor cur{line_, at_, 0, nullptr};
    try {
      n = json::readNumber(cur);
    } catch (const std::exception&) {
      return false;
    }
    at_ = cur.pos;
    return at_ < line_.size() && (line_[at_] == ',' || line_[at_] == '}');
  }
  // The writer's integers: up to 15 digits, then ',' or '}' (readNumber's
  // value for them).
  [[gnu::always_inline]] bool plainInt(int64_t& v) {
    const char* const end = line_.data() + line_.size();
    const char* p = line_.data() + at_;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    uint64_t acc = 0;
    const size_t n = digits(p, end, acc);
    if (n == 0 || n > 15 || p == end || (*p != ',' && *p != '}')) return false;
    v = negative ? -static_cast<int64_t>(acc) : static_cast<int64_t>(acc);
    at_ = static_cast<size_t>(p - line_.data());
    return true;
  }
  [[gnu::always_inline]] bool integer(int64_t& v) { return plainInt(v) || otherInteger(v); }
  [[gnu::noinline]] bool otherInteger(int64_t& v) {
    json::Number n;
    if (!num(n) || !n.is_int) return false;
    v = n.i;
    return true;
  }
  // As occupancyOf and numberOf read a number.
  [[gnu::always_inline]] bool occupancy(float& out) {
    json::Number n;
    if (!num(n)) return false;
    const double x = n.is_int ? static_cast<double>(n.i) : n.d;
    out = std::isnan(x) ? -1.f : static_cast<float>(std::clamp(x, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
    return true;
  }
  [[gnu::always_inline]] bool number(int32_t& out) {
    int64_t v;
    if (plainInt(v)) {
      out = static_cast<int32_t>(v);
      return true;
    }
    return otherNumber(out);
  }
  [[gnu::noinline]] bool otherNumber(int32_t& out) {
    json::Number n;
    if (!num(n)) return false;
    out = static_cast<int32_t>(n.is_int ? n.i : JsonValue(n.d).as_int(0));
    return true;
  }
  [[gnu::always_inline]] bool skipNumber() {
    int64_t v;
    return plainInt(v) || skipOther();
  }
  [[gnu::noinline]] bool skipOther() {
    json::Number n;
    return num(n);
  }
  bool atEnd() const { return at_ == line_.size(); }

 private:
  std::string_view line_;
  size_t at_;
};

}  // namespace

bool readWrittenDetail(std::string_view line, std::string_view& session, uint32_t& corr, DetailView& d) {
  WrittenDetail w(line, kWrittenDetailHead.size());  // the caller saw the head
  std::string_view skipped, scope;
  int64_t id = 0;
  return w.str(session) && w.lit(",\"pid\":") && w.skipNumber() &&
         w.lit(",\"app\":\"") && w.str(skipped) && w.lit(",\"corr_id\":") && w.integer(id) &&
         (corr = static_cast<uint32_t>(id), true) && w.lit(",\"grid\":\"") && w.str(d.grid) &&
         w.lit(",\"block\":\"") && w.str(d.block) && w.lit(",\"static_shared\":") && w.number(d.static_shared) &&
         w.lit(",\"local_bytes\":") && w.skipNumber() && w.lit(",\"const_bytes\":") && w.skipNumber() &&
         w.lit(",\"occupancy\":") && w.occupancy(d.occupancy) && w.lit(",\"reg_occupancy\":") &&
         w.occupancy(d.reg_occupancy) && w.lit(",\"smem_occupancy\":") && w.occupancy(d.smem_occupancy) &&
         w.lit(",\"warp_occupancy\":") && w.occupancy(d.warp_occupancy) && w.lit(",\"block_occupancy\":") &&
         w.occupancy(d.block_occupancy) && w.lit(",\"limiting_resource\":\"") && w.str(d.limiting_resource) &&
         w.lit(",\"max_active_blocks\":") && w.number(d.max_active_blocks) &&
         w.lit(",\"local_mem_total_bytes\":") && w.skipNumber() && w.lit(",\"local_mem_per_thread_bytes\":") &&
         w.number(d.local_mem_per_thread_bytes) && w.lit(",\"cache_config_requested\":") && w.skipNumber() &&
         w.lit(",\"cache_config_executed\":") && w.skipNumber() && w.lit(",\"shared_mem_executed_bytes\":") &&
         w.skipNumber() && w.lit(",\"user_scope\":\"") && w.str(scope) && w.lit(",\"stack_trace\":\"") &&
         w.str(skipped) && w.lit("}") && w.atEnd() &&
         (d.scoped = !scope.empty(), d.top_scope = scope.substr(0, scope.find('|')), true);
}

namespace {

template <typename V>
void memcpyBatch(LineState& state, const V& line) {
  Columns c(line);
  const size_t dur = c.find("duration_ns"), bytes = c.find("bytes"), kind = c.find("copy_kind");
  ReportModel& m = state.model;
  for (const auto& row : line["rows"].get_array()) {
    const MemcpyRecord r{cellInt(row, dur), cellU64(row, bytes), cellI32(row, kind)};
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
  if (line.contains("ts_ns")) s.end_ns = line["ts_ns"].as_int(0);
  if (line.contains("dropped")) {
    const auto& d = line["dropped"];  // an object: only ever seen as a JsonValue
    s.ring_dropped = d["ring_buffer"].as_uint64(0);
    s.cupti_dropped = d["cupti"].as_uint64(0);
    s.pending_launches_dropped = d["pending_launches"].as_uint64(0);
    s.copies_without_call = d["copies_without_call"].as_uint64(0);
    s.graph_launches_dropped = d["graph_launches"].as_uint64(0);
    s.copies_dropped = d["copies"].as_uint64(0);
    s.sets_dropped = d["sets"].as_uint64(0);
    s.late_records_dropped = d["late_records"].as_uint64(0);
    s.collector_dropped = d["collector"].as_uint64(0);
    s.lines_not_written = d["write_failed"].as_uint64(0);
    s.lines_rotated_out = d["rotated_out"].as_uint64(0);
    s.lines_not_uploaded = d["upload"].as_uint64(0);
  }
}

// Begin and end rows paired by scope instance as they are read; an end
// without its begin counts nowhere. An instance leaves the table at its end.
// Read again (two ids of one name), the figures go straight to the names.
void scopeEvent(LineState& state, const ScopeEventRecord& e) {
  const bool again = !state.replay.empty();
  if (!again) ++state.model.scope_event_count;
  auto& open = state.open_scopes;
  if (e.event_type == 0) {
    auto it = open.find(e.scope_instance_id);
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
    if (reason != Columns::npos && row[reason].type() == JsonValue::Type::String) {
      std::string text(row[reason].get_string());
      auto [it, inserted] = state.reason_ids.try_emplace(std::move(text), static_cast<int32_t>(m.reason_names.size()));
      if (inserted) m.reason_names.push_back(it->first);
      p.reason_name = it->second;
    }
    const ProfileKey key{p.function_id, p.metric_id, p.stall_reason, p.sample_kind, p.reason_name};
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
  if (s.end_ns == 0 && line.contains("ts_ns")) s.end_ns = line["ts_ns"].as_int(0);
}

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
  const unsigned bit = 1u << channel;
  for (const LineType& t : kLineTypes)
    if ((t.channels & bit) != 0 && t.type == type) return &t;
  return nullptr;
}

}  // namespace mervo::report
