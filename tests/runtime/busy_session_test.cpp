// Sessions beside threads that launch all the time, on the simulated GPU: a
// channel file that stops taking writes (a pipe whose reader reads nothing, or
// reads slowly) holds none of the program's calls, costs bounded memory and
// lets shutdown end within its bound; and shutdown beside launching threads
// waits only for the calls already under way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cuda_runtime_api.h>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/files/file_sink.h"
#include "runtime/channel_files.h"
#include "runtime/session_fixture.h"
#include "simgpu_control.h"
#include "runtime/stderr_capture.h"

namespace mervo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 5;  // time bounds widened, resident memory not looked at
constexpr bool kMeasureMemory = false;
// Sanitized, the client and the simulator's record delivery handle records
// many times slower than the launching threads make them: paced, the threads
// make no more than they carry.
constexpr auto kLaunchPause = std::chrono::milliseconds(5);
#else
constexpr int kSlowdown = 1;
constexpr bool kMeasureMemory = true;
constexpr auto kLaunchPause = std::chrono::milliseconds(0);
#endif

// With a file that takes its lines, scope opens and closes take a few
// milliseconds and systemStart+systemStop about as long. A call held by the
// file would wait for as long as the threads launch (the pipe is never read);
// the bounds tell that apart from a thread a loaded machine does not run for
// a while, or that waits its bounded time for room in the ring (one scope took
// 192 ms at a load of 22 on 8 cores, one 984 ms at a load of 44).
constexpr int64_t kLongestScopeMs = 5000 * kSlowdown;
constexpr int64_t kLongestStartStopMs = 5000 * kSlowdown;

void BusyKernel() {}
const void* Fn() { return reinterpret_cast<const void*>(&BusyKernel); }

int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

uint64_t ResidentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}


// Eight threads, each launching kernels inside scopes until stopped, timing
// every scope open and close.
class Launchers {
public:
    // Paced: the launching threads wait while the simulated device holds many
    // undelivered records, as a busy machine can leave them there; that queue
    // stands for device memory and would grow this process far past the
    // client's own bounds.
    explicit Launchers(bool paced = false) : paced_(paced) {}
    void start(int threads = 8) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this] {
                int64_t longest = 0;
                uint64_t before = 0;
                for (uint32_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
                    if (paced_ && n % 256 == 0) waitForDevice();
                    auto t0 = Clock::now();
                    {
                        ScopedMonitor scope("busy");
                        longest = std::max<int64_t>(longest, Ms(Clock::now() - t0));
                        (void)cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr);
                        if (!ended_.load()) ++before;  // returned before the session began to end
                        t0 = Clock::now();
                    }
                    longest = std::max<int64_t>(longest, Ms(Clock::now() - t0));
                    if (kLaunchPause.count() != 0) std::this_thread::sleep_for(kLaunchPause);
                }
                std::lock_guard<std::mutex> lock(mutex_);
                longest_scope_ms_ = std::max(longest_scope_ms_, longest);
                launched_before_end_ += before;
            });
        }
    }
    // Marks the start of the session's end, for launchedBeforeEnd.
    void sessionEnds() { ended_.store(true); }
    void stop() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    int64_t longestScopeMs() const { return longest_scope_ms_; }
    uint64_t launchedBeforeEnd() const { return launched_before_end_; }

private:
    static constexpr size_t kDeviceQueueBound = 32768;
    void waitForDevice() const {
        while (simgpu_pending_record_count() > kDeviceQueueBound && !stop_.load()) std::this_thread::sleep_for(milliseconds(1));
    }
    const bool paced_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    int64_t longest_scope_ms_ = 0;
    uint64_t launched_before_end_ = 0;
};

