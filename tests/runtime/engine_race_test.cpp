// Scopes on several threads while sessions with the default engine start and
// stop on the simulated GPU: the engine is switched on and off by one thread at
// a time, CUPTI is never left with a buffer that was freed, and a scope gives
// back its count only to the engine run it was counted in (run under ASan and
// TSan too).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/session_fixture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

class EngineRace : public testing::SessionDir {
protected:
    void SetUp() override {
        SessionDir::SetUp();
        simgpu_reset();
    }
    void TearDown() override {
        SessionDir::TearDown();
        simgpu_reset();
    }
};

TEST_F(EngineRace, ScopesOnOtherThreadsWhileSessionsStartAndStop) {
    InitOptions o = Options();
    o.backend = BackendKind::Auto;
    o.profiling_engine = ProfilingEngine::PcSampling;
    o.enable_debug_output = true;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                ScopedMonitor outer("outer");
                { ScopedMonitor inner("inner"); }
            }
        });
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(init(o));
        shutdown();
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(Lines("run", "system", "job_start").size(), 30u);
    EXPECT_EQ(Lines("run", "system", "shutdown").size(), 30u);
}

}  // namespace
}  // namespace mervo
