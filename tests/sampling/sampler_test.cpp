/*
 * Tests Sampler, which runs a thread that calls the device collector once per pass, and the host
 * collector when one is given. Its rows go out as device_metric_batch and host_metric_batch lines
 * through the Logger. CapturingLogger keeps those lines in memory so the tests can parse them by
 * type. FakeDevices counts its calls and wakes waiters, so a test can wait for a number of passes
 * before calling stop. The tests cover batching every fourth pass, the flush of leftovers at stop,
 * the column layout of a row, an early flush when many devices pile up rows, host-only rows,
 * refusal to start, and restart and concurrent start or stop.
 */
#include "sampling/sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "sampling/capture_sink.h"

namespace mervo {
namespace {

using testing::CapturedLines;
using testing::CapturingLogger;

// Returns `devices` samples per call and counts the calls (one call per pass).
class FakeDevices : public ISystemCollector<DeviceSample> {
public:
    explicit FakeDevices(int devices) : devices_(devices) {}
    std::vector<DeviceSample> sampleAll() override {
        std::vector<DeviceSample> out(static_cast<size_t>(devices_));
        for (int i = 0; i < devices_; ++i) {
            DeviceSample& s = out[static_cast<size_t>(i)];
            s.id = i;
            s.util_gpu_pct = 10;
            s.util_mem_pct = 20;
            s.temp_c = 30;
            s.power_mw = 40;
            s.used_mib = 50;
            s.total_mib = 60;
            s.clk_sm_mhz = 70;
            // Filled only to show that a row leaves it out, since the expected row has no 999.
            s.clk_gfx_mhz = 999;  // not part of a row
            s.clk_mem_mhz = 80;
            s.energy_uj = 90;
            s.pcie_rx_bw_bps = 1000;
            s.pcie_tx_bw_bps = 24;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_;
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        cv_.notify_all();
        return out;
    }
    // Waits until at least n passes have sampled.
    void waitForCalls(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return calls_ >= n; });
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    int devices_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int calls_ = 0;
};

// A batch line carries its samples as an array under "rows", so this counts the samples in that
// batch.
size_t RowCount(const json::JsonValue& line) { return line["rows"].size(); }

struct SamplerFixture : ::testing::Test {
    std::shared_ptr<CapturedLines> lines = std::make_shared<CapturedLines>();
    std::shared_ptr<Logger> logger = CapturingLogger(lines);
    HostCollector host;
};

TEST_F(SamplerFixture, BatchesEveryFourthPassAndFlushesTheRestAtStop) {
    auto dev = std::make_shared<FakeDevices>(2);
    Sampler s;
    s.start("app", "sess", logger, dev, 2, "name", &host);
    dev->waitForCalls(6);  // the fourth pass has flushed by the time the sixth samples
    s.stop();
    const int passes = dev->calls();

    auto devices = lines->ofType("device_metric_batch");
    auto hosts = lines->ofType("host_metric_batch");
    ASSERT_GE(devices.size(), 2u);
    ASSERT_EQ(devices.size(), hosts.size());
    size_t device_rows = 0, host_rows = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i]["batch_id"].as_int(0), static_cast<int64_t>(i + 1));
        EXPECT_EQ(hosts[i]["batch_id"].as_int(0), static_cast<int64_t>(i + 1));
        EXPECT_EQ(devices[i]["session_id"].get_string(), "sess");
        // Every batch except the last holds exactly four passes: eight device rows for two
        // devices, and four host rows.
        if (i + 1 < devices.size()) {
            EXPECT_EQ(RowCount(devices[i]), 8u);  // four passes of two devices
            EXPECT_EQ(RowCount(hosts[i]), 4u);
        } else {
            EXPECT_GE(RowCount(devices[i]), 2u);  // the final flush: 1 to 4 passes
            EXPECT_LE(RowCount(devices[i]), 8u);
        }
        device_rows += RowCount(devices[i]);
        host_rows += RowCount(hosts[i]);
    }
    // Totals of two device rows and one host row per pass show that no pass was dropped or written
    // twice across batches.
    EXPECT_EQ(device_rows, static_cast<size_t>(2 * passes));  // nothing lost
    EXPECT_EQ(host_rows, static_cast<size_t>(passes));
}

