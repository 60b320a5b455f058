/*
 * Checks how HostCollector turns "cpu" lines in the /proc/stat format into a busy percentage. A
 * collector keeps the counters of its last good line, so its first line measures everything since
 * boot and each later line measures only the change. The parameterised cases feed lines straight
 * to sampleCpuLine in order on one collector. Other tests read the first line of a temporary file
 * and the machine's real /proc/stat, sample from two threads at once, and require ReadHostMemory
 * to report a used figure no larger than the total.
 */
#include "sampling/host_collector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mervo {
namespace {

// One line fed to the collector and the percentage expected right after it, given the lines fed
// before it.
struct CpuStep {
    const char* line;
    double expected;
};

struct CpuCase {
    const char* title;
    std::vector<CpuStep> steps;
};

// Each CpuCase gets a fresh fixture and so a fresh collector, which keeps readings from crossing
// between cases.
class HostCollectorLines : public ::testing::TestWithParam<CpuCase> {};

// The path is never opened here, because the lines go straight to sampleCpuLine. In
// since_boot_then_delta, the first line counts 200 busy out of 1000, which is 20. The second adds
// 200 busy and 600 idle, so 200 out of 800 is 25. In short_line_reads_zeros, 40 busy out of 100
// gives 40.
TEST_P(HostCollectorLines, BusyShareOfEachInterval) {
    HostCollector c("/nonexistent");
    for (const CpuStep& s : GetParam().steps) EXPECT_DOUBLE_EQ(c.sampleCpuLine(s.line), s.expected) << s.line;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, HostCollectorLines,
    ::testing::Values(
        CpuCase{"since_boot_then_delta",
                {{"cpu  100 0 100 800 0 0 0 0", 20.0}, {"cpu  200 0 200 1400 0 0 0 0", 25.0}}},
        CpuCase{"iowait_is_idle", {{"cpu  0 0 0 0 0 0 0 0", 0.0}, {"cpu  0 0 0 0 50 0 0 0", 0.0}}},
        CpuCase{"steal_is_busy", {{"cpu  0 0 0 0 0 0 0 0", 0.0}, {"cpu  0 0 0 0 0 0 0 50", 100.0}}},
        CpuCase{"irq_softirq_nice_are_busy", {{"cpu  0 10 0 10 0 10 20 0", 80.0}}},
        CpuCase{"unchanged_counters", {{"cpu  5 5 5 5 5 5 5 5", 75.0}, {"cpu  5 5 5 5 5 5 5 5", 0.0}}},
        CpuCase{"guest_columns_ignored", {{"cpu  10 0 0 30 0 0 0 0 999 999", 25.0}}},
        CpuCase{"short_line_reads_zeros", {{"cpu  30 0 10 60", 40.0}}},
        // Another first word keeps the previous reading: the next good line
        // measures from the last good one.
        CpuCase{"other_word_keeps_reading",
                {{"cpu  100 0 0 100 0 0 0 0", 50.0}, {"intr 1 2 3", 0.0}, {"cpu  200 0 0 200 0 0 0 0", 50.0}}},
        // A counter that went backwards neither underflows nor leaves 0..100.
        CpuCase{"backwards_counters_clamped",
                {{"cpu  1000 0 0 1000 0 0 0 0", 50.0}, {"cpu  10 0 0 2000 0 0 0 0", 0.0}}},
        CpuCase{"idle_backwards_gives_full_busy",
                {{"cpu  1000 0 0 1000 0 0 0 0", 50.0}, {"cpu  1100 0 0 10 0 0 0 0", 100.0}}}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(HostCollectorFile, ReadsFirstLineOfTheFileAndFailsSoftly) {
    char path[] = "/tmp/mervo_stat_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream f(path);
        // Only the first line, the aggregate "cpu" one, counts: 200 out of 1000 gives 20. The
        // "cpu0" line is not read.
        f << "cpu  100 0 100 800 0 0 0 0\ncpu0 1 1 1 1 0 0 0 0\n";
    }
    HostCollector c(path);
    EXPECT_DOUBLE_EQ(c.sampleCpu(), 20.0);
    std::remove(path);
    // Once the file is gone, the same collector falls back to 0.0 and does not fail.
    EXPECT_DOUBLE_EQ(c.sampleCpu(), 0.0);  // unreadable file

    HostCollector real;  // the machine's own /proc/stat
    const double pct = real.sampleCpu();
    EXPECT_GE(pct, 0.0);
    EXPECT_LE(pct, 100.0);
}

// Both threads share one collector and its stored reading, and every result has to stay within 0
// to 100.
TEST(HostCollectorConcurrency, TwoThreadsSampleAtOnce) {
    HostCollector c;
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            const double v = c.sampleCpu();
            ASSERT_GE(v, 0.0);
            ASSERT_LE(v, 100.0);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
}

TEST(HostMemory, UsedNeverAboveTotal) {
    const HostMemory m = ReadHostMemory();
    EXPECT_GT(m.total_mib, 0u);
    EXPECT_LE(m.used_mib, m.total_mib);
}

}  // namespace
}  // namespace mervo
