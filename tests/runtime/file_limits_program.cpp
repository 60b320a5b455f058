// A program that starts a session and launches from several threads on the
// simulated GPU, for file_limits_test, which runs it as separate processes
// under a file size limit, two at once on one log path, or with its file
// removed mid-run.
//
//   file_limits_program <log_path> <threads> <rounds> [<sync dir>]
//
// Each round launches three kernels and two copies. With a sync dir the
// program, once its session is open, creates <sync dir>/ready.<pid>, waits for
// <sync dir>/go, and then keeps launching after its rounds until
// <sync dir>/stop appears. Before ending it prints "launched <kernels>".

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mervo/mervo.h"
#include "sample_module.h"

namespace {

using LaunchFn = mervo::testing::SampleLaunchFn;

bool WaitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: file_limits_program <log_path> <threads> <rounds> [<sync dir>]\n");
        return 2;
    }
    const auto launch = mervo::testing::LoadSampleLaunch();
    if (launch == nullptr) return 2;
    const int threads = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    const std::string sync = argc == 5 ? argv[4] : "";

    mervo::InitOptions o;
    o.app_name = "limits";
    o.log_path = argv[1];
    o.profiling_engine = mervo::ProfilingEngine::None;
    if (!mervo::init(o)) return 4;
    if (!sync.empty()) {
        std::ofstream(sync + "/ready." + std::to_string(getpid())) << "ready\n";
        if (!WaitForFile(sync + "/go")) return 5;
    }

    std::atomic<long> kernels{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> launchers;
    for (int t = 0; t < threads; ++t)
        launchers.emplace_back([&] {
            for (int i = 0; i < rounds || (!sync.empty() && !std::filesystem::exists(sync + "/stop")); ++i) {
                if (launch(256) != 0) {
                    failed = true;
                    return;
                }
                kernels.fetch_add(3);
            }
        });
    for (auto& th : launchers) th.join();
    mervo::shutdown();
    std::printf("launched %ld\n", kernels.load());
    return failed ? 6 : 0;
}
