// Process-wide state: the CUPTI time base and the external-correlation call
// counters, which only count up. Kept in its own process so that
// no other test fixes them first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/fake_cupti.h"
#include "backend/test_handler.h"
#include "backends/nvidia/cupti_backend.h"
#include "core/util/debug_logger.h"
#include "core/ring/ring_buffer.h"
#include "core/util/time_utils.h"

namespace mervo {
namespace {

using testing_support::TestHandler;

CUpti_ActivityMarker2 Marker(uint32_t flags, uint64_t ts) {
    CUpti_ActivityMarker2 m{};
    m.kind = CUPTI_ACTIVITY_KIND_MARKER;
    m.flags = static_cast<CUpti_ActivityFlag>(flags);
    m.id = 1;
    m.timestamp = ts;
    m.name = "r";
    return m;
}

std::vector<ActivityRecord> Rows() {
    std::vector<ActivityRecord> rows;
    ActivityRecord rec;
    while (g_monitorBuffer.tryPop(rec)) rows.push_back(rec);
    return rows;
}

TEST(TimeBase, TakenWhenReadableAgainEachSessionAndWhenTheClocksMoveApart) {
    constexpr uint64_t kSecond = 1000000000;
    fake::Reset();
    auto handler = std::make_shared<TestHandler>();
    CuptiBackend backend;
    backend.RegisterHandler(handler);
    backend.initialize(MonitorOptions{});

    // CUPTI cannot give a timestamp yet: no base is taken from it.
    fake::Get().timestampResult = CUPTI_ERROR_NOT_INITIALIZED;
    backend.start();
    fake::Buffer().add(Marker(0, 1)).deliver();
    EXPECT_EQ(handler->bases(), (std::pair<int64_t, uint64_t>{0, 0}));

    fake::Get().timestampResult = CUPTI_SUCCESS;
    const int64_t set = detail::GetTimestampNs();
    fake::SetCuptiClock(7000);
    fake::Buffer().deliver();  // an empty buffer takes the base too
    const int64_t after = detail::GetTimestampNs();
    fake::Buffer().add(Marker(0, 1)).deliver();
    const auto [hostA, cuptiA] = handler->bases();
    EXPECT_GE(hostA, set);
    EXPECT_LE(hostA, after);
    EXPECT_GE(cuptiA, 7000u);
    EXPECT_LE(cuptiA - 7000, static_cast<uint64_t>(after - set));

    // CUPTI's clock runs 20 s ahead of the host's from here (as when the host's
    // is stepped back): the next buffer takes a new base. A record the old base
    // held for keeps it; one between that base's last check and the new one
    // takes the later host time; a later record takes the new base.
    fake::SetCuptiClock(cuptiA + 20 * kSecond);
    fake::Buffer()
        .add(Marker(CUPTI_ACTIVITY_FLAG_MARKER_START, cuptiA - 100))
        .add(Marker(CUPTI_ACTIVITY_FLAG_MARKER_END, cuptiA))
        .add(Marker(CUPTI_ACTIVITY_FLAG_MARKER_START, cuptiA + 5 * kSecond))
        .add(Marker(CUPTI_ACTIVITY_FLAG_MARKER_END, cuptiA + 5 * kSecond + 10))
        .add(Marker(CUPTI_ACTIVITY_FLAG_MARKER_START, cuptiA + 30 * kSecond))
        .add(Marker(CUPTI_ACTIVITY_FLAG_MARKER_END, cuptiA + 30 * kSecond + 10))
        .deliver();
    const auto [hostB, cuptiB] = handler->bases();
    EXPECT_GE(cuptiB, cuptiA + 20 * kSecond);
    EXPECT_GE(hostB, after);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].start_ns, hostA - 100);
    EXPECT_EQ(rows[1].start_ns, hostA + static_cast<int64_t>(5 * kSecond));
    EXPECT_EQ(rows[2].start_ns, hostB + static_cast<int64_t>(cuptiA + 30 * kSecond - cuptiB));

    // A new session takes its own base, though the clocks have not moved apart.
    backend.stop();
    backend.start();
    fake::Buffer().add(Marker(0, 1)).deliver();
    const auto [hostC, cuptiC] = handler->bases();
    EXPECT_GT(cuptiC, cuptiB);
    EXPECT_GT(hostC, hostB);
    backend.shutdown();
}

TEST(ExternalCorrelation, PushAndPopLinesAreRateLimited) {
    fake::Reset();
    for (int i = 0; i < 3; ++i) pushExternalCorrelation(1, i);  // counted while output is off

    DebugLogger::setEnabled(true);
    testing::internal::CaptureStdout();
    pushExternalCorrelation(1, 40);
    pushExternalCorrelation(1, 50);
    pushExternalCorrelation(1, 60);  // 6th: quiet
    fake::Get().pushResult = CUPTI_ERROR_INVALID_PARAMETER;
    pushExternalCorrelation(2, 70);  // rejected: always printed
    popExternalCorrelation(1);       // nothing pushed in CUPTI's eyes: lastId 0
    const std::string out = testing::internal::GetCapturedStdout();
    DebugLogger::setEnabled(false);

    auto lines = [&](const std::string& prefix) {
        std::vector<std::string> found;
        size_t at = 0;
        while ((at = out.find(prefix, at)) != std::string::npos) {
            const size_t end = out.find('\n', at);
            found.push_back(out.substr(at, end - at));
            at = end;
        }
        return found;
    };
    const auto pushes = lines("[MERVO] [ExternalCorr] push #");
    ASSERT_EQ(pushes.size(), 3u) << out;
    EXPECT_EQ(pushes[0].rfind("[MERVO] [ExternalCorr] push #4 kind=1 id=40 result=0 tid=", 0), 0u);
    EXPECT_EQ(pushes[1].rfind("[MERVO] [ExternalCorr] push #5 kind=1 id=50 result=0 tid=", 0), 0u);
    EXPECT_EQ(pushes[2].rfind("[MERVO] [ExternalCorr] push #7 kind=2 id=70 result=1 tid=", 0), 0u);
    EXPECT_EQ(lines("[MERVO] [ExternalCorr] pop #"),
              (std::vector<std::string>{"[MERVO] [ExternalCorr] pop #1 kind=1 lastId=0 result=18"}));
}

}  // namespace
}  // namespace mervo
