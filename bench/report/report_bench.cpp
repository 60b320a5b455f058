// Report time and peak memory on sessions the client's own writer wrote (its
// line models and rotating, compressing file sink): device channels of 64, 256
// and 1024 MiB of lines, a "kernel_detail" line for every kernel, rotated every
// 64 MiB with the rotated parts gzipped, as a session writes them. Beside it,
// in the same run, simdjson reading the same files from disk (the gzipped
// parts inflated as the report inflates them) with its DOM and its on-demand
// parser, and Python's json module up to 64 MiB; and the report and the DOM
// in turn, with the ratio of their times. Each row's cpu_ms is the processor
// time of all its threads, steadier than the wall on a busy machine. The report's memory should stay flat as the files grow.
// Also one line of 256 MiB and 1 GiB without a newline (a damaged file).
//
//   report_bench [--benchmark_filter=...]
//   report_bench --peak-of DIR    (one report of DIR/run.*, then its memory)
// Input files are generated under $TMPDIR on first use and removed at exit, or
// under $MERVO_REPORT_BENCH_DIR, where they stay.

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/logger/log_line.h"
#include "core/util/isal.h"
#include "model/batch_models.h"
#include "model/event_models.h"
#include "report/reading/session_files.h"
#include "report/text_report.h"

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string dir;
  std::vector<std::string> device;  // the device channel's files, in writing order
  uint64_t bytes = 0;               // of their lines, decompressed
  std::string error;
};

std::string g_root;

bool g_keep = false;  // inputs under $MERVO_REPORT_BENCH_DIR stay, for a profiler's run of --peak-of

std::string freshDir(const std::string& name) {
  if (g_root.empty() && std::getenv("MERVO_REPORT_BENCH_DIR") != nullptr) {
    g_root = std::getenv("MERVO_REPORT_BENCH_DIR");
    g_keep = true;
  }
  if (g_root.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "mervo-report-bench-XXXXXX").string();
    g_root = ::mkdtemp(tmpl.data());
  }
  const std::string dir = g_root + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Kernel names as a C++ program's: templates, namespaces, long parameter lists.
std::string kernelName(int k) {
  static const char* const kinds[] = {"gemm", "conv2d_fprop", "softmax", "layer_norm", "elementwise_add", "reduce_sum",
                                      "flash_attn_fwd", "transpose"};
  return "void cutlass::Kernel<ns" + std::to_string(k % 5) + "::" + kinds[k % 8] + "<float, " +
         std::to_string(64 << (k % 3)) + ", cutlass::layout::RowMajor, " + std::to_string(k) +
         ">>(ns::Params const&, float const*, float*, int)";
}

// The channel files of one session as the file sink leaves them when its
// compression keeps up: lines up to 64 MiB per file, the rotated ones
// gzipped and numbered from the newest (1), the last one active.
class SessionFiles {
 public:
  explicit SessionFiles(std::string dir) : dir_(std::move(dir)) {}
  void write(const mervo::IJsonSerializable& model) {
    line_.clear();
    model.appendJson(line_);
    const mervo::Channel ch = model.channel();
    for (int c = 0; c < 3; ++c)
      if (ch == mervo::Channel::All || static_cast<int>(ch) == c) add(c, line_.view());
  }
  // True when every file was written.
  bool finish() {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < parts_[c]; ++k)
        fs::rename(part(c, k), base(c) + "." + std::to_string(parts_[c] - k) + ".log.gz");
      std::ofstream(base(c) + ".log", std::ios::binary) << open_[c];
    }
    return ok_;
  }

 private:
  static constexpr size_t kFileBytes = 64u << 20;
  static constexpr const char* kNames[3] = {"device", "scope", "system"};
  std::string base(int c) const { return dir_ + "/run." + kNames[c]; }
  std::string part(int c, int k) const { return base(c) + ".part" + std::to_string(k); }

 public:
  uint64_t deviceBytes() const { return done_bytes_ + open_[0].size(); }

 private:
  void add(int c, std::string_view line) {
    if (open_[c].size() + line.size() + 1 > kFileBytes && !open_[c].empty()) {
      gzFile f = gzopen(part(c, parts_[c]++).c_str(), "wb");
      ok_ = ok_ && f != nullptr && gzwrite(f, open_[c].data(), static_cast<unsigned>(open_[c].size())) > 0;
      ok_ = f != nullptr && gzclose(f) == Z_OK && ok_;
      if (c == 0) done_bytes_ += open_[c].size();
      open_[c].clear();
    }
    open_[c].append(line).push_back('\n');
  }
  std::string dir_;
  mervo::json::LineBuffer line_;
  std::string open_[3];
  int parts_[3] = {0, 0, 0};
  uint64_t done_bytes_ = 0;
  bool ok_ = true;
};