TEST_F(SamplerFixture, RowsCarryTheSampleFields) {
    auto dev = std::make_shared<FakeDevices>(1);
    Sampler s;
    // A period this long means only the first pass runs before stop.
    s.start("app", "sess", logger, dev, 1000000, "name", nullptr);
    dev->waitForCalls(1);
    s.stop();  // wakes the long sleep at once
    auto devices = lines->ofType("device_metric_batch");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(lines->ofType("host_metric_batch").empty());  // no host collector
    const auto& row = devices[0]["rows"][size_t{0}];
    // dt, device, gpu, mem, temp, power, used, total, sm, fan, temp_mem, junction,
    // voltage, energy, clock_mem, pcie (rx + tx), ecc corrected, ecc uncorrected
    const int64_t want[] = {0, 0, 10, 20, 30, 40, 50, 60, 70, 0, 0, 0, 0, 90, 80, 1024, 0, 0};
    // The pcie column is rx plus tx, so 1000 + 24 = 1024. Fan, memory temperature, junction
    // temperature, voltage and ecc are 0 because FakeDevices leaves them at their defaults. The
    // first row's dt is 0.
    ASSERT_EQ(row.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(row[i].as_int(-1), want[i]) << "column " << i;
}

// 700 devices give 700 rows a pass, so three passes make 2,100. That already passes 2,047, and the
// first batch goes out then rather than waiting for a fourth pass, which would have made 2,800.
TEST_F(SamplerFixture, ManyDevicesFlushBeforeTheFourthPass) {
    auto dev = std::make_shared<FakeDevices>(700);
    Sampler s;
    s.start("app", "sess", logger, dev, 1, "name", nullptr);
    dev->waitForCalls(5);
    s.stop();
    auto devices = lines->ofType("device_metric_batch");
    ASSERT_GE(devices.size(), 1u);
    EXPECT_EQ(RowCount(devices[0]), 2100u);  // three passes, above 2047
}

TEST_F(SamplerFixture, HostRowsWithoutDevicesAndCpuHundredthsTruncated) {
    char path[] = "/tmp/mervo_stat_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // 37,456 busy out of 100,000 in total is 37.456 %. The row keeps hundredths with the rest cut
    // off, so it holds 3,745.
    std::ofstream(path) << "cpu  37456 0 0 62544 0 0 0 0\n";
    HostCollector fixed(path);

    auto dev = std::make_shared<FakeDevices>(0);
    Sampler s;
    s.start("app", "sess", logger, dev, 1, "name", &fixed);
    dev->waitForCalls(6);
    s.stop();
    std::remove(path);
    EXPECT_TRUE(lines->ofType("device_metric_batch").empty());
    auto hosts = lines->ofType("host_metric_batch");
    ASSERT_GE(hosts.size(), 1u);
    // Even with no devices, host rows are written, four passes to a batch.
    EXPECT_EQ(RowCount(hosts[0]), 4u);
    EXPECT_EQ(hosts[0]["rows"][size_t{0}][size_t{1}].as_int(-1), 3745);  // 37.456 %
    EXPECT_EQ(hosts[0]["rows"][size_t{1}][size_t{1}].as_int(-1), 0);     // counters unchanged since
    EXPECT_LE(hosts[0]["rows"][size_t{0}][size_t{2}].as_int(-1), hosts[0]["rows"][size_t{0}][size_t{3}].as_int(-1));
}

// A zero period, a negative period, a null logger and a null collector each leave the sampler
// without a thread. A stop that follows then samples and writes nothing.
TEST_F(SamplerFixture, StartsNoThreadWithoutLoggerCollectorOrPeriod) {
    auto dev = std::make_shared<FakeDevices>(1);
    Sampler s;
    s.start("a", "s", logger, dev, 0, "n", &host);
    EXPECT_FALSE(s.isRunning());
    s.start("a", "s", logger, dev, -5, "n", &host);
    EXPECT_FALSE(s.isRunning());
    s.start("a", "s", nullptr, dev, 10, "n", &host);
    EXPECT_FALSE(s.isRunning());
    s.start("a", "s", logger, nullptr, 10, "n", &host);
    EXPECT_FALSE(s.isRunning());
    s.stop();
    EXPECT_EQ(dev->calls(), 0);
    EXPECT_TRUE(lines->lines.empty());
}

TEST_F(SamplerFixture, RestartFlushesTheOldThreadAndRestartsIds) {
    auto dev = std::make_shared<FakeDevices>(1);
    Sampler s;
    s.start("a", "first", logger, dev, 1000000, "n", nullptr);
    dev->waitForCalls(1);
    // Starting while already running first stops the old thread, which flushes its single row
    // under "first". The new thread's batch ids begin again at 1.
    s.start("a", "second", logger, dev, 1000000, "n", nullptr);
    dev->waitForCalls(2);
    s.stop();
    auto devices = lines->ofType("device_metric_batch");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["session_id"].get_string(), "first");
    EXPECT_EQ(devices[1]["session_id"].get_string(), "second");
    EXPECT_EQ(devices[0]["batch_id"].as_int(0), 1);
    EXPECT_EQ(devices[1]["batch_id"].as_int(0), 1);
}

// Two threads start and one stops, 50 times each, all on one Sampler. With the long period, each
// thread that runs writes at most its final flush.
TEST_F(SamplerFixture, ConcurrentStartAndStopAreSerialised) {
    auto dev = std::make_shared<FakeDevices>(1);
    Sampler s;
    std::atomic<bool> go{false};
    auto churn = [&](bool starter) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
            if (starter)
                s.start("a", "s", logger, dev, 1000000, "n", &host);
            else
                s.stop();
        }
    };
    std::thread a(churn, true), b(churn, false), c(churn, true);
    go = true;
    a.join();
    b.join();
    c.join();
    s.stop();
    EXPECT_FALSE(s.isRunning());
    // Every thread that ran ended with its own flush: batch ids never skip.
    for (const auto& line : lines->ofType("device_metric_batch")) EXPECT_EQ(line["batch_id"].as_int(0), 1);
}

}  // namespace
}  // namespace mervo
