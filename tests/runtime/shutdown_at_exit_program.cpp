// A program that starts a session, launches kernels on the simulated GPU from
// its main thread and ends the session with shutdown while the process exits.
// exit_test runs it as a separate process and reads its files.
//
//   shutdown_at_exit_program <log_path> <none|default> <how> <rounds>
//
// how: atexit        from an exit handler registered after init
//      static        from the destructor of a static object made after init;
//                    a static scope around the launches closes just before
//      thread_local  from the destructor of a thread-local object of the main thread
//      library       from a destructor function of a shared library
//      thread_exit   from the destructor of a thread-local object of a worker
//                    that launches the kernels and ends before main returns
// Each round launches three kernels (their names do not fit a short string).
// Before returning from main the program prints "launched <kernels>".

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mervo/mervo.h"

namespace {

struct EndsTheSession {
    ~EndsTheSession() { mervo::shutdown(); }
};

void* Load(const char* path) {
    void* handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr) std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return handle;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: shutdown_at_exit_program <log_path> <none|default> <how> <rounds>\n");
        return 2;
    }
    const char* module = std::getenv("SIMGPU_SAMPLE_SO");
    void* kernels = module ? Load(module) : nullptr;
    if (kernels == nullptr) return 2;
    auto launch = reinterpret_cast<int (*)(int)>(dlsym(kernels, "simgpu_sample_launch"));

    mervo::InitOptions o;
    o.app_name = "exit";
    o.log_path = argv[1];
    if (std::string(argv[2]) == "none") o.profiling_engine = mervo::ProfilingEngine::None;
    if (!mervo::init(o)) return 4;

    const std::string how = argv[3];
    const int rounds = std::atoi(argv[4]);
    if (how == "thread_exit") {
        bool ok = true;
        std::thread([&] {
            thread_local EndsTheSession ender;  // made first: destroyed after the client's own
            (void)&ender;
            for (int i = 0; i < rounds && ok; ++i) ok = launch(256) == 0;
        }).join();
        if (!ok) return 3;
        std::printf("launched %d\n", 3 * rounds);
        return 0;
    }
    if (how == "atexit") {
        std::atexit([] { mervo::shutdown(); });
    } else if (how == "static") {
        static EndsTheSession ender;
        static mervo::ScopedMonitor scope("whole_run");
    } else if (how == "thread_local") {
        thread_local EndsTheSession ender;
        (void)&ender;
    } else if (how == "library") {
        if (Load(MERVO_SHUTDOWN_LIBRARY) == nullptr) return 2;
    } else {
        return 2;
    }

    for (int i = 0; i < rounds; ++i)
        if (launch(256) != 0) return 3;
    std::printf("launched %d\n", 3 * rounds);
    std::fflush(stdout);
    return 0;
}
