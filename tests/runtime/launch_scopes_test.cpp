// A launch takes its thread's scope path as it is at that launch, while the
// path is worked out again only when scopes open or close: every change (a
// scope opening, closing, closing out of order, closing on another thread, a
// path past a launch entry's own field) shows in the next launch's row.

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/session_fixture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void ScopedKernel() {}
const void* Fn() { return reinterpret_cast<const void*>(&ScopedKernel); }
constexpr const char* kName = "scopedKernel()";

class LaunchScopes : public testing::SessionDir {
protected:
    void SetUp() override {
        SessionDir::SetUp();
        simgpu_reset();
        simgpu_register_kernel(Fn(), "_Z12scopedKernelv");
    }
    void TearDown() override {
        SessionDir::TearDown();
        simgpu_reset();
    }
    // Launches once and notes the path the row must show ("global" outside scopes).
    void Launch(const std::string& path) {
        ASSERT_EQ(cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr), cudaSuccess);
        expected_.push_back(path + "|" + kName);
    }
    std::vector<std::string> expected_;
};

TEST_F(LaunchScopes, EachLaunchShowsThePathOfItsMoment) {
    InitOptions o = Options();
    o.backend = BackendKind::Auto;
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    const std::string longName(80, 'L');  // "train|<80>|" is past an entry's own field
    Launch("global");
    {
        ScopedMonitor train("train");
        Launch("train");
        Launch("train");
        {
            ScopedMonitor step("step");
            Launch("train|step");
        }
        Launch("train");
        {
            ScopedMonitor other("stop");  // the same depth as before, another name
            Launch("train|stop");
            ScopedMonitor deep(longName);
            Launch("train|stop|" + longName);
            Launch("train|stop|" + longName);
        }
        {
            ScopedMonitor deep(longName);
            Launch("train|" + longName);
        }
        auto* a = new ScopedMonitor("a");
        auto* b = new ScopedMonitor("b");
        Launch("train|a|b");
        delete a;  // out of order
        {
            ScopedMonitor c("c");  // opens before a launch has seen the path without "a"
            Launch("train|b|c");
        }
        Launch("train|b");
        auto* crossing = new ScopedMonitor("crossing");
        Launch("train|b|crossing");
        std::thread([crossing] { delete crossing; }).join();
        Launch("train|b");
        delete b;
        Launch("train");
    }
    Launch("global");
    shutdown();

    std::map<int64_t, std::string> byCorr;  // launch order
    for (const auto& d : Lines("run", "device", "kernel_detail"))
        byCorr[d["corr_id"].as_int()] = d["user_scope"].get_string();
    std::vector<std::string> got;
    for (const auto& [corr, scope] : byCorr) got.push_back(scope);
    EXPECT_EQ(got, expected_);
}

}  // namespace
}  // namespace mervo
