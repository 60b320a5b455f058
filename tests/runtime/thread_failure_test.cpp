// init on a machine out of threads: pthread_create is interposed here and fails
// on demand, as under a container's pid limit. No exception leaves init; a
// session that cannot trace at all is refused in one line, and one that lost
// only a part of itself says so; shutdown neither hangs nor crashes.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cuda_runtime_api.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/files/file_sink.h"
#include "core/logger/logger.h"

#include "runtime/session_fixture.h"
#include "runtime/stderr_capture.h"
#include "simgpu_control.h"

namespace {
std::atomic<bool> g_failThreads{false};
std::atomic<int> g_refused{0};
// Counted calls while > 0: the one with this number and every later one fail
// (only that one with g_failOnly).
std::atomic<int> g_failFrom{0};
std::atomic<bool> g_failOnly{false};
std::atomic<int> g_calls{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
    const int from = g_failFrom.load();
    const int call = from > 0 ? g_calls.fetch_add(1) + 1 : 0;
    if (g_failThreads.load() || (from > 0 && (g_failOnly.load() ? call == from : call >= from))) {
        g_refused.fetch_add(1);
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}

namespace mervo {
namespace {

class NoThreads : public testing::SessionDir {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the thread sanitizer owns pthread_create";
#endif
        SessionDir::SetUp();
    }
    void TearDown() override {
        g_failThreads.store(false);
        SessionDir::TearDown();
    }
};

// Without a collector nothing of the session could reach its files: init
// refuses it in one line, and what it made is gone.
TEST_F(NoThreads, InitRefusesASessionWithoutAnyNewThread) {
    InitOptions o = Options();
    o.remote_upload = true;  // an upload sink, which has a sender thread
    o.backend_url = "http://127.0.0.1:9";
    o.api_key = "key";
    o.sampling_auto_start = true;
    o.system_sample_rate_ms = 5;
    StderrCapture err(dir_ + "/stderr.txt");
    g_failThreads.store(true);
    bool ok = true;
    EXPECT_NO_THROW(ok = init(o));
    EXPECT_FALSE(ok);
    { ScopedMonitor s("scope"); }
    systemStart("again");
    EXPECT_NO_THROW(shutdown());
    g_failThreads.store(false);
    const std::string said = err.text();
    EXPECT_GT(g_refused.load(), 0);
    EXPECT_NE(said.find("[MERVO] init failed: no thread could be started for the collector; no session was started"),
              std::string::npos)
        << said;
    EXPECT_TRUE(Lines("run", "system", "job_start").empty());
}

void SweepKernel() {}
const void* SweepKernelFn() { return reinterpret_cast<const void*>(&SweepKernel); }

// Thread creation fails from the Nth call of a session on the simulated GPU
// (the collector, the files' writers, the cubin keeper, the exit thread...),
// or at the Nth alone, while two threads of the program launch: for every N,
// either init refuses the session in one line, or every kernel is written, or
// the loss is said.
TEST_F(NoThreads, FailingFromEachThreadOfASession) {
    constexpr int kKernels = 200;
    simgpu_register_kernel(SweepKernelFn(), "_Z11sweepKernelv");
    for (const bool only : {false, true}) {
        int refused = 0, whole = 0, said_lost = 0;
        g_failOnly.store(only);
        for (int from = 1; from <= 16; ++from) {
            SCOPED_TRACE(std::string(only ? "only " : "from ") + std::to_string(from));
            simgpu_reset();
            simgpu_register_kernel(SweepKernelFn(), "_Z11sweepKernelv");
            simgpu_set_kernel_duration("sweepKernel", 0, 0);
            const std::string name = std::string(only ? "only" : "run") + std::to_string(from);
            InitOptions o = Options(name);
            o.backend = BackendKind::Auto;
            o.profiling_engine = ProfilingEngine::PcSampling;
            // The program's own threads exist before the failures begin.
            std::atomic<bool> go{false};
            std::vector<std::thread> launchers;
            for (int t = 0; t < 2; ++t)
                launchers.emplace_back([&] {
                    while (!go.load()) std::this_thread::yield();
                    for (int i = 0; i < kKernels / 2; ++i)
                        (void)cudaLaunchKernel(SweepKernelFn(), dim3(1), dim3(32), nullptr, 0, nullptr);
                    (void)cudaDeviceSynchronize();
                });
            StderrCapture err(dir_ + "/stderr" + name + ".txt");
            g_calls.store(0);
            g_failFrom.store(from);
            bool ok = false;
            EXPECT_NO_THROW(ok = init(o));
            go.store(true);
            for (auto& t : launchers) t.join();
            EXPECT_NO_THROW(shutdown());
            g_failFrom.store(0);
            const std::string said = err.text();
            if (!ok) {
                EXPECT_NE(said.find("[MERVO] init failed: "), std::string::npos) << said;
                ++refused;
                continue;
            }
            size_t rows = 0;
            for (const auto& line : Lines(name, "device", "kernel_event_batch"))
                rows += line["rows"].get_array().size();
            if (rows == kKernels) {
                ++whole;
            } else {
                EXPECT_NE(said.find("[MERVO] no thread could be started"), std::string::npos)
                    << rows << " of " << kKernels << " kernels, silently";
                ++said_lost;
            }
        }
        std::printf("%s: refused %d, whole %d, loss said %d\n", only ? "one thread" : "every thread from the Nth",
                    refused, whole, said_lost);
    }
    g_failOnly.store(false);
}

// Rotations while the gzip worker cannot start: no line lost, no rotation hangs,
// and the rotated files stay readable uncompressed.
TEST_F(NoThreads, RotationWithoutACompressionThread) {
    Logger::Options lo;
    lo.base_path = dir_ + "/rot.log";
    lo.max_file_bytes = 200;
    lo.max_rotated_files = 100;
    lo.compress = true;
    FileLogSink sink(lo);
    g_failThreads.store(true);
    const std::string line(60, 'x');
    for (int i = 0; i < 20; ++i) EXPECT_NO_THROW(sink.write(Channel::Device, line));
    sink.close();
    g_failThreads.store(false);
    size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        if (entry.path().filename().string().rfind("rot.device", 0) != 0) continue;
        std::ifstream in(entry.path());
        for (std::string l; std::getline(in, l);) lines += l == line;
    }
    EXPECT_EQ(lines, 20u);
}

}  // namespace
}  // namespace mervo
