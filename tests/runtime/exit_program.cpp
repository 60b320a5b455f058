// A program that starts a session, does CUDA work on the simulated GPU and ends
// without calling shutdown, in one of several ways. exit_test runs it as a
// separate process and reads its files.
//
//   exit_program <log_path> <none|default> <main|worker> <how> <rounds>
//
// how: return       return from main
//      exit_worker  exit(7) from another thread while main waits
//      exit_many    four threads call exit(7) at once
//      load         four threads keep launching while main returns
//      quick_exit   eight threads keep launching while main calls quick_exit(7)
//      signal_quick_exit  eight threads launch and allocate; SIGTERM (sent by
//                   the test, taken by one of them) calls quick_exit(7) from
//                   its handler
//      exit_shutdown  exit(7) while another thread calls shutdown
//      many_scopes  20000 scopes, then exit(7) (the test makes the scope file a
//                   FIFO nobody reads: the session's writes block)
//      fork_return  a worker forks while two threads launch; in the child that
//                   worker returns, so glibc's exit(0) runs on the child's last
//                   thread. Prints "child <status>" (or "child hung"), returns 0.
//      fork_return_ended  the same after shutdown
//      pthread_exit  main ends with pthread_exit while two threads launch
//                   <rounds> rounds each; the last of them prints the report
//      pthread_exit_ended  the same after shutdown (no launches)
//      fail_new     with tests/runtime/failing_new.cpp preloaded: armed around
//                   init .. shutdown, launches in a scope on main and on a thread of its own;
//                   prints "init <0|1>" and the report
//      address_limit  under an address-space limit of 350 MB (ulimit -v 350000),
//                   launches on main, then on a std::thread of its own; prints
//                   "program thread ok" or "program thread failed", then shutdown
// Each round launches three kernels. Before ending the program prints
// "launched <kernels>": the kernels whose launch had returned by then.

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.h"
#include "mervo/mervo.h"
#include "sample_module.h"

namespace {

using LaunchFn = mervo::testing::SampleLaunchFn;
LaunchFn g_launch = nullptr;
std::atomic<long> g_kernels{0};

bool Rounds(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (g_launch(256) != 0) return false;
        g_kernels.fetch_add(3);
    }
    return true;
}

// Launchers that go on through the end of the session: under a sanitizer, at
// a pace that lets the simulated GPU's deliveries keep up within the exit bound.
bool PacedRound() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
#endif
    return Rounds(1);
}

// What a handler may do: quick_exit is async-signal-safe when what
// at_quick_exit registered is.
void QuickExitOnSignal(int) { std::quick_exit(7); }

// Allocations of many sizes between launches, so the handler may interrupt
// the thread inside malloc or free, or inside a launch.
void LaunchAndAllocate() {
    std::vector<void*> held(64, nullptr);
    for (unsigned i = 0;; ++i) {
        if (i % 256 == 0 && !Rounds(1)) break;
        void*& slot = held[i % held.size()];
        std::free(slot);
        slot = std::malloc(16 + (i * 7919u) % 65536);
    }
    for (;;) pause();  // the runtime has gone: only allocations were left
}

// The child's thread returns into glibc, which exits the child with 0 from it.
void ForkAndReturn(const char* how) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> launchers;
    for (int t = 0; t < 2; ++t)
        launchers.emplace_back([&] {
            while (!stop.load() && Rounds(1)) {
            }
        });
    if (std::strcmp(how, "fork_return_ended") == 0) mervo::shutdown();
    std::string said;
    std::thread([&] {
        mervo::testing::ChildProcess child = mervo::testing::ChildProcess::Fork(60);
        if (child.isChild()) return;
        bool ended_itself = false;
        const int status = child.wait(std::chrono::seconds(30), &ended_itself);
        said = !ended_itself           ? "child hung"
               : WIFEXITED(status)     ? "child " + std::to_string(WEXITSTATUS(status))
                                       : "child signal " + std::to_string(WTERMSIG(status));
    }).join();
    stop.store(true);
    for (auto& t : launchers) t.join();
    std::printf("%s\n", said.c_str());
}

void Report() {
    std::printf("launched %ld\n", g_kernels.load());
    std::fflush(stdout);
}