// A session of one process as the client writes it: start line, dictionary,
// then per flush a kernel batch of 2048 rows with one detail line per kernel,
// now and then a copy batch; scope lines to their channel.
Input makeInput(int mib) {
  Input in;
  in.dir = freshDir(std::to_string(mib));
  const std::string sid = "5b0c9a9e-3f1d-4c6e-9a53-0d8f6b2e7c41";
  const int64_t t0 = 1700000000000000000;
  SessionFiles files(in.dir);
  mervo::InitEvent init;
  init.pid = 4242;
  init.app = "train.py";
  init.session_id = sid;
  init.log_path = in.dir + "/run.log";
  init.ts_ns = t0;
  mervo::GpuStaticDeviceInfo gpu;
  gpu.name = "NVIDIA H100 80GB HBM3";
  gpu.vendor = "NVIDIA";
  gpu.compute_major = 9;
  gpu.multi_processor_count = 132;
  gpu.shared_mem_per_block_bytes = 48 << 10;
  gpu.regs_per_block = 65536;
  gpu.l2_cache_size_bytes = 50 << 20;
  init.gpu_static_devices = {gpu};
  init.session_kind = "monitor";
  init.profiling_engine = "nvidia.none";
  files.write(mervo::model::InitEventModel(init));
  constexpr int kKernels = 64;
  std::string dict = "{\"version\":1,\"type\":\"dictionary_update\",\"session_id\":\"" + sid + "\",\"kernel_dict\":{";
  for (int k = 1; k <= kKernels; ++k) dict += (k > 1 ? ",\"" : "\"") + std::to_string(k) + "\":\"" + kernelName(k) + "\"";
  dict += "},\"scope_name_dict\":{\"1\":\"train\",\"2\":\"epoch\",\"3\":\"step\"}}";
  files.write(mervo::RenderedLine(dict, mervo::Channel::All));
  std::vector<mervo::ScopeBatchRow> begin{{t0 + 1, 1, 1, 0, 0}, {t0 + 2, 2, 2, 0, 1}};
  files.write(mervo::model::ScopeEventBatchModel(begin, sid, 1));

  std::mt19937_64 rng(42);
  const uint64_t target = static_cast<uint64_t>(mib) << 20;
  uint64_t corr = 1;
  int64_t t = t0 + 1000000;
  std::vector<mervo::KernelBatchRow> rows(2048);
  mervo::KernelDetailRow d;
  d.session_id = sid;
  d.pid = init.pid;
  d.app = init.app;
  for (uint64_t batch = 1; in.bytes < target; ++batch) {
    for (auto& r : rows) {
      r.ts_ns = t;
      r.kernel_id = static_cast<uint32_t>(1 + rng() % kKernels);
      r.stream_id = 7 + static_cast<uint32_t>(rng() % 4);
      r.duration_ns = static_cast<int64_t>(2000 + rng() % 400000);
      r.corr_id = static_cast<uint32_t>(corr++);
      r.num_regs = static_cast<int32_t>(16 + r.kernel_id % 8 * 16);
      r.has_details = 1;
      t += 9000;
    }
    files.write(mervo::model::KernelEventBatchModel(rows, sid, batch));
    for (const auto& r : rows) {
      const int k = static_cast<int>(r.kernel_id);
      d.corr_id = r.corr_id;
      d.grid_x = 64 << (k % 6), d.grid_y = 1 + k % 3, d.grid_z = 1;
      d.block_x = 128 << (k % 3), d.block_y = d.block_z = 1;
      d.static_shared = (k % 4) * 4096;
      d.occupancy = d.warp_occupancy = 0.25f * static_cast<float>(1 + k % 4);
      d.reg_occupancy = 0.5f + 0.0625f * static_cast<float>(k % 8);
      d.smem_occupancy = d.block_occupancy = 1.0f;
      std::strcpy(d.limiting_resource, k % 2 ? "registers" : "warps");
      d.max_active_blocks = 2 + k % 6;
      d.cache_config_requested = d.cache_config_executed = 1;
      d.user_scope = "train|epoch|step|" + kernelName(k);
      files.write(mervo::model::KernelDetailModel(d));
    }
    if (batch % 8 == 0) {
      std::vector<mervo::MemcpyBatchRow> copies(256);
      for (auto& c : copies)
        c = {t, 7, static_cast<int64_t>(1000 + rng() % 100000), 1u << 20, 1 + static_cast<uint32_t>(rng() % 2),
             static_cast<uint32_t>(corr++)};
      files.write(mervo::model::MemcpyEventBatchModel(copies, sid, batch));
    }
    in.bytes = files.deviceBytes();
  }
  std::vector<mervo::ScopeBatchRow> end{{t, 2, 2, 1, 1}, {t + 1, 1, 1, 1, 0}};
  files.write(mervo::model::ScopeEventBatchModel(end, sid, 2));
  mervo::ShutdownEvent down{init.pid, init.app, sid, t + 2};
  files.write(mervo::model::ShutdownEventModel(down));
  in.bytes = files.deviceBytes();
  if (!files.finish()) in.error = "cannot write the session's files";
  std::vector<std::string> problems;
  for (const auto& f : mervo::report::findChannelFiles(in.dir, "run", "device", problems)) in.device.push_back(f.path);
  return in;
}

