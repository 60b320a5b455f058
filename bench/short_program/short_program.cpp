// A short CUDA program, as the public samples are (about 100 ms): copies in,
// a few hundred kernels with a synchronisation every 20, copies out. Run with
// or without a session, so that short_program_times.sh can set the wall time
// of whole runs side by side.
//
//   short_program plain|monitored [log_path]
//
// On standard error: the time of init, of the work and of shutdown, in ms, and
// how long the main thread slept in all (neither running nor waiting for a
// CPU), which a busy machine changes little.

#include <cuda_runtime_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mervo/mervo.h"
#include "simgpu_control.h"

namespace short_program {

void Transpose() {}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The calling thread's time on a CPU plus its time waiting for one, in ms.
double RunAndQueuedMs() {
    std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (f == nullptr) return 0;
    unsigned long long run = 0, queued = 0;
    const int got = std::fscanf(f, "%llu %llu", &run, &queued);
    std::fclose(f);
    return got == 2 ? static_cast<double>(run + queued) / 1e6 : 0;
}

}  // namespace short_program

using namespace short_program;

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (argc < 2 || argc > 3 || (mode != "plain" && mode != "monitored")) {
        std::fprintf(stderr, "usage: %s plain|monitored [log_path]\n", argv[0]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const double busy0 = RunAndQueuedMs();
    if (mode == "monitored") {
        mervo::InitOptions o;
        o.app_name = "short_program";
        o.log_path = argc == 3 ? argv[2] : "/tmp/short_program.log";
        if (!mervo::init(o)) {
            std::fprintf(stderr, "short_program: init failed\n");
            return 1;
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    simgpu_register_kernel(reinterpret_cast<const void*>(&Transpose), "_Z9transposePfS_ii");
    simgpu_set_kernel_duration(nullptr, 250000, 0);  // 250 us a kernel
    constexpr size_t kBytes = 1 << 20;
    std::vector<char> host(kBytes, 1);
    void* in = nullptr;
    void* out = nullptr;
    (void)cudaMalloc(&in, kBytes);
    (void)cudaMalloc(&out, kBytes);
    (void)cudaMemcpy(in, host.data(), kBytes, cudaMemcpyHostToDevice);
    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;
    (void)cudaEventCreate(&start);
    (void)cudaEventCreate(&stop);
    for (int i = 0; i < 300; ++i) {
        if (i % 20 == 0) (void)cudaEventRecord(start, nullptr);
        void* args[] = {&out, &in};
        (void)cudaLaunchKernel(reinterpret_cast<const void*>(&Transpose), dim3(64, 64), dim3(16, 16), args, 0,
                               nullptr);
        if ((i + 1) % 20 == 0) {
            (void)cudaEventRecord(stop, nullptr);
            (void)cudaEventSynchronize(stop);
            float ms = 0;
            (void)cudaEventElapsedTime(&ms, start, stop);
        }
    }
    (void)cudaMemcpy(host.data(), out, kBytes, cudaMemcpyDeviceToHost);
    (void)cudaEventDestroy(start);
    (void)cudaEventDestroy(stop);
    (void)cudaFree(in);
    (void)cudaFree(out);
    if (std::getenv("SHORT_PROGRAM_RESET")) (void)cudaDeviceReset();
    const auto t2 = std::chrono::steady_clock::now();
    if (mode == "monitored") mervo::shutdown();
    const auto t3 = std::chrono::steady_clock::now();
    const double slept = Ms(t0, t3) - (RunAndQueuedMs() - busy0);
    std::fprintf(stderr, "short_program: init %.1f work %.1f shutdown %.1f ms slept %.1f ms\n", Ms(t0, t1), Ms(t1, t2),
                 Ms(t2, t3), slept);
    return 0;
}
