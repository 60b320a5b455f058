// init on a machine out of threads: pthread_create is interposed here and fails
// on demand, as under a container's pid limit. No exception leaves init, the
// session still writes its lines, and shutdown neither hangs nor crashes.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/logger/files/file_sink.h"
#include "core/logger/logger.h"

#include "runtime/session_fixture.h"

namespace {
std::atomic<bool> g_failThreads{false};
std::atomic<int> g_refused{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (g_failThreads.load()) {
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

TEST_F(NoThreads, InitAndShutdownWithoutAnyNewThread) {
    InitOptions o = Options();
    o.remote_upload = true;  // an upload sink, which has a sender thread
    o.backend_url = "http://127.0.0.1:9";
    o.api_key = "key";
    o.sampling_auto_start = true;
    o.system_sample_rate_ms = 5;
    g_failThreads.store(true);
    bool ok = false;
    EXPECT_NO_THROW(ok = init(o));
    EXPECT_TRUE(ok);
    { ScopedMonitor s("scope"); }
    systemStart("again");
    EXPECT_NO_THROW(shutdown());
    g_failThreads.store(false);
    EXPECT_GT(g_refused.load(), 0);
    EXPECT_EQ(Lines("run", "system", "job_start").size(), 1u);
    EXPECT_EQ(Lines("run", "system", "shutdown").size(), 1u);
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
