// Peak resident memory of a program whose threads launch kernels as fast as
// they can on the simulated GPU, with a session and without (the baseline):
// what the client's memory grows with the number of launching threads.
//
//   thread_memory <threads> <kernels in all> on|off
//
// Each thread launches on its own stream inside two nested scopes, and every
// 1000 launches waits while many records are still on the device or in the
// ring, so that nothing is lost and the figure is the client's. Prints the
// peak (VmHWM) and final (VmRSS) resident set in KiB; run it under
// valgrind --tool=massif to see where the heap goes; THREAD_MEMORY_MAPS=1 lists
// the mappings holding more than 1 MiB resident once the threads are done
// (heap, stacks, the client's tables) and the heap's bytes in use and free but
// kept by glibc's arenas, on standard error.

#include <cuda_runtime_api.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ring/ring_buffer.h"
#include "mervo/mervo.h"
#include "simgpu_control.h"

namespace thread_memory {

void Kernel() {}

long StatusKiB(const char* key) {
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

// The heap as glibc sees it, all arenas: in use (small blocks and mapped
// large ones) and free but kept (what the per-thread arenas hold on to).
void PrintHeap() {
    const struct mallinfo2 m = mallinfo2();
    std::fprintf(stderr, "heap: in use %zu KiB (%zu KiB small, %zu KiB in mapped blocks), free and kept %zu KiB\n",
                 (m.uordblks + m.hblkhd) / 1024, m.uordblks / 1024, m.hblkhd / 1024, m.fordblks / 1024);
}

// Every mapping with more than 1 MiB resident, from /proc/self/smaps.
void ListLargeMappings() {
    std::ifstream in("/proc/self/smaps");
    std::string line, mapping;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon < 20 && line.compare(0, 4, "Rss:") == 0) {
            const long kib = std::atol(line.c_str() + 4);
            if (kib > 1024) std::fprintf(stderr, "%8ld KiB  %s\n", kib, mapping.c_str());
        } else if (colon == std::string::npos || colon > 20) {
            mapping = line;
        }
    }
}

void Launcher(long kernels) {
    cudaStream_t stream = nullptr;
    (void)cudaStreamCreate(&stream);
    mervo::ScopedMonitor outer("train");
    for (long i = 0; i < kernels; ++i) {
        mervo::ScopedMonitor step("step");
        (void)cudaLaunchKernel(reinterpret_cast<const void*>(&Kernel), dim3(64), dim3(256), nullptr, 0, stream);
        if (i % 1000 == 999)
            while (simgpu_pending_record_count() + mervo::g_monitorBuffer.pending() > 16384)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)cudaStreamSynchronize(stream);
    (void)cudaStreamDestroy(stream);
}

}  // namespace thread_memory

int main(int argc, char** argv) {
    const int threads = argc == 4 ? std::atoi(argv[1]) : 0;
    const long kernels = argc == 4 ? std::atol(argv[2]) : 0;
    const std::string mode = argc == 4 ? argv[3] : "";
    if (threads <= 0 || kernels <= 0 || (mode != "on" && mode != "off")) {
        std::fprintf(stderr, "usage: %s <threads> <kernels> on|off\n", argv[0]);
        return 2;
    }
    simgpu_reset();
    simgpu_register_kernel(reinterpret_cast<const void*>(&thread_memory::Kernel), "_Z10adam_stepPfS_S_PKfffffi");
    simgpu_set_kernel_duration(nullptr, 2000, 0);
    (void)cudaFree(nullptr);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("mervo_thread_memory_" + std::to_string(::getpid()));
    const long before = thread_memory::StatusKiB("VmRSS:");
    if (mode == "on") {
        mervo::InitOptions o;
        o.app_name = "thread_memory";
        o.log_path = (dir / "thread_memory.log").string();
        o.profiling_engine = mervo::ProfilingEngine::None;
        if (!mervo::init(o)) {
            std::fprintf(stderr, "thread_memory: init failed\n");
            return 1;
        }
    }
    std::vector<std::thread> launchers;
    for (int t = 0; t < threads; ++t) launchers.emplace_back(thread_memory::Launcher, kernels / threads);
    for (auto& th : launchers) th.join();
    (void)cudaDeviceSynchronize();
    const long peak = thread_memory::StatusKiB("VmHWM:");
    if (const char* maps = std::getenv("THREAD_MEMORY_MAPS"); maps != nullptr && maps[0] == '1') {
        thread_memory::ListLargeMappings();
        thread_memory::PrintHeap();
    }
    if (mode == "on") mervo::shutdown();
    std::printf("threads %d kernels %ld mode %s: rss before %ld KiB, peak %ld KiB, at end %ld KiB\n", threads,
                kernels, mode.c_str(), before, peak, thread_memory::StatusKiB("VmRSS:"));
    std::filesystem::remove_all(dir);
    return 0;
}
