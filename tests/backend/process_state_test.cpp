// Process-wide state that is set once or only counts up: the CUPTI time base
// and the external-correlation call counters. Kept in its own process so that
// no other test fixes them first.

#include <gtest/gtest.h>

#include <string>

#include "backend/fake_cupti.h"
#include "backend/test_handler.h"
#include "backends/nvidia/cupti_backend.h"
#include "core/debug_logger.h"
#include "core/ring_buffer.h"
#include "core/time_utils.h"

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

TEST(TimeBase, FixedByTheFirstReadableTimestampOnly) {
    fake::Reset();
    auto handler = std::make_shared<TestHandler>();
    CuptiBackend backend;
    backend.RegisterHandler(handler);
    backend.initialize(MonitorOptions{});
    backend.start();

    // CUPTI cannot give a timestamp yet: no base is taken from it.
    fake::Get().timestampResult = CUPTI_ERROR_NOT_INITIALIZED;
    fake::Buffer().add(Marker(0, 1)).deliver();
    EXPECT_EQ(handler->bases(), (std::pair<int64_t, uint64_t>{0, 0}));

    fake::Get().timestampResult = CUPTI_SUCCESS;
    fake::Get().timestamp = 7000;
    const int64_t before = detail::GetTimestampNs();
    fake::Buffer().deliver();  // an empty buffer fixes the base too
    const int64_t after = detail::GetTimestampNs();

    fake::Get().timestamp = 9000;
    fake::Buffer()
        .add(Marker(CUPTI_ACTIVITY_FLAG_MARKER_START, 7000))
        .add(Marker(CUPTI_ACTIVITY_FLAG_MARKER_END, 7250))
        .deliver();
    const auto [host, cupti] = handler->bases();
    EXPECT_EQ(cupti, 7000u);
    EXPECT_GE(host, before);
    EXPECT_LE(host, after);
    ActivityRecord rec;
    ASSERT_TRUE(g_monitorBuffer.tryPop(rec));
    EXPECT_EQ(rec.start_ns, host);  // the base timestamp itself becomes the host base
    EXPECT_EQ(rec.duration_ns, 250);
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