const Input& input(int mib) {
  static std::map<int, Input> inputs;
  auto it = inputs.find(mib);
  if (it == inputs.end()) it = inputs.emplace(mib, makeInput(mib)).first;
  return it->second;
}

// A damaged device file: one line of `mib` MiB without a line break.
const Input& longLine(int mib) {
  static std::map<int, Input> inputs;
  auto it = inputs.find(mib);
  if (it != inputs.end()) return it->second;
  Input in;
  in.dir = freshDir("line" + std::to_string(mib));
  const std::string path = in.dir + "/run.device.1.log";
  std::ofstream out(path, std::ios::binary);
  out << "{\"version\":1,\"type\":\"kernel_event_batch\",\"rows\":[";
  const std::string chunk(1 << 20, '7');
  for (int i = 0; i < mib; ++i) out << chunk;
  out.close();
  in.device = {path};
  in.bytes = fs::file_size(path);
  return inputs.emplace(mib, in).first->second;
}

// The processor time of all threads (simdjson streams with a worker of its
// own): on a shared machine, beside the wall time,
// what the reading itself took.
double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// Peak memory of building the report, measured in a fresh process (this
// program re-run with --peak-of) so that earlier runs don't count. Returns the
// growth over the process's size before reading, in MiB.
std::string g_self;

double reportPeakMiB(const Input& in) {
  const std::string cmd = g_self + " --peak-of " + in.dir;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  long base = 0, peak = 0;
  int got = std::fscanf(p, "%ld %ld", &base, &peak);
  ::pclose(p);
  return got == 2 ? static_cast<double>(peak - base) / 1024.0 : -1;
}

int peakOf(const std::string& dir) {
  long base = statusKiB("VmRSS:");
  mervo::report::TextReport::Options o;
  o.log_dir = dir;
  o.file_prefix = "run";
  {
    mervo::report::TextReport report(o);
    std::string text = report.generate();
    benchmark::DoNotOptimize(text);
  }
  std::printf("%ld %ld\n", base, statusKiB("VmHWM:"));
  return 0;
}

void setCounters(benchmark::State& state, const Input& in, double peak_mib) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
  state.counters["input_MiB"] = static_cast<double>(in.bytes) / (1 << 20);
  state.counters["files"] = static_cast<double>(in.device.size());
  state.counters["mem_MiB"] = peak_mib;
  state.counters["mem_per_input"] = peak_mib / (static_cast<double>(in.bytes) / (1 << 20));
}

void runReport(benchmark::State& state, const Input& in) {
  if (!in.error.empty()) {
    state.SkipWithError(in.error.c_str());
    return;
  }
  mervo::report::TextReport::Options o;
  o.log_dir = in.dir;
  o.file_prefix = "run";
  const double cpu_start = processCpuSeconds();
  for (auto _ : state) {
    mervo::report::TextReport report(o);
    std::string text = report.generate();
    benchmark::DoNotOptimize(text);
  }
  const double cpu = processCpuSeconds() - cpu_start;
  setCounters(state, in, reportPeakMiB(in));
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
}

