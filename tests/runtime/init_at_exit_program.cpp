// A program that starts sessions while the process exits: from an atexit
// handler registered before its first init, or from the destructor of a static
// object made before it. Each session opens a scope, launches three kernels on
// the simulated GPU (none when the CUDA runtime has unloaded by then) and shuts
// down; exit_test reads the files.
//
//   init_at_exit_program <log_base> <atexit|static> [open]
//
// main runs one session (<log_base>-main.log) and returns; the exit sessions
// write <log_base>-exit<i>.log. Each session prints "<name>: started" (then
// "<name>: launched <kernels>") or "<name>: refused". With "open" the program
// uses the GPU before it registers its exit code (so the CUDA runtime's own
// end comes after that code), and the exit code calls shutdown, then starts
// one session that launches 102 kernels in its scope, on a thread of its own
// (the exiting thread's CUDA state is gone), and is never ended by the program.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mervo/mervo.h"
#include "sample_module.h"

namespace {

using LaunchFn = mervo::testing::SampleLaunchFn;
LaunchFn g_launch = nullptr;
std::string g_base;
bool g_open = false;

void Session(const std::string& name, bool end = true, int rounds = 1) {
    mervo::InitOptions o;
    o.app_name = "exit";
    o.log_path = g_base + "-" + name + ".log";
    o.profiling_engine = mervo::ProfilingEngine::None;
    if (!mervo::init(o)) {
        std::printf("%s: refused\n", name.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("%s: started\n", name.c_str());
    std::fflush(stdout);
    {
        mervo::ScopedMonitor s("exit scope");
        // Three kernels a round, none once the CUDA runtime has unloaded at exit.
        int kernels = 0;
        const auto launch = [&] {
            for (int i = 0; i < rounds; ++i) kernels += g_launch(256) == 0 ? 3 : 0;
        };
        if (end) {
            launch();
        } else {
            std::thread(launch).join();
        }
        std::printf("%s: launched %d\n", name.c_str(), kernels);
        std::fflush(stdout);
    }
    if (end) mervo::shutdown();
}

void ExitSessions() {
    if (g_open) {
        mervo::shutdown();
        Session("exit0", /*end=*/false, /*rounds=*/34);
        return;
    }
    for (int i = 0; i < 2; ++i) Session("exit" + std::to_string(i));  // and init again after a shutdown
}

struct SessionsAtDestruction {
    bool armed = false;
    ~SessionsAtDestruction() {
        if (armed) ExitSessions();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "open") == 0)) {
        std::fprintf(stderr, "usage: init_at_exit_program <log_base> <atexit|static> [open]\n");
        return 2;
    }
    g_open = argc == 4;
    g_launch = mervo::testing::LoadSampleLaunch();
    if (g_launch == nullptr) return 2;
    g_base = argv[1];
    if (g_open && g_launch(256) != 0) return 3;
    // Made before the first init: its end comes after everything init makes.
    if (std::strcmp(argv[2], "atexit") == 0) {
        std::atexit(ExitSessions);
    } else {
        static SessionsAtDestruction sessions;
        sessions.armed = true;
    }
    Session("main");
    return 0;
}
