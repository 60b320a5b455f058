// A small workload under monitoring: a session with automatic sampling, nested
// scopes around device copies and sets, explicit system sampling calls, and the
// closing of the session, then the text report of the session.
// Usage: mervo_example <log base path> [report path]

#include <cuda_runtime_api.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mervo/mervo.h"

#ifdef MERVO_EXAMPLE_KERNELS
extern "C" int example_run_kernels(int n, int iterations);
#endif

namespace {

// Round-trips a buffer through the device; returns false when CUDA is unavailable.
bool CopyRoundTrip(size_t bytes) {
    void* dev = nullptr;
    if (cudaMalloc(&dev, bytes) != cudaSuccess) return false;
    std::vector<unsigned char> host(bytes, 7);
    bool ok = cudaMemcpy(dev, host.data(), bytes, cudaMemcpyHostToDevice) == cudaSuccess;
    ok = ok && cudaMemset(dev, 0, bytes) == cudaSuccess;
    ok = ok && cudaMemcpy(host.data(), dev, bytes, cudaMemcpyDeviceToHost) == cudaSuccess;
    ok = ok && cudaDeviceSynchronize() == cudaSuccess;
    cudaFree(dev);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    mervo::InitOptions opts;
    opts.app_name = "example";
    opts.log_path = argc > 1 ? argv[1] : "example.log";
    opts.system_sample_rate_ms = 20;
    opts.sampling_auto_start = true;
    opts.profiling_engine = mervo::ProfilingEngine::None;
    if (!mervo::init(opts)) {
        std::fprintf(stderr, "example: init failed\n");
        return 1;
    }

    bool cuda_ok = true;
    {
        mervo::ScopedMonitor run("run");
        for (int step = 0; step < 3; ++step) {
            mervo::ScopedMonitor s("step", "iteration");
            {
                mervo::ScopedMonitor copy("copy");
                cuda_ok = CopyRoundTrip(size_t{1} << 20) && cuda_ok;
            }
#ifdef MERVO_EXAMPLE_KERNELS
            {
                mervo::ScopedMonitor compute("compute");
                cuda_ok = example_run_kernels(1 << 16, 4) == 0 && cuda_ok;
            }
#endif
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        mervo::systemStart("phase2");
        {
            mervo::ScopedMonitor big("big_copy");
            cuda_ok = CopyRoundTrip(size_t{8} << 20) && cuda_ok;
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
        mervo::systemStop("phase2");
    }

    mervo::shutdown();
    // The files are named from the base path without its ".log".
    std::string base = opts.log_path;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".log") == 0) base.resize(base.size() - 4);
    std::printf("example: session written to %s.{device,scope,system}.log (CUDA work %s)\n", base.c_str(),
                cuda_ok ? "ok" : "failed");
    if (argc > 2 && !mervo::generateReport(argv[2])) {
        std::fprintf(stderr, "example: report failed\n");
        return 1;
    }
    return 0;
}