void BM_Report(benchmark::State& state) { runReport(state, input(static_cast<int>(state.range(0)))); }
void BM_ReportOneLongLine(benchmark::State& state) { runReport(state, longLine(static_cast<int>(state.range(0)))); }

// Python's json module, one json.loads per line of each file (gzip's for the
// compressed parts); timed inside Python so that interpreter start-up is left out.
void BM_PythonJson(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  std::string cmd =
      "python3 -c 'import gzip,json,sys,time,resource\n"
      "t=time.perf_counter()\n"
      "n=0\n"
      "for p in sys.argv[1:]:\n"
      "    with (gzip.open(p,\"rb\") if p.endswith(\".gz\") else open(p,\"rb\")) as f:\n"
      "        for l in f:\n"
      "            if l.startswith(b\"{\"): json.loads(l); n+=1\n"
      "print(time.perf_counter()-t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)'";
  for (const auto& f : in.device) cmd += " " + f;
  // The interpreter's own size, so that only the growth while reading counts.
  static const double python_base_mib = [] {
    FILE* p = ::popen("python3 -c 'import gzip,json,resource; print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)'", "r");
    long kib = 0;
    if (p == nullptr) return 0.0;
    if (std::fscanf(p, "%ld", &kib) != 1) kib = 0;
    ::pclose(p);
    return static_cast<double>(kib) / 1024.0;
  }();
  double peak_mib = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    double secs = 0;
    long maxrss_kib = 0;
    if (p == nullptr || std::fscanf(p, "%lf %ld", &secs, &maxrss_kib) != 2) {
      if (p) ::pclose(p);
      state.SkipWithError("python3 not available");
      return;
    }
    ::pclose(p);
    state.SetIterationTime(secs);
    peak_mib = static_cast<double>(maxrss_kib) / 1024.0 - python_base_mib;
  }
  setCounters(state, in, peak_mib);
}

// One file's lines in a padded buffer kept from file to file (so that it is
// sized once, as the report's is): the file read whole with large reads, a
// gzipped one inflated as the report inflates, with ISA-L where the client
// finds it and zlib otherwise.
class FileText {
 public:
  bool load(const std::string& path) {
    size_ = 0;
    if (!readWhole(path)) return false;
    if (raw_size_ < 2 || static_cast<uint8_t>(raw_[0]) != 0x1f || static_cast<uint8_t>(raw_[1]) != 0x8b) {
      room(raw_size_);
      std::memcpy(text_.data(), raw_.data(), raw_size_);
      size_ = raw_size_;
      return true;
    }
    // A single member's size is in its last four bytes; more room is made as needed.
    uint32_t isize = 0;
    if (raw_size_ >= 4) std::memcpy(&isize, raw_.data() + raw_size_ - 4, 4);
    room(isize);
    return mervo::core::Isal().inflate != nullptr ? inflateIsal() : inflateZlib();
  }
  const char* data() const { return text_.data(); }
  size_t size() const { return size_; }

