// The monitor with the real CUDA adapter, on the simulated GPU.
#include <gtest/gtest.h>

#include "monitor_fixture.h"

namespace mervo {
namespace {

using testing::AllRows;
using testing::MonitorTest;

// Runs two full cycles with BackendKind::Auto and no profiling engine, each under its own session
// id, so the second Initialize after Shutdown must build a fresh adapter.
TEST_F(MonitorTest, CudaAdapterCycleEndToEnd) {
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        installSession("cuda-" + std::to_string(cycle));
        MonitorOptions o;
        o.backend = BackendKind::Auto;
        o.profiling_engine = ProfilingEngine::None;
        Monitor::Initialize(o);
        Monitor::Start();
        ASSERT_NE(Monitor::GetBackend(), nullptr);
        Monitor::BeginProfilerScope("step");
        Monitor::PushRange("step");
        ActivityRecord memset{};
        memset.type = static_cast<uint8_t>(TraceType::Memset);
        CopyFixedText(memset.name, "memset");
        // The record goes straight into the monitor's ring, and the collector must write it as a
        // memset_event tagged with the cuda platform.
        ASSERT_TRUE(g_monitorBuffer.tryPush(memset));
        Monitor::PopRange();
        Monitor::EndProfilerScope("step", 0);
        Monitor::Stop();
        Monitor::Shutdown();
        EXPECT_EQ(Monitor::GetBackend(), nullptr);

        EXPECT_EQ(AllRows(*store_, "scope_event_batch").size(), 2u);
        auto memsets = store_->ofType("memset_event");
        ASSERT_EQ(memsets.size(), 1u);
        EXPECT_EQ(memsets[0]["platform"].get_string(), "cuda");
        testing::ExpectIdsAnnouncedBeforeUse(*store_);
    }
}

}  // namespace
}  // namespace mervo
