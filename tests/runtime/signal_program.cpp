// A server-shaped program: its threads block SIGTERM and one of them takes it
// with sigwait or from a signalfd, then the program stops in order and
// returns 0. signal_test sends it SIGTERM and expects that status, with a
// session beside it.
//
//   signal_program <log_path> <sigwait|signalfd> <main|preload>
//
// main:    the program starts the session itself, before it blocks SIGTERM
//          (the session's threads begin while SIGTERM is open everywhere).
// preload: the session was started at load by a preloaded library; log_path
//          is unused.
// It prints each thread that does not block SIGTERM ("open <tid> <name>"),
// then "ready"; after SIGTERM it prints "stopping" and returns 0.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mervo/mervo.h"
#include "sample_module.h"

namespace {

// True when the "SigBlk" mask of the thread holds SIGTERM.
bool BlocksTerm(const std::filesystem::path& status) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (mask >> (SIGTERM - 1)) & 1u;
    }
    return true;  // gone meanwhile
}

// `waiter`: the thread that takes SIGTERM; while in sigwait the kernel shows
// the signal open in its mask.
void ReportOpenThreads(pid_t waiter) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(waiter) || BlocksTerm(task.path() / "status")) continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // What it is doing, to tell whose it is.
        std::ifstream syscall(task.path() / "syscall");
        std::string call;
        std::getline(syscall, call);
        std::printf("open %s %s (syscall %s)\n", task.path().filename().c_str(), name.c_str(), call.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: signal_program <log_path> <sigwait|signalfd> <main|preload>\n");
        return 2;
    }
    const bool use_signalfd = std::strcmp(argv[2], "signalfd") == 0;
    const bool own_session = std::strcmp(argv[3], "main") == 0;
    const mervo::testing::SampleLaunchFn launch = mervo::testing::LoadSampleLaunch();
    if (launch == nullptr) return 2;

    if (own_session) {
        mervo::InitOptions o;
        o.app_name = "signals";
        o.log_path = argv[1];
        o.sampling_auto_start = true;
        o.system_sample_rate_ms = 20;
        if (!mervo::init(o)) return 4;
    }
    // Some work first: the session's threads, and the GPU's, are all running.
    for (int i = 0; i < 3; ++i)
        if (launch(256) != 0) return 3;
    mervo::systemStart("signals");

    // The common graceful stop: every thread of the program blocks SIGTERM, one takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return 5;
    const int fd = use_signalfd ? signalfd(-1, &term, SFD_CLOEXEC) : -1;
    if (use_signalfd && fd < 0) return 5;

    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop.load()) {
            if (launch(256) != 0) return;
        }
    });
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        waiter_tid.store(gettid());
        if (use_signalfd) {
            signalfd_siginfo info{};
            while (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            }
        } else {
            int got = 0;
            while (sigwait(&term, &got) != 0 || got != SIGTERM) {
            }
        }
        stop.store(true);
    });

    while (waiter_tid.load() == 0) std::this_thread::yield();
    ReportOpenThreads(waiter_tid.load());
    std::printf("ready\n");
    std::fflush(stdout);

    waiter.join();
    worker.join();
    std::printf("stopping\n");
    std::fflush(stdout);
    if (own_session) mervo::shutdown();
    return 0;
}
