// Time from init to the first upload request the backend receives, in a fresh
// process each iteration (first_upload_probe), the loopback backend here.
//
//   first_upload_bench [label=/path/to/libmervo.so ...]
// Extra libraries given as label=path are measured in the same run (an older
// build of libmervo, for instance).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Nanoseconds on std::chrono::steady_clock, the same clock the probe prints t0 from, so the two
// values can be subtracted.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Backend {
public:
  Backend() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      int64_t none = 0;
      // Stores the time only while the value is still 0, so later uploads in the same run leave
      // the first one in place.
      first_post_ns_.compare_exchange_strong(none, nowNs());
      res.status = 200;
    });
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Port picked by the system; binding before the listen thread starts, then waiting for
    // is_running, lets the probe connect as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Backend() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void reset() { first_post_ns_.store(0); }
  int64_t firstPostNs() const { return first_post_ns_.load(); }

private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int64_t> first_post_ns_{0};
};

Backend* g_backend = nullptr;
std::string g_logdir;

void BM_FirstUpload(benchmark::State& state, const std::string& lib) {
  const std::string cmd = std::string(FIRST_UPLOAD_PROBE) + " " + lib + " " + std::to_string(g_backend->port()) +
                          " " + g_logdir + "/run.log";
  for (auto _ : state) {
    g_backend->reset();
    FILE* p = ::popen(cmd.c_str(), "r");
    long long t0 = 0;
    // A missing t0, a nonzero exit status or no POST at all skips the benchmark instead of
    // recording a meaningless time.
    const bool read = p != nullptr && std::fscanf(p, "%lld", &t0) == 1;
    const int status = p != nullptr ? ::pclose(p) : -1;
    const int64_t t1 = g_backend->firstPostNs();
    if (!read || status != 0 || t1 == 0) {
      state.SkipWithError("probe failed or uploaded nothing");
      return;
    }
    // For example t0 = 1000000000 and t1 = 1250000000 record 0.25 s.
    state.SetIterationTime(static_cast<double>(t1 - t0) * 1e-9);
  }
}

void registerRun(const std::string& label, const std::string& lib) {
  // lib is captured by value because the arguments are temporaries gone by the time the benchmark
  // runs; each run starts 20 probe processes.
  benchmark::RegisterBenchmark(("BM_FirstUpload/" + label).c_str(),
                               [lib](benchmark::State& st) { BM_FirstUpload(st, lib); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20);
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/mervo-first-upload.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_logdir = tmpl;
  Backend backend;
  g_backend = &backend;
  // Initialize strips the flags it recognises from argv, so the loop below sees only label=path
  // arguments; an empty label (eq == 0) is refused.
  benchmark::Initialize(&argc, argv);
  registerRun("libmervo", MERVO_LIB);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "unrecognised argument: %s\n", argv[i]);
      return 1;
    }
    registerRun(arg.substr(0, eq), arg.substr(eq + 1));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_logdir, ec);
  return 0;
}
