// Launches per second with call stacks on, from threads that launch from one
// call site, alone and beside a thread that loads and unloads a small library
// (every 10 ms, or without pause). stacks_beside_loader.sh runs it with this
// build's client and, side by side, with another build's.
//
//   stacks_beside_loader <seconds> none|paced|busy <threads> <library to load>

#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mervo/mervo.h"
#include "simgpu_control.h"

// Outside an anonymous namespace, so that the call stacks name them.
namespace stacks_beside_loader {

void Kernel() {}

__attribute__((noinline)) void Launch() {
    (void)cudaLaunchKernel(reinterpret_cast<const void*>(&Kernel), dim3(1), dim3(32), nullptr, 0, nullptr);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) long LaunchUntil(const std::atomic<bool>& stop) {
    long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        Launch();
        if (++n % 256 == 0) (void)cudaDeviceSynchronize();  // keeps the ring from filling
    }
    return n;
}

}  // namespace stacks_beside_loader

using namespace stacks_beside_loader;

int main(int argc, char** argv) {
    const double seconds = argc == 5 ? std::atof(argv[1]) : 0;
    const std::string loader = argc == 5 ? argv[2] : "";
    const int threads = argc == 5 ? std::atoi(argv[3]) : 0;
    if (argc != 5 || seconds <= 0 || threads <= 0 || (loader != "none" && loader != "paced" && loader != "busy")) {
        std::fprintf(stderr, "usage: %s <seconds> none|paced|busy <threads> <library>\n", argv[0]);
        return 2;
    }
    const std::string library = argv[4];
    simgpu_reset();
    simgpu_register_kernel(reinterpret_cast<const void*>(&Kernel), "_Z6kernelv");
    (void)cudaFree(nullptr);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("mervo_stacks_loader_" + std::to_string(::getpid()));
    mervo::InitOptions o;
    o.app_name = "stacks_beside_loader";
    o.log_path = (dir / "run.log").string();
    o.profiling_engine = mervo::ProfilingEngine::None;
    o.enable_stack_trace = true;
    if (!mervo::init(o)) {
        std::fprintf(stderr, "stacks_beside_loader: init failed\n");
        return 1;
    }
    Launch();  // the call site's stack named once, before the clock starts
    std::atomic<bool> stop{false};
    std::atomic<long> loads{0};
    std::thread loading;
    if (loader != "none") {
        loading = std::thread([&] {
            while (!stop.load()) {
                void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (h != nullptr) dlclose(h);
                loads.fetch_add(1);
                if (loader == "paced") std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    std::vector<long> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> launchers;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) launchers.emplace_back([&, t] { counts[static_cast<size_t>(t)] = LaunchUntil(stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& l : launchers) l.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (loading.joinable()) loading.join();
    mervo::shutdown();
    std::filesystem::remove_all(dir);
    long total = 0;
    for (long c : counts) total += c;
    std::printf("%ld launches %.0f launches/s %ld loads\n", total, static_cast<double>(total) / elapsed, loads.load());
    return 0;
}