 private:
  bool readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    raw_size_ = ok ? static_cast<size_t>(st.st_size) : 0;
    if (raw_.size() < raw_size_) raw_.resize(raw_size_);
    for (size_t got = 0; ok && got < raw_size_;) {
      const ssize_t n = ::read(fd, raw_.data() + got, raw_size_ - got);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok;
  }
  void room(size_t n) {
    if (text_.size() < n + simdjson::SIMDJSON_PADDING) text_.resize(n + simdjson::SIMDJSON_PADDING);
  }
  // Room for more output: the buffer's unused part, at least 1 MiB of it.
  void more() { room(std::max(text_.size(), size_ + (size_t{1} << 20))); }
  uint32_t free() const { return static_cast<uint32_t>(std::min<size_t>(text_.size() - simdjson::SIMDJSON_PADDING - size_, 1u << 30)); }
  bool inflateIsal() {
    const auto& isal = mervo::core::Isal();
    inflate_state st;
    auto* in = reinterpret_cast<uint8_t*>(raw_.data());
    size_t avail = raw_size_;
    while (avail > 0 && in[0] == 0x1f) {  // each gzip member
      isal.inflate_init(&st);
      st.crc_flag = ISAL_GZIP;
      st.next_in = in;
      st.avail_in = static_cast<uint32_t>(avail);
      while (st.block_state != ISAL_BLOCK_FINISH) {
        if (free() == 0) more();
        st.next_out = reinterpret_cast<uint8_t*>(text_.data() + size_);
        st.avail_out = free();
        const uint32_t before = st.avail_out;
        if (isal.inflate(&st) < 0) return false;
        size_ += before - st.avail_out;
        if (st.block_state != ISAL_BLOCK_FINISH && st.avail_out != 0 && st.avail_in == 0) return false;  // cut short
      }
      in = st.next_in;
      avail = st.avail_in;
    }
    return true;
  }
  bool inflateZlib() {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(raw_.data());
    z.avail_in = static_cast<uInt>(raw_size_);
    int rc = Z_OK;
    while (rc != Z_STREAM_END || (z.avail_in > 0 && z.next_in[0] == 0x1f)) {
      if (rc == Z_STREAM_END) inflateReset(&z);
      if (free() == 0) more();
      z.next_out = reinterpret_cast<Bytef*>(text_.data() + size_);
      z.avail_out = free();
      const uInt before = z.avail_out;
      rc = inflate(&z, Z_NO_FLUSH);
      size_ += before - z.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END) break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
  }

  std::vector<char> raw_;   // the file as it is on disk (its first raw_size_ bytes)
  size_t raw_size_ = 0;
  std::vector<char> text_;  // its lines, padded for simdjson
  size_t size_ = 0;
};

// The wall and processor time (all threads: simdjson parses a stream with a
// worker of its own) of one reading, whole and of its parsing alone.
struct Spent {
  double wall = 0, cpu = 0, parse_wall = 0, parse_cpu = 0;
  Spent& operator+=(const Spent& o) {
    wall += o.wall, cpu += o.cpu, parse_wall += o.parse_wall, parse_cpu += o.parse_cpu;
    return *this;
  }
};

// simdjson over the files the report reads, one at a time (so its memory is
// one file's worth), each read from disk and inflated before it is parsed:
// with the DOM (every line a document tree) or on demand (every line's
// members iterated, nothing kept). The parse alone, of lines already in
// memory, is a part of it.
class SimdjsonReading {
 public:
  explicit SimdjsonReading(bool on_demand) : on_demand_(on_demand) {}

  // One reading of the input; false with error() when a file fails.
  bool run(const Input& in, Spent& spent) {
    using Clock = std::chrono::steady_clock;
    size_t n = 0;
    const auto start = Clock::now();
    const double start_cpu = processCpuSeconds();
    for (const auto& path : in.device) {
      if (!text_.load(path)) return fail("load failed");
      const auto parse_start = Clock::now();
      const double parse_cpu = processCpuSeconds();
      peak_mib_ = std::max(peak_mib_, text_.size() >> 20);
      if (!(on_demand_ ? onDemand(n) : dom(n))) return fail("parse failed");
      spent.parse_wall += std::chrono::duration<double>(Clock::now() - parse_start).count();
      spent.parse_cpu += processCpuSeconds() - parse_cpu;
    }
    benchmark::DoNotOptimize(n);
    spent.wall += std::chrono::duration<double>(Clock::now() - start).count();
    spent.cpu += processCpuSeconds() - start_cpu;
    return true;
  }
  const char* error() const { return error_; }
  size_t peakMiB() const { return peak_mib_; }  // one file's padded copy, at least

 private:
  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  bool dom(size_t& n) {
    simdjson::dom::document_stream docs;
    if (dom_.parse_many(text_.data(), text_.size(), 1 << 20).get(docs)) return false;
    for (auto doc : docs) {
      simdjson::dom::element e;
      if (!doc.get(e)) ++n;
    }
    return true;
  }
  bool onDemand(size_t& n) {
    simdjson::ondemand::document_stream docs;
    if (ondemand_.iterate_many(text_.data(), text_.size(), 1 << 20).get(docs)) return false;
    for (auto doc : docs) {
      simdjson::ondemand::object o;
      if (!doc.get_object().get(o)) {
        for (auto field : o) {
          simdjson::ondemand::value v;
          if (!field.value().get(v)) benchmark::DoNotOptimize(v.type());
        }
        ++n;
      }
    }
    return true;
  }

