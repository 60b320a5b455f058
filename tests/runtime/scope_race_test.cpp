// Scopes opened and closed on many threads while another thread ends and starts
// sessions: no scope reads a Runtime being destroyed (run under TSan too).

#include <atomic>
#include <thread>
#include <vector>

#include "core/stacks/stack_registry.h"

#include "runtime/session_fixture.h"

namespace mervo {
namespace {

class ScopeRace : public testing::SessionDir {};

TEST_F(ScopeRace, ScopesOnSixteenThreadsWhileSessionsEndAndStart) {
    InitOptions o = Options();
    o.profiling_engine = ProfilingEngine::PcSampling;  // scopes also take the engine path
    ASSERT_TRUE(init(o));
    std::atomic<bool> stop{false};
    std::atomic<long> scopes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                ScopedMonitor outer("outer");
                { ScopedMonitor inner("inner", "tag"); }
                scopes.fetch_add(1);
            }
        });
    for (int i = 0; i < 20; ++i) {
        shutdown();
        ASSERT_TRUE(init(o));
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    shutdown();
    EXPECT_GT(scopes.load(), 0);
    EXPECT_FALSE(Lines("run", "system", "shutdown").empty());
}

TEST_F(ScopeRace, ScopeClosedOnAnotherThreadLeavesTheOpenersStack) {
    ASSERT_TRUE(init(Options()));
    auto* outer = new ScopedMonitor("outer");
    auto* crossing = new ScopedMonitor("crossing");
    std::thread([crossing] { delete crossing; }).join();
    // The opener's stack lost exactly the crossing scope.
    const std::vector<std::string> left = *getThreadScopeStack();
    EXPECT_EQ(left, std::vector<std::string>{"outer"});
    delete outer;
    EXPECT_TRUE(getThreadScopeStack()->empty());
    {
        ScopedMonitor next("next");
        EXPECT_EQ(*getThreadScopeStack(), std::vector<std::string>{"next"});
    }
    shutdown();
}

}  // namespace
}  // namespace mervo
