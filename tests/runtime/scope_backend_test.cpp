// What scopes tell the profiling back end, with a recording stand-in adapter.

#include <gtest/gtest.h>

#include <mutex>

#include "backends/nvidia/monitor_adapter.h"
#include "core/monitor.h"
#include "core/runtime.h"
#include "runtime/session_fixture.h"

namespace mervo {
namespace {

// Shared record of backend calls, global so that the log outlives each RecordingAdapter the
// factory makes and can still be read after shutdown. The mutex guards both fields because scope
// calls may come from any thread, and next_event is the single perf event that the next
// TakeLastPerfEvent hands out.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> log;
    std::optional<PerfMetricEvent> next_event;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(s);
    }
};
Calls g_calls;

// Reports monitoring mode and not profiling mode, and logs each scope hook by name so tests can
// compare the exact order of calls.
class RecordingBackend : public IMonitorBackend {
public:
    void initialize(const MonitorOptions&) override {}
    void shutdown() override {}
    void start() override {}
    void stop() override {}
    bool IsMonitoringMode() override { return true; }
    bool IsProfilingMode() override { return false; }
    // Returns 0 as the scope handle; OnScopeStop ignores the handle it is given.
    uint64_t OnScopeStart(const char* n) override {
        g_calls.add(std::string("start ") + n);
        return 0;
    }
    void OnScopeStop(const char* n, uint64_t) override { g_calls.add(std::string("stop ") + n); }
    void OnPerfScopeStart(const char* n) override { g_calls.add(std::string("perf_start ") + n); }
    void OnPerfScopeStop(const char* n) override { g_calls.add(std::string("perf_stop ") + n); }
    // Logs "take" before locking, because add locks the same std::mutex, which is not recursive.
    // The exchange empties next_event, so a later take gets nothing unless a new event is set.
    std::optional<PerfMetricEvent> TakeLastPerfEvent() override {
        g_calls.add("take");
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        return std::exchange(g_calls.next_event, std::nullopt);
    }
};

class RecordingAdapter : public IMonitorAdapter {
public:
    void initialize(const MonitorOptions&) override {}
    void shutdown() override {}
    void start() override {}
    void stop() override {}
    const char* platformName() const override { return "test"; }
    std::string memcpyKindToString(uint32_t) const override { return ""; }
    std::string memoryKindToString(uint32_t) const override { return ""; }
    IMonitorBackend* backend() override { return &backend_; }

private:
    RecordingBackend backend_;
};

// Installs the recording adapter before each test. TearDown ends the session through SessionDir
// before it resets the factory to empty.
class ScopeBackend : public testing::SessionDir {
protected:
    void SetUp() override {
        SessionDir::SetUp();
        Monitor::SetAdapterFactory([](const MonitorOptions&) { return std::make_unique<RecordingAdapter>(); });
        // Clears the log after the factory is set and before the test body calls init, so entries
        // from an earlier test never show up.
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        g_calls.log.clear();
        g_calls.next_event.reset();
    }
    void TearDown() override {
        SessionDir::TearDown();
        Monitor::SetAdapterFactory({});
    }
};

// With ProfilingEngine::None only the plain start and stop hooks are logged, and no perf_start,
// perf_stop or take appears.
TEST_F(ScopeBackend, EngineNoneCallsOnlyTheProfilerScopes) {
    InitOptions o = Options();
    o.profiling_engine = ProfilingEngine::None;
    setenv("MERVO_PROFILING_ENGINE", "SassMetrics", 1);  // reaches the monitor, not the scopes' test
    ASSERT_TRUE(init(o));
    unsetenv("MERVO_PROFILING_ENGINE");
    { ScopedMonitor s("a"); }
    shutdown();
    EXPECT_EQ(g_calls.log, (std::vector<std::string>{"start a", "stop a"}));
}

// Under PcSampling each scope calls start, perf_start, stop, perf_stop and then take, in that
// order. The "quiet" scope's take finds no event, so only "inner" writes a line.
TEST_F(ScopeBackend, PerfEventIsCompletedWithTheScopesOwnFields) {
    InitOptions o = Options();
    o.profiling_engine = ProfilingEngine::PcSampling;
    ASSERT_TRUE(init(o));
    const std::string sid = runtime()->session_id;
    PerfMetricEvent ev;
    ev.pid = -1;
    ev.name = "from backend";
    ev.device_id = 3;
    ev.sm_throughput_pct = 0.5;
    ev.user_scope = "outer|inner";
    ev.scope_depth = 1;
    {
        ScopedMonitor quiet("quiet");  // no event waiting: no line
    }
    g_calls.next_event = ev;
    {
        ScopedMonitor s("inner");
    }
    shutdown();
    EXPECT_EQ(g_calls.log, (std::vector<std::string>{"start quiet", "perf_start quiet", "stop quiet", "perf_stop quiet",
                                                     "take", "start inner", "perf_start inner", "stop inner",
                                                     "perf_stop inner", "take"}));
    const auto lines = Lines("run", "scope", "perf_metric_event");
    ASSERT_EQ(lines.size(), 1u);
    const auto& v = lines[0];
    // The scope and session supply pid, app, session_id, name and timing, replacing the backend's
    // pid of -1 and its name "from backend", while the backend's device and metric fields are
    // kept.
    EXPECT_EQ(v["pid"].as_int(0), getpid());
    EXPECT_EQ(v["app"].get_string(), "app");
    EXPECT_EQ(v["session_id"].get_string(), sid);
    EXPECT_EQ(v["name"].get_string(), "inner");
    EXPECT_GT(v["start_ns"].as_int(0), 0);
    EXPECT_GE(v["end_ns"].as_int(0), v["start_ns"].as_int(0));
    EXPECT_EQ(v["device_id"].as_int(0), 3);  // the backend's values stay
    EXPECT_EQ(v["user_scope"].get_string(), "outer|inner");
    EXPECT_DOUBLE_EQ(v["sm_throughput_pct"].as_double(0), 0.5);
}

}  // namespace
}  // namespace mervo