// The program's threads decide when the process ends: after main's
// pthread_exit, the end of the last of them (glibc's exit(0)).
[[noreturn]] void EndMainWithThreadsLeft(bool launch, int rounds) {
    static std::atomic<int> left{2};
    for (int t = 0; t < 2; ++t)
        std::thread([launch, rounds] {
            if (launch && !Rounds(rounds)) std::_Exit(3);
            if (left.fetch_sub(1) == 1) Report();
        }).detach();
    pthread_exit(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: exit_program <log_path> <none|default> <main|worker> <how> <rounds>\n");
        return 2;
    }
    if (std::strcmp(argv[4], "address_limit") == 0) {
        const rlimit limit{350000ul * 1024, 350000ul * 1024};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 5;
    }
    g_launch = mervo::testing::LoadSampleLaunch();
    if (g_launch == nullptr) return 2;

    mervo::InitOptions o;
    o.app_name = "exit";
    o.log_path = argv[1];
    if (std::strcmp(argv[2], "none") == 0) o.profiling_engine = mervo::ProfilingEngine::None;
    if (!mervo::init(o)) return 4;

    const bool on_worker = std::strcmp(argv[3], "worker") == 0;
    if (std::strcmp(argv[4], "signal_quick_exit") == 0) {
        struct sigaction sa {};
        sa.sa_handler = QuickExitOnSignal;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGTERM, &sa, nullptr) != 0) return 5;
        const int rounds = std::atoi(argv[5]);
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t) workers.emplace_back(LaunchAndAllocate);
        // SIGTERM goes to a thread that launches or allocates.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        while (g_kernels.load() < 3L * rounds) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Report();
        for (auto& t : workers) t.detach();
        for (;;) pause();
    }
    const std::string how = argv[4];
    const int rounds = std::atoi(argv[5]);

    if (how == "load" || how == "quick_exit") {
        std::vector<std::thread> launchers;
        for (int t = 0; t < (how == "load" ? 4 : 8); ++t)
            launchers.emplace_back([] {
                // Launches fail once the runtime has unloaded at exit.
                while (PacedRound()) {
                }
            });
        while (g_kernels.load() < 3L * rounds) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Report();
        for (auto& t : launchers) t.detach();  // still launching while the process exits
        if (how == "quick_exit") std::quick_exit(7);
        return 0;
    }

    if (how == "fail_new") {
        using Fn = void (*)();
        const auto arm = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "failing_new_arm"));
        const auto disarm = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "failing_new_disarm"));
        if (arm == nullptr || disarm == nullptr) return 6;
        mervo::shutdown();  // the session above ran without the failure
        g_kernels.store(0);
        std::thread launcher;  // made before the failures can begin
        std::atomic<bool> go{false};
        launcher = std::thread([&] {
            while (!go.load()) std::this_thread::yield();
            mervo::ScopedMonitor scope("launcher");
            (void)Rounds(rounds);
        });
        arm();
        const bool started = mervo::init(o);
        std::printf("init %d\n", started ? 1 : 0);
        go.store(true);
        {
            mervo::ScopedMonitor scope("main");
            (void)Rounds(rounds);
        }
        launcher.join();
        mervo::shutdown();
        disarm();
        Report();
        return 0;
    }
    if (how == "address_limit") {
        if (!Rounds(rounds)) return 3;
        bool ok = false;
        try {
            std::thread([&] { ok = Rounds(rounds); }).join();
            std::printf("program thread %s\n", ok ? "ok" : "failed to launch");
        } catch (const std::system_error& e) {
            std::printf("program thread failed: %s\n", e.what());
        }
        Report();
        mervo::shutdown();
        return 0;
    }
    if (how == "pthread_exit") EndMainWithThreadsLeft(true, rounds);
    if (how == "pthread_exit_ended") {
        mervo::shutdown();
        EndMainWithThreadsLeft(false, rounds);
    }

    bool ok = false;
    if (on_worker) {
        std::thread([&] { ok = Rounds(rounds); }).join();
    } else {
        ok = Rounds(rounds);
    }
    if (!ok) return 3;
    Report();

    if (how == "exit_worker") {
        std::thread([] { std::exit(7); }).detach();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (how == "exit_shutdown") {
        std::atomic<bool> go{false};
        std::thread([&] {
            while (!go.load()) {
            }
            mervo::shutdown();
        }).detach();
        go.store(true);
        std::exit(7);
    }
    if (how == "fork_return" || how == "fork_return_ended") {
        ForkAndReturn(argv[4]);
        return 0;
    }
    if (how == "many_scopes") {
        for (int i = 0; i < 20000; ++i) mervo::ScopedMonitor s("a scope with a name long enough to fill a pipe");
        std::exit(7);
    }
    if (how == "exit_many") {
        std::atomic<bool> go{false};
        std::vector<std::thread> quitters;
        for (int t = 0; t < 4; ++t)
            quitters.emplace_back([&] {
                while (!go.load()) {
                }
                std::exit(7);
            });
        go.store(true);
        for (auto& t : quitters) t.detach();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 0;
}