// Runs shutdown on a thread of its own; a shutdown still going after `limit`
// fails the test and ends the process (it would hold the exit too).
Clock::duration TimedShutdown(seconds limit = seconds(120)) {
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    const auto t0 = Clock::now();
    std::thread([&ended] {
        shutdown();
        ended.set_value();
    }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "HANG in shutdown after " << limit.count() << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return Clock::now() - t0;
}

// Ends the process with a failure when the test is still running after
// `limit`: a call that never returns would otherwise hold it until killed.
class Watchdog {
public:
    explicit Watchdog(seconds limit) {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
            std::fprintf(stderr, "HANG: the test still runs after %lld s\n", static_cast<long long>(limit.count()));
            std::fflush(nullptr);
            std::_Exit(1);
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

class BusySession : public testing::SessionDir {
protected:
    void SetUp() override {
        watchdog_ = std::make_unique<Watchdog>(seconds(150) * kSlowdown);
        SessionDir::SetUp();
        simgpu_reset();
        simgpu_register_kernel(Fn(), "_Z10busyKernelv");
    }
    void TearDown() override {
        SessionDir::TearDown();
        if (reader_ >= 0) ::close(reader_);
        simgpu_reset();
        watchdog_.reset();
    }
    InitOptions GpuOptions() const {
        InitOptions o = Options();
        o.backend = BackendKind::Auto;
        o.profiling_engine = ProfilingEngine::None;
        return o;
    }
    std::vector<json::JsonValue> ChannelLines(const std::string& name, const std::string& channel,
                                              const std::string& type) const {
        return testing::ChannelLines(dir_ + "/" + name, channel, type);
    }

    // Whether `text` reached the captured standard error within `limit`.
    static bool WaitForText(StderrCapture& err, const std::string& text, Clock::duration limit) {
        for (const auto end = Clock::now() + limit;; std::this_thread::sleep_for(milliseconds(50))) {
            if (err.peek().find(text) != std::string::npos) return true;
            if (Clock::now() >= end) return false;
        }
    }

    // The device channel becomes a pipe with a reader that holds it open.
    void DeviceFileIsAPipe() {
        const std::string path = File("run", "device");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader_, 0);
    }
    // The bound on shutdown with a file that takes nothing: the files' own
    // bound, and room for the rest of the end on a loaded machine.
    static seconds ShutdownBound() { return (FileLogSink::kCloseBound + seconds(10)) * kSlowdown; }

    // Every 100 ms for `run`: systemStart then systemStop, timed together.
    static int64_t StartStopFor(Clock::duration run) {
        int64_t longest = 0;
        for (const auto end = Clock::now() + run; Clock::now() < end;) {
            const auto t0 = Clock::now();
            systemStart("phase");
            systemStop("phase");
            longest = std::max<int64_t>(longest, Ms(Clock::now() - t0));
            std::this_thread::sleep_for(milliseconds(100));
        }
        return longest;
    }

    int reader_ = -1;
    std::unique_ptr<Watchdog> watchdog_;
};

TEST_F(BusySession, APipeThatIsNeverReadHoldsNoCall) {
    DeviceFileIsAPipe();
    StderrCapture err(dir_ + "/stderr.txt");
    ASSERT_TRUE(init(GpuOptions()));
    const uint64_t rss_before = ResidentKiB();
    Launchers launchers(/*paced=*/true);
    launchers.start();
    const int64_t start_stop_ms = StartStopFor(seconds(10));
    // However slowly a loaded machine ran the threads, they go on until the
    // pipe has refused lines: the session then holds the most it ever keeps.
    const bool refused = WaitForText(err, "does not take lines as fast as they come", seconds(60) * kSlowdown);
    launchers.stop();
    const uint64_t rss_after = ResidentKiB();
    const auto took = TimedShutdown();
    const std::string told = err.text();
    RecordProperty("longest_scope_ms", std::to_string(launchers.longestScopeMs()));
    RecordProperty("longest_start_stop_ms", std::to_string(start_stop_ms));
    RecordProperty("shutdown_ms", std::to_string(Ms(took)));
    RecordProperty("rss_growth_kib", std::to_string(rss_after - std::min(rss_after, rss_before)));

    ASSERT_TRUE(refused) << told;
    EXPECT_LT(launchers.longestScopeMs(), kLongestScopeMs);
    EXPECT_LT(start_stop_ms, kLongestStartStopMs);
    EXPECT_LT(took, ShutdownBound()) << Ms(took) << " ms";
    if (kMeasureMemory) {
        EXPECT_LT(rss_after - std::min(rss_after, rss_before), 256u * 1024) << "KiB";
    }
    EXPECT_NE(told.find("log lines not written"), std::string::npos) << told;
    EXPECT_NE(told.find("did not take its last lines in time"), std::string::npos) << told;
    // The files that take their lines have them all.
    EXPECT_EQ(Lines("run", "system", "system_start").size(), Lines("run", "system", "system_stop").size());
    EXPECT_GT(Lines("run", "system", "system_start").size(), 0u);
    ASSERT_EQ(Lines("run", "scope", "shutdown").size(), 1u);
    EXPECT_GT(Lines("run", "scope", "shutdown")[0]["dropped"]["write_failed"].as_uint64(), 0u);
    EXPECT_GT(Lines("run", "scope", "scope_event_batch").size(), 0u);

    // A later session in the same process starts with writers of its own,
    // beside the one still blocked in the pipe, and ends within its bound too.
    ASSERT_TRUE(init(GpuOptions()));
    systemStart("again");
    systemStop("again");
    { ScopedMonitor scope("again"); }
    EXPECT_LT(TimedShutdown(), ShutdownBound());
    EXPECT_EQ(Lines("run", "system", "shutdown").size(), 2u);
}

TEST_F(BusySession, ASlowReaderLetsShutdownEndWithinItsBound) {
    DeviceFileIsAPipe();
    std::atomic<bool> reading{true};
    std::string got;  // what the reader took, read after it ended
    // About 400 KB/s.
    std::thread slow([&] {
        std::vector<char> buf(40000);
        while (reading.load()) {
            const ssize_t n = ::read(reader_, buf.data(), buf.size());
            if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
    ASSERT_TRUE(init(GpuOptions()));
    Launchers launchers;
    launchers.start();
    const int64_t start_stop_ms = StartStopFor(seconds(5));
    launchers.stop();
    StderrCapture err(dir_ + "/stderr.txt");
    const auto took = TimedShutdown();
    const std::string told = err.text();
    reading.store(false);
    slow.join();
    char buf[65536];
    for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    RecordProperty("longest_scope_ms", std::to_string(launchers.longestScopeMs()));
    RecordProperty("longest_start_stop_ms", std::to_string(start_stop_ms));
    RecordProperty("shutdown_ms", std::to_string(Ms(took)));

    EXPECT_LT(launchers.longestScopeMs(), kLongestScopeMs);
    EXPECT_LT(start_stop_ms, kLongestStartStopMs);
    EXPECT_LT(took, ShutdownBound()) << Ms(took) << " ms";
    EXPECT_GT(got.size(), 0u);
    // Whatever the reader did not get is counted: either the session's closing
    // line reached it, or the records-lost line tells of lines not written.
    if (got.find("{\"type\":\"shutdown\"") == std::string::npos) {
        EXPECT_NE(told.find("log lines not written"), std::string::npos) << told;
    }
}

// A reader that stops reading once for 1.5 s, beside four threads launching
// 5,000 kernels a second each for 4 s (a fifth of that sanitized): the lines
// wait in memory meanwhile, and the pipe gets every kernel.
TEST_F(BusySession, APipeWhoseReaderPausesOnceGetsEveryKernel) {
    DeviceFileIsAPipe();
    std::atomic<bool> reading{true};
    std::string got;  // what the reader took, read after it ended
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        const auto pause_at = Clock::now() + seconds(1);
        bool paused = false;
        while (reading.load()) {
            if (!paused && Clock::now() >= pause_at) {
                std::this_thread::sleep_for(milliseconds(1500));
                paused = true;
            }
            const ssize_t n = ::read(reader_, buf.data(), buf.size());
            if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
            else std::this_thread::sleep_for(milliseconds(1));
        }
    });
    StderrCapture err(dir_ + "/stderr.txt");
    ASSERT_TRUE(init(GpuOptions()));
    constexpr int kThreads = 4;
    constexpr int kPerSecond = 5000 / kSlowdown;
    std::atomic<long> launched{0};
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Five kernels each millisecond, on a schedule: a thread that fell
            // behind catches up at once, as a training loop's next step would.
            for (long n = 0; n < 4L * kPerSecond; ++n) {
                if (n % 5 == 0) {
                    std::this_thread::sleep_until(begin + std::chrono::microseconds(n * 1000000L / kPerSecond));
                    while (simgpu_pending_record_count() > 32768) std::this_thread::sleep_for(milliseconds(1));
                }
                if (cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr) == cudaSuccess)
                    launched.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    (void)cudaDeviceSynchronize();
    const auto took = TimedShutdown();
    reading.store(false);
    reader.join();
    char buf[65536];
    for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    const std::string told = err.text();
    RecordProperty("shutdown_ms", std::to_string(Ms(took)));

    std::ofstream(dir_ + "/got.device.log") << got;
    size_t rows = 0;
    for (const auto& line : ChannelLines("got", "device", "kernel_event_batch"))
        rows += line["rows"].get_array().size();
    EXPECT_EQ(launched.load(), 4L * kThreads * kPerSecond);
    EXPECT_EQ(static_cast<long>(rows), launched.load()) << told;
    EXPECT_EQ(ChannelLines("got", "device", "shutdown").size(), 1u);
    EXPECT_EQ(told.find("does not take lines as fast as they come"), std::string::npos) << told;
    EXPECT_EQ(told.find("records lost"), std::string::npos) << told;
}

// Shutdown while eight threads go on launching takes about as long as in a
// quiet process: it waits for the calls under way when it began, not for a
// moment when none is.
TEST_F(BusySession, ShutdownBesideLaunchingThreadsWaitsOnlyForCallsUnderWay) {
    ASSERT_TRUE(init(GpuOptions()));
    Launchers launchers;
    launchers.start();
    std::this_thread::sleep_for(seconds(1));
    launchers.sessionEnds();
    const auto took = TimedShutdown();
    launchers.stop();
    RecordProperty("shutdown_ms", std::to_string(Ms(took)));

    // The fault is a shutdown that waits for a moment when no call is under
    // way, which never comes while the threads launch: it would end only at
    // TimedShutdown's limit. A loaded machine's slow end is not that (7 s seen
    // with 2 cores shared by 6 busy loops; 1 s on a quiet machine).
    EXPECT_LT(took, seconds(30) * kSlowdown) << Ms(took) << " ms";
    // The threads launch on while shutdown runs: on a loaded machine that is
    // long enough for the device file to pass its rotation size.
    uint64_t kernels = 0;
    for (const auto& b : ChannelLines("run", "device", "kernel_event_batch")) kernels += b["rows"].size();
    EXPECT_GT(launchers.launchedBeforeEnd(), 0u);
    EXPECT_GE(kernels, launchers.launchedBeforeEnd());
    EXPECT_EQ(Lines("run", "system", "shutdown").size(), 1u);
}

}  // namespace
}  // namespace mervo
