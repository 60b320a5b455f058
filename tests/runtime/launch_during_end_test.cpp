// Threads that go on launching kernels inside scopes while the session ends
// (daemon threads of a program that never stops them): every kernel row the
// files get either has its "kernel_detail" line, or is counted as a launch
// without its call details in the "shutdown" line and on standard error.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cuda_runtime_api.h>
#include <string>
#include <thread>
#include <vector>

#include "core/ring/ring_buffer.h"
#include "runtime/channel_files.h"
#include "runtime/session_fixture.h"
#include "runtime/stderr_capture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void EndKernel() {}
const void* Fn() { return reinterpret_cast<const void*>(&EndKernel); }

class LaunchDuringEnd : public testing::SessionDir {
protected:
    void SetUp() override {
        SessionDir::SetUp();
        simgpu_reset();
        simgpu_register_kernel(Fn(), "_Z9endKernelv");
        simgpu_set_kernel_duration("endKernel", 2000, 0);
    }
    void TearDown() override {
        SessionDir::TearDown();
        simgpu_reset();
    }
};

// However slowly a loaded machine runs the client's threads, the records not
// yet taken by the collector (on the simulated device or in the ring) stay
// well within the ring, so that none is turned away and the rows are all
// there is to count.
void WaitWhileManyInFlight(const std::atomic<bool>& stop) {
    constexpr size_t kInFlight = MonitorRingBuffer::kCapacity / 4;
    while (simgpu_pending_record_count() + g_monitorBuffer.pending() > kInFlight && !stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(LaunchDuringEnd, EveryKernelRowHasItsDetailsOrIsCounted) {
    constexpr int kThreads = 8;
    constexpr int kSessions = 4;
    uint64_t rows_seen = 0;
    for (int session = 0; session < kSessions; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        const std::string name = "run" + std::to_string(session);
        InitOptions o = Options(name);
        o.backend = BackendKind::Auto;
        o.profiling_engine = ProfilingEngine::None;
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> launched{0};
        std::string told;
        {
            StderrCapture err(dir_ + "/" + name + ".err");
            ASSERT_TRUE(init(o));
            std::vector<std::thread> launchers;
            for (int t = 0; t < kThreads; ++t)
                launchers.emplace_back([&, t] {
                    ScopedMonitor outer("worker" + std::to_string(t));
                    for (uint32_t n = 0; !stop.load(); ++n) {
                        if (n % 64 == 0) WaitWhileManyInFlight(stop);
                        ScopedMonitor step("step");
                        (void)cudaLaunchKernel(Fn(), dim3(2), dim3(64), nullptr, 0, nullptr);
                        launched.fetch_add(1);
                        // Paced: the launches stay within the pending-launch cap and the files' pace.
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                });
            // The session ends with launches in flight on every thread, whatever the pace.
            while (launched.load() < 500) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            shutdown();
            stop.store(true);
            for (auto& th : launchers) th.join();
            (void)cudaDeviceSynchronize();
            told = err.text();
        }
        // However long the end took, and so however many launches it saw,
        // every file of the channel counts, rotated ones too.
        const std::string base = dir_ + "/" + name;
        uint64_t rows = 0, with_details = 0, details = 0;
        for (const auto& b : testing::ChannelLines(base, "device", "kernel_event_batch")) {
            const auto& cols = b["columns"].get_array();
            size_t at = cols.size();
            for (size_t i = 0; i < cols.size(); ++i)
                if (cols[i].get_string() == "has_details") at = i;
            ASSERT_LT(at, cols.size());
            for (const auto& row : b["rows"].get_array()) {
                ++rows;
                with_details += row[at].as_int() != 0 ? 1 : 0;
            }
        }
        for (const auto& d : testing::ChannelLines(base, "device", "kernel_detail")) details += d["user_scope"].get_string().empty() ? 0 : 1;
        const auto ends = Lines(name, "device", "shutdown");
        ASSERT_EQ(ends.size(), 1u);
        const auto& dropped = ends[0]["dropped"];
        // Every line reached the files: the rows are all there is.
        ASSERT_EQ(dropped["write_failed"].as_int(0) + dropped["ring_buffer"].as_int(0), 0) << told;
        const uint64_t counted = static_cast<uint64_t>(dropped["pending_launches"].as_int(0));
        EXPECT_GT(rows, 0u);
        EXPECT_EQ(with_details, details);
        EXPECT_EQ(rows, details + counted) << told;
        if (counted != 0) {
            EXPECT_NE(told.find("; " + std::to_string(counted) + " launches without their call details"),
                      std::string::npos)
                << told;
        }
        rows_seen += rows;
    }
    EXPECT_GT(rows_seen, 0u);
}

// The rows of the channel's files, every file of it: all of them, and those
// with a "kernel_detail" line that names their scope.
struct KernelRows {
    uint64_t rows = 0, details = 0;
};
KernelRows CountKernelRows(const std::string& base) {
    KernelRows k;
    for (const auto& b : testing::ChannelLines(base, "device", "kernel_event_batch")) k.rows += b["rows"].size();
    for (const auto& d : testing::ChannelLines(base, "device", "kernel_detail"))
        k.details += d["user_scope"].get_string().empty() ? 0 : 1;
    return k;
}

// A session that ends with more launches in flight than a quiet run has, the
// first of their records lost by CUPTI: each launch is in the files with its
// details, in the files without them (and counted as such), or counted as
// dropped by CUPTI, never in two of these.
TEST_F(LaunchDuringEnd, EachLaunchIsInOneFigureWhenCuptiDropsSomeAtTheEnd) {
    constexpr int kThreads = 8;
    constexpr uint64_t kPerThread = 10000;  // 80,000 in flight, more than the table's first segment
    constexpr size_t kLost = 5000;
    simgpu_set_delivery_interval_ms(0);  // every record waits for stop's flush
    InitOptions o = Options("loaded");
    o.backend = BackendKind::Auto;
    o.profiling_engine = ProfilingEngine::None;
    // Kernel records only: CUPTI's count is then a count of launches.
    o.enable_external_correlation = false;
    o.enable_synchronization = false;
    std::string told;
    {
        StderrCapture err(dir_ + "/loaded.err");
        ASSERT_TRUE(init(o));
        simgpu_lose_next_records(kLost);
        std::vector<std::thread> launchers;
        for (int t = 0; t < kThreads; ++t)
            launchers.emplace_back([t] {
                ScopedMonitor outer("worker" + std::to_string(t));
                for (uint64_t n = 0; n < kPerThread; ++n)
                    (void)cudaLaunchKernel(Fn(), dim3(2), dim3(64), nullptr, 0, nullptr);
            });
        for (auto& th : launchers) th.join();
        shutdown();
        told = err.text();
    }
    ASSERT_EQ(simgpu_dropped_record_count(), kLost) << told;
    const KernelRows files = CountKernelRows(dir_ + "/loaded");
    const auto ends = Lines("loaded", "device", "shutdown");
    ASSERT_EQ(ends.size(), 1u);
    const auto& dropped = ends[0]["dropped"];
    const uint64_t ring = dropped["ring_buffer"].as_uint64(0);
    const uint64_t cupti = dropped["cupti"].as_uint64(0);
    const uint64_t without = dropped["pending_launches"].as_uint64(0);
    ASSERT_EQ(dropped["write_failed"].as_int(0), 0) << told;
    // What the files hold without details is what the line says, no more, no less.
    EXPECT_EQ(files.rows - files.details, without) << told;
    // Every launch once: a row, or lost by CUPTI (the ring's count, on a slow
    // machine, takes in scope records too).
    constexpr uint64_t kLaunches = kThreads * kPerThread;
    EXPECT_LE(files.rows + cupti, kLaunches) << told;
    EXPECT_GE(files.rows + cupti + ring, kLaunches) << told;
    EXPECT_LE(cupti, kLost) << told;
    if (without != 0) {
        EXPECT_NE(told.find("; " + std::to_string(without) + " launches without their call details"),
                  std::string::npos)
            << told;
    }
}

}  // namespace
}  // namespace mervo
