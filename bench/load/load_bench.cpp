// Time and resident memory that dlopen of a library adds to a fresh process
// that never calls into it. Every iteration runs this program again as a probe
// (--probe <library>) so that nothing is loaded twice; BM_LoadAfterCuda loads
// CUDA's runtime and CUPTI into the probe first, as a CUDA program has them.
//
//   load_bench [--benchmark_repetitions=N] [label=/path/to/lib.so ...]
// Extra libraries given as label=path are measured in the same run (an older
// build of libmervo, for instance).
// The baselines are libraries with no static state, one without dependencies
// and one needing the same libraries as libmervo, so that the difference to
// the second is libmervo's own load cost.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

double nowSec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int probe(const char* lib, bool after_cuda) {
  // A CUDA program has the runtime and CUPTI loaded before any monitor is.
  if (after_cuda) {
    for (const char* dep : {CUDART_LIB, CUPTI_LIB}) {
      if (dlopen(dep, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
      }
    }
  }
  const long rss0 = rssKiB();
  const double t0 = nowSec();
  void* h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  const double t1 = nowSec();
  const long rss1 = rssKiB();
  if (h == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  std::printf("%.9f %ld\n", t1 - t0, rss1 - rss0);
  return 0;
}

std::string g_self;

void BM_Load(benchmark::State& state, const char* lib, bool after_cuda) {
  const std::string cmd = g_self + (after_cuda ? " --probe-after-cuda " : " --probe ") + lib;
  long rss_kib = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    double secs = 0;
    if (p == nullptr || std::fscanf(p, "%lf %ld", &secs, &rss_kib) != 2) {
      if (p) ::pclose(p);
      state.SkipWithError("probe failed");
      return;
    }
    ::pclose(p);
    state.SetIterationTime(secs);
  }
  state.counters["rss_KiB"] = static_cast<double>(rss_kib);
}

void registerLoad(const std::string& label, const std::string& lib) {
  for (const bool after_cuda : {false, true}) {
    benchmark::RegisterBenchmark(((after_cuda ? "BM_LoadAfterCuda/" : "BM_Load/") + label).c_str(),
                                 [lib, after_cuda](benchmark::State& st) { BM_Load(st, lib.c_str(), after_cuda); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) return probe(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--probe-after-cuda") == 0) return probe(argv[2], true);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  g_self.assign(self, static_cast<size_t>(n));
  benchmark::Initialize(&argc, argv);
  registerLoad("empty_lib", BASELINE_EMPTY_LIB);
  registerLoad("same_deps_lib", BASELINE_DEPS_LIB);
  registerLoad("libmervo", MERVO_LIB);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "unrecognised argument: %s\n", argv[i]);
      return 1;
    }
    registerLoad(arg.substr(0, eq), arg.substr(eq + 1));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
