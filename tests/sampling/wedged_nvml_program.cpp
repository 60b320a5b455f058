// A program whose NVML may never answer (run with the wedged stand-in first on
// the library path): two sessions with sampling, each public call timed.
//   wedged_nvml_program <log_base>
// Prints "longest <seconds>" (the longest public call), "readers <n>" (threads
// of the client that read the GPUs, after the second session started) and "done".

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mervo/mervo.h"

namespace {

double g_longest = 0;

template <class F>
bool Timed(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    g_longest = std::max(g_longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return ok;
}

int Readers() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "mervo-devices") ++n;
    }
    return n;
}

bool Session(const std::string& base) {
    mervo::InitOptions o;
    o.app_name = "wedged";
    o.log_path = base;
    o.sampling_auto_start = true;
    o.system_sample_rate_ms = 20;
    if (!Timed([&] { return mervo::init(o); })) return false;
    // Device samples on the calling thread's behalf and on the sampler's.
    for (int i = 0; i < 5; ++i) Timed([] {
            mervo::systemStart("again");
            return true;
        });
    Timed([] {
        mervo::systemStop("again");
        return true;
    });
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wedged_nvml_program <log_base>\n");
        return 2;
    }
    const std::string base = argv[1];
    if (!Session(base + "-1.log")) return 3;
    Timed([] {
        mervo::shutdown();
        return true;
    });
    if (!Session(base + "-2.log")) return 3;
    std::printf("readers %d\n", Readers());
    Timed([] {
        mervo::shutdown();
        return true;
    });
    std::printf("longest %.3f\n", g_longest);
    std::printf("done\n");
    return 0;
}
