// Report time and peak memory on generated device channels of 16, 64, 256 and
// 1024 MiB (the report's memory should stay flat as they grow), beside Python's
// json module reading the same file line by line and simdjson parsing it (the
// limit for any JSON-lines reader); Python up to 256 MiB.
//
//   report_bench [--benchmark_filter=...]
// Input files are generated under $TMPDIR on first use and removed at exit.

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "report/text_report.h"

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string dir;
  std::string device;  // path of the device channel
  uint64_t bytes = 0;
};

std::string g_root;

// A device channel in the writer's shapes: a start line, a dictionary, then
// kernel batches of 2048 rows with detail lines and memory-copy batches.
Input makeInput(int mib) {
  if (g_root.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "mervo-report-bench-XXXXXX").string();
    g_root = ::mkdtemp(tmpl.data());
  }
  Input in;
  in.dir = g_root + "/" + std::to_string(mib);
  fs::create_directories(in.dir);
  in.device = in.dir + "/run.device.log";
  const uint64_t target = static_cast<uint64_t>(mib) << 20;
  std::ofstream out(in.device, std::ios::binary);
  const std::string sid = "5b0c9a9e-3f1d-4c6e-9a53-0d8f6b2e7c41";
  out << "{\"version\":1,\"type\":\"job_start\",\"pid\":1,\"app\":\"bench\",\"session_id\":\"" << sid
      << "\",\"log_path\":\"run.log\",\"ts_ns\":1700000000000000000,\"gpu_static_devices\":[{\"id\":0,\"name\":\"GPU\","
         "\"compute_major\":9,\"compute_minor\":0,\"multi_processor_count\":132}]}\n";
  out << "{\"version\":1,\"type\":\"dictionary_update\",\"session_id\":\"" << sid << "\",\"kernel_dict\":{";
  for (int k = 1; k <= 64; ++k)
    out << (k > 1 ? "," : "") << "\"" << k << "\":\"void ns::kernel_" << k << "<float, 128>(float const*, float*, int)\"";
  out << "}}\n";
  std::mt19937_64 rng(42);
  uint64_t corr = 1;
  int64_t t = 1700000000001000000;
  std::string line;
  for (uint64_t batch = 1; static_cast<uint64_t>(out.tellp()) < target; ++batch) {
    line = "{\"version\":1,\"type\":\"kernel_event_batch\",\"session_id\":\"" + sid + "\",\"batch_id\":" +
           std::to_string(batch) + ",\"base_time_ns\":" + std::to_string(t) +
           ",\"columns\":[\"dt_ns\",\"kernel_id\",\"stream_id\",\"duration_ns\",\"corr_id\",\"dyn_shared\",\"num_regs\","
           "\"has_details\",\"external_kind\",\"external_id\"],\"rows\":[";
    const uint64_t first = corr;
    for (int r = 0; r < 2048; ++r) {
      if (r) line += ',';
      line += '[' + std::to_string(r * 9000) + ',' + std::to_string(1 + rng() % 64) + ",7," +
              std::to_string(2000 + rng() % 200000) + ',' + std::to_string(corr++) + ",0," +
              std::to_string(16 + rng() % 128) + ',' + (r % 64 == 0 ? "1" : "0") + ",0,0]";
    }
    line += "]}\n";
    out << line;
    for (uint64_t c = first; c < corr; c += 64)
      out << "{\"version\":1,\"type\":\"kernel_detail\",\"session_id\":\"" << sid << "\",\"pid\":1,\"app\":\"bench\","
          << "\"corr_id\":" << c << ",\"grid\":\"(256,4,1)\",\"block\":\"(128,1,1)\",\"static_shared\":0,"
          << "\"local_bytes\":0,\"const_bytes\":0,\"occupancy\":0.75,\"reg_occupancy\":0.75,\"smem_occupancy\":1,"
          << "\"warp_occupancy\":0.75,\"block_occupancy\":1,\"limiting_resource\":\"registers\","
          << "\"max_active_blocks\":4,\"local_mem_total_bytes\":0,\"local_mem_per_thread_bytes\":0,"
          << "\"cache_config_requested\":0,\"cache_config_executed\":0,\"shared_mem_executed_bytes\":0,"
          << "\"user_scope\":\"train|step\",\"stack_trace\":\"\"}\n";
    if (batch % 8 == 0) {
      out << "{\"version\":1,\"type\":\"memcpy_event_batch\",\"session_id\":\"" << sid << "\",\"batch_id\":" << batch
          << ",\"base_time_ns\":" << t << ",\"columns\":[\"dt_ns\",\"stream_id\",\"duration_ns\",\"bytes\","
          << "\"copy_kind\",\"corr_id\"],\"rows\":[";
      for (int r = 0; r < 256; ++r)
        out << (r ? "," : "") << '[' << r * 1000 << ",7," << 1000 + rng() % 100000 << ',' << (1 << 20) << ','
            << 1 + r % 2 << ',' << corr++ << ']';
      out << "]}\n";
    }
    t += 2048 * 9000;
  }
  out << "{\"type\":\"shutdown\",\"pid\":1,\"app\":\"bench\",\"session_id\":\"" << sid << "\",\"ts_ns\":" << t << "}\n";
  out.close();
  in.bytes = fs::file_size(in.device);
  return in;
}

const Input& input(int mib) {
  static std::map<int, Input> inputs;
  auto it = inputs.find(mib);
  if (it == inputs.end()) it = inputs.emplace(mib, makeInput(mib)).first;
  return it->second;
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
  state.counters["mem_MiB"] = peak_mib;
  state.counters["mem_per_input"] = peak_mib / (static_cast<double>(in.bytes) / (1 << 20));
}

void BM_Report(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  mervo::report::TextReport::Options o;
  o.log_dir = in.dir;
  o.file_prefix = "run";
  for (auto _ : state) {
    mervo::report::TextReport report(o);
    std::string text = report.generate();
    benchmark::DoNotOptimize(text);
  }
  setCounters(state, in, reportPeakMiB(in));
}

// Python's json module, one json.loads per line; timed inside Python so that
// interpreter start-up is left out.
void BM_PythonJson(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  const std::string cmd =
      "python3 -c 'import json,sys,time,resource\n"
      "t=time.perf_counter()\n"
      "n=0\n"
      "with open(sys.argv[1],\"rb\") as f:\n"
      "    for l in f:\n"
      "        if l.startswith(b\"{\"): json.loads(l); n+=1\n"
      "print(time.perf_counter()-t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)' " +
      in.device;
  // The interpreter's own size, so that only the growth while reading counts.
  static const double python_base_mib = [] {
    FILE* p = ::popen("python3 -c 'import json,resource; print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)'", "r");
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

// simdjson's document stream over the whole file (load included).
void BM_Simdjson(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(in.device).get(text)) {
      state.SkipWithError("load failed");
      return;
    }
    simdjson::dom::document_stream docs;
    if (parser.parse_many(text, 1 << 20).get(docs)) {
      state.SkipWithError("parse failed");
      return;
    }
    size_t n = 0;
    for (auto doc : docs) {
      simdjson::dom::element e;
      if (!doc.get(e)) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  setCounters(state, in, static_cast<double>(in.bytes) / (1 << 20));  // the padded copy of the file, at least
}

BENCHMARK(BM_Report)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PythonJson)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Simdjson)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

struct Cleanup {
  ~Cleanup() {
    if (!g_root.empty()) {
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