  bool on_demand_;
  simdjson::dom::parser dom_;
  simdjson::ondemand::parser ondemand_;
  FileText text_;
  size_t peak_mib_ = 0;
  const char* error_ = "";
};

void setSpent(benchmark::State& state, const Spent& s) {
  const double per = 1e3 / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = s.cpu * per;
  state.counters["parse_ms"] = s.parse_wall * per;
  state.counters["parse_cpu_ms"] = s.parse_cpu * per;
}

// Timed from the files on disk to the last line parsed, as the report is.
void simdjsonOver(benchmark::State& state, const Input& in, bool on_demand) {
  SimdjsonReading reading(on_demand);
  Spent total;
  for (auto _ : state) {
    Spent one;
    if (!reading.run(in, one)) {
      state.SkipWithError(reading.error());
      return;
    }
    total += one;
    state.SetIterationTime(one.wall);
  }
  setCounters(state, in, static_cast<double>(reading.peakMiB()));
  setSpent(state, total);
}

void BM_SimdjsonDom(benchmark::State& state) { simdjsonOver(state, input(static_cast<int>(state.range(0))), false); }
void BM_SimdjsonOnDemand(benchmark::State& state) {
  simdjsonOver(state, input(static_cast<int>(state.range(0))), true);
}

// The report and the DOM in turn within each iteration (which goes first
// alternates), so that both meet the same load of the machine; timed is the
// report, beside it the ratios of its wall and processor time to the DOM's
// (vs_dom: from the files; vs_dom_parse: to its parse alone).
void BM_ReportVsDom(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  if (!in.error.empty()) {
    state.SkipWithError(in.error.c_str());
    return;
  }
  mervo::report::TextReport::Options o;
  o.log_dir = in.dir;
  o.file_prefix = "run";
  SimdjsonReading reading(false);
  Spent report, dom;
  bool dom_first = false;
  for (auto _ : state) {
    dom_first = !dom_first;
    if (dom_first && !reading.run(in, dom)) {
      state.SkipWithError(reading.error());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const double start_cpu = processCpuSeconds();
    {
      mervo::report::TextReport r(o);
      std::string text = r.generate();
      benchmark::DoNotOptimize(text);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.wall += wall;
    report.cpu += processCpuSeconds() - start_cpu;
    state.SetIterationTime(wall);
    if (!dom_first && !reading.run(in, dom)) {
      state.SkipWithError(reading.error());
      return;
    }
  }
  const double per = 1e3 / static_cast<double>(state.iterations());
  state.counters["input_MiB"] = static_cast<double>(in.bytes) / (1 << 20);
  state.counters["cpu_ms"] = report.cpu * per;
  state.counters["dom_ms"] = dom.wall * per;
  state.counters["dom_cpu_ms"] = dom.cpu * per;
  state.counters["wall_vs_dom"] = report.wall / dom.wall;
  state.counters["cpu_vs_dom"] = report.cpu / dom.cpu;
  state.counters["wall_vs_dom_parse"] = report.wall / dom.parse_wall;
  state.counters["cpu_vs_dom_parse"] = report.cpu / dom.parse_cpu;
}

// Each size's readers one after the other, so that they meet the same load
// of the machine. The simdjson figures are timed by hand (from the files,
// the parse alone beside it), the report's whole.
void whole(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime(); }
void timed(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime(); }
void paired(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(4)->UseManualTime(); }
#define MERVO_SIZE(mib)                                  \
  BENCHMARK(BM_Report)->Arg(mib)->Apply(whole);          \
  BENCHMARK(BM_SimdjsonDom)->Arg(mib)->Apply(timed);     \
  BENCHMARK(BM_SimdjsonOnDemand)->Arg(mib)->Apply(timed); \
  BENCHMARK(BM_ReportVsDom)->Arg(mib)->Apply(paired)
MERVO_SIZE(64);
BENCHMARK(BM_PythonJson)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
MERVO_SIZE(256);
MERVO_SIZE(1024);
BENCHMARK(BM_ReportOneLongLine)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct Cleanup {
  ~Cleanup() {
    if (!g_root.empty() && !g_keep) {
      std::error_code ec;
      fs::remove_all(g_root, ec);
    }
  }
} g_cleanup;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak-of") return peakOf(argv[2]);
  g_self = fs::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
