/*
 * Tests the session lifecycle through the public API. It covers the job_start and shutdown lines
 * in each channel file, default names, paired sampling markers without a device collector,
 * per-session ids and counters, the scope constructors, and calls made with no session. It also
 * checks how scope rows and the per-thread scope stack follow nesting, other threads and scopes
 * closed out of order. Most tests run one session, end it with shutdown, and read the files back
 * either as parsed fields or as exact raw text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/util/host_identity.h"
#include "core/runtime.h"
#include "core/stacks/stack_registry.h"
#include "runtime/session_fixture.h"

namespace mervo {
namespace {

using Session = testing::SessionDir;

// Reads a file as raw text lines and skips empty ones, so tests can compare the exact serialized
// output, field order included.
std::vector<std::string> RawLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// Matches "type":"<type>" exactly as written, with no spaces, and returns the first matching line.
// An empty result means no line matched.
std::string FindRaw(const std::string& path, const std::string& type) {
    for (const auto& l : RawLines(path))
        if (l.find("\"type\":\"" + type + "\"") != std::string::npos) return l;
    return "";
}

TEST_F(Session, JobStartAndShutdownLinesWithoutBackend) {
    ASSERT_TRUE(init(Options()));
    Runtime* rt = runtime();
    ASSERT_NE(rt, nullptr);
    const std::string sid = rt->session_id;
    EXPECT_EQ(rt->device_collector, nullptr);
    EXPECT_EQ(LogBasePath(), dir_ + "/run.log");
    shutdown();
    EXPECT_EQ(runtime(), nullptr);

    // The session id must have the form of a version 4 random UUID: lowercase hex groups of
    // 8-4-4-4-12, with '4' leading the third group and 8, 9, a or b leading the fourth.
    EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << sid;
    // Both lines go to all three files, identically.
    for (const char* ch : {"device", "scope", "system"}) {
        const std::string job = FindRaw(File("run", ch), "job_start");
        ASSERT_FALSE(job.empty()) << ch;
        const json::JsonValue v = json::parseJson(job);
        // Rebuilds the host object from the parsed values, with cpu_pct printed to one decimal.
        // The exact comparison below then accepts whatever the host readings were but still pins
        // their format and field order.
        std::ostringstream host;
        host.setf(std::ios::fixed);
        host.precision(1);
        host << "{\"cpu_pct\":" << v["host"]["cpu_pct"].as_double(-1) << ",\"ram_used_mib\":"
             << v["host"]["ram_used_mib"].as_int(-1) << ",\"ram_total_mib\":" << v["host"]["ram_total_mib"].as_int(-1)
             << "}";
        const std::string want = "{\"version\":1,\"type\":\"job_start\",\"pid\":" + std::to_string(getpid()) +
                                 ",\"app\":\"app\",\"session_id\":\"" + sid + "\",\"log_path\":\"" + dir_ +
                                 "/run.log\",\"ts_ns\":" + std::to_string(v["ts_ns"].as_int(0)) + ",\"hostname\":\"" +
                                 getLocalHostname() + "\",\"ip_addr\":\"" + getLocalIpAddr() + "\",\"host\":" +
                                 host.str() +
                                 ",\"devices\":[],\"gpu_static_devices\":[],\"cuda_static_devices\":[],"
                                 "\"rocm_static_devices\":[],\"session_kind\":\"monitor\",\"profiling_engine\":"
                                 "\"nvidia.none\"}";  // no GPU back end: no engine runs
        // Pins the whole job_start line byte for byte, with ts_ns and host taken from the line
        // itself. The device arrays are empty because the backend is None.
        EXPECT_EQ(job, want);
        EXPECT_GT(v["host"]["ram_total_mib"].as_int(0), 0);

        const std::string end = FindRaw(File("run", ch), "shutdown");
        const json::JsonValue e = json::parseJson(end);
        EXPECT_EQ(end, "{\"type\":\"shutdown\",\"pid\":" + std::to_string(getpid()) + ",\"app\":\"app\",\"session_id\":\"" +
                           sid + "\",\"ts_ns\":" + std::to_string(e["ts_ns"].as_int(0)) + "}");
        // The shutdown line has no version field, and its timestamp must not come before
        // job_start.
        EXPECT_GE(e["ts_ns"].as_int(0), v["ts_ns"].as_int(0));
    }
}

// An empty app name and log path fall back to "mervo" and the relative "mervo.log". The file
// therefore lands in the working directory, which is why the test switches into dir_ and back.
TEST_F(Session, EngineNoneIsAMonitorSessionAndDefaultsNameTheFiles) {
    InitOptions o = Options();
    o.profiling_engine = ProfilingEngine::None;
    o.app_name = "";
    o.log_path = "";
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    ASSERT_TRUE(init(o));
    EXPECT_EQ(runtime()->app_name, "mervo");
    shutdown();
    std::filesystem::current_path(cwd);
    const auto job = Lines("mervo", "system", "job_start");
    ASSERT_EQ(job.size(), 1u);
    EXPECT_EQ(job[0]["session_kind"].get_string(), "monitor");
    EXPECT_EQ(job[0]["profiling_engine"].get_string(), "nvidia.none");
    EXPECT_EQ(job[0]["log_path"].get_string(), "mervo.log");
}

// Without a device collector no sampler runs, but the session's sampling
// still begins and ends: "system_start" and "system_stop" come as a pair.
TEST_F(Session, AutoSamplingWithoutDeviceCollectorWritesStartAndStop) {
    for (const BackendKind backend : {BackendKind::None, BackendKind::Amd}) {
        const std::string name = backend == BackendKind::None ? "none" : "amd";
        SCOPED_TRACE(name);
        InitOptions o = Options(name);
        o.backend = backend;
        o.sampling_auto_start = true;
        o.system_sample_rate_ms = 5;
        ASSERT_TRUE(init(o));
        // Neither backend gets a running sampler here. Auto start still writes exactly one
        // sampling_start and one sampling_end line for the same session, and no host_metric_batch
        // lines.
        EXPECT_FALSE(runtime()->sampler.isRunning());
        shutdown();
        const auto start = Lines(name, "system", "system_start");
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(start[0]["name"].get_string(), "sampling_start");
        EXPECT_EQ(start[0]["app"].get_string(), "app");
        const auto stop = Lines(name, "system", "system_stop");
        ASSERT_EQ(stop.size(), 1u);
        EXPECT_EQ(stop[0]["name"].get_string(), "sampling_end");
        EXPECT_EQ(stop[0]["session_id"].get_string(), start[0]["session_id"].get_string());
        EXPECT_TRUE(Lines(name, "system", "host_metric_batch").empty());
    }
}

// Each session writes under its own file base, and the first file must hold exactly one shutdown,
// carrying the first id.
TEST_F(Session, TwoSessionsGetTheirOwnIdsFilesAndCounters) {
    ASSERT_TRUE(init(Options("one")));
    const std::string first = runtime()->session_id;
    { ScopedMonitor s("alpha"); }
    InitOptions second_opts = Options("two");
    ASSERT_TRUE(init(second_opts));  // ends the first session on its own
    const std::string second = runtime()->session_id;
    { ScopedMonitor s("beta"); }
    shutdown();
    EXPECT_NE(first, second);

    EXPECT_EQ(Lines("one", "scope", "shutdown").size(), 1u);
    EXPECT_EQ(Lines("one", "scope", "shutdown")[0]["session_id"].get_string(), first);
    EXPECT_TRUE(Lines("one", "scope", "job_start")[0]["session_id"].get_string() == first);
    ASSERT_EQ(Lines("two", "scope", "job_start").size(), 1u);
    EXPECT_EQ(Lines("two", "scope", "job_start")[0]["session_id"].get_string(), second);

    // Scope batches and scope-name ids start again in the new session.
    for (auto [name, sid] : {std::pair{"one", first}, std::pair{"two", second}}) {
        const auto batches = Lines(name, "scope", "scope_event_batch");
        ASSERT_FALSE(batches.empty()) << name;
        EXPECT_EQ(batches[0]["batch_id"].as_int(0), 1) << name;
        EXPECT_EQ(batches[0]["session_id"].get_string(), sid);
        // Row column 2 is the scope-name id. Being 1 in both files shows that the name table
        // starts again in each session instead of going on from "alpha" to "beta".
        EXPECT_EQ(batches[0]["rows"][size_t{0}][size_t{2}].as_int(0), 1) << name;  // name_id
    }
}

// Runs with no session. The bool overload leaves the tag empty, and scope ids come from a counter
// that moves on once per constructed monitor, so e, the fifth, gets a's id plus 4.
TEST(ScopedMonitorConstructors, TagsAndIds) {
    ScopedMonitor a("a");
    ScopedMonitor b("b", "literal tag");
    ScopedMonitor c("c", std::string("string tag"));
    ScopedMonitor d("d", true);
    ScopedMonitor e("e", "t", false);
    EXPECT_EQ(a.getTag(), "");
    EXPECT_EQ(b.getTag(), "literal tag");
    EXPECT_EQ(c.getTag(), "string tag");
    EXPECT_EQ(d.getTag(), "");
    EXPECT_EQ(e.getTag(), "t");
    EXPECT_EQ(b.getScopeId(), a.getScopeId() + 1);  // ids are taken without a session too
    EXPECT_EQ(e.getScopeId(), a.getScopeId() + 4);
}

// With no session, two shutdowns, the system calls and a scope all do nothing, and the thread's
// scope stack stays empty.
TEST_F(Session, ShutdownWithoutSessionIsHarmless) {
    shutdown();
    shutdown();
    EXPECT_EQ(runtime(), nullptr);
    systemStart("x");
    systemStop("x");
    { ScopedMonitor s("nothing"); }
    EXPECT_TRUE(getThreadScopeStack()->empty());
}

// With no system_sample_rate_ms, systemStart starts no sampler, yet the named start and stop lines
// are still written. The stop line's devices list is empty because the backend is None.
TEST_F(Session, SystemCallsWithoutSamplingRate) {
    ASSERT_TRUE(init(Options()));
    systemStart("phase");
    EXPECT_FALSE(runtime()->sampler.isRunning());
    systemStop("phase");
    shutdown();
    const auto start = Lines("run", "system", "system_start");
    const auto stop = Lines("run", "system", "system_stop");
    ASSERT_EQ(start.size(), 1u);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(start[0]["name"].get_string(), "phase");
    EXPECT_EQ(stop[0]["name"].get_string(), "phase");
    EXPECT_TRUE(stop[0]["devices"].empty());
}

// Scope rows of one session as (instance id, event type, depth), in file order.
std::vector<std::array<int64_t, 3>> ScopeRows(const std::vector<json::JsonValue>& batches) {
    std::vector<std::array<int64_t, 3>> rows;
    // Reads columns 1, 3 and 4 of each row; the other columns are not used here.
    for (const auto& b : batches)
        for (const auto& r : b["rows"].get_array())
            rows.push_back({r[size_t{1}].as_int(0), r[size_t{3}].as_int(0), r[size_t{4}].as_int(0)});
    return rows;
}

TEST_F(Session, NestedScopesAndOtherThreads) {
    ASSERT_TRUE(init(Options()));
    uint64_t outer_id = 0, inner_id = 0, other_id = 0;
    {
        ScopedMonitor outer("outer", "tag");
        outer_id = outer.getScopeId();
        {
            ScopedMonitor inner("inner", true);
            inner_id = inner.getScopeId();
            EXPECT_EQ(*getThreadScopeStack(), (std::vector<std::string>{"outer", "inner"}));
            // The other thread has its own empty stack, so its scope sits at depth 0 even though
            // outer and inner are open on this thread.
            std::thread t([&] {
                ScopedMonitor other("other");
                other_id = other.getScopeId();
            });
            t.join();
        }
    }
    EXPECT_TRUE(getThreadScopeStack()->empty());
    shutdown();
    EXPECT_NE(outer_id, inner_id);
    // Compared as a set because rows from the two threads may interleave in any order; each scope
    // must show event type 0 and 1 at its own depth.
    std::set<std::array<int64_t, 3>> rows;
    for (auto r : ScopeRows(Lines("run", "scope", "scope_event_batch"))) rows.insert(r);
    const std::set<std::array<int64_t, 3>> want = {
        {int64_t(outer_id), 0, 0}, {int64_t(outer_id), 1, 0}, {int64_t(inner_id), 0, 1},
        {int64_t(inner_id), 1, 1}, {int64_t(other_id), 0, 0}, {int64_t(other_id), 1, 0}};
    EXPECT_EQ(rows, want);
}

// A closing scope removes its own entry from the opener's stack wherever that entry sits, never
// just the top one. This holds whether it closes out of order, on another thread, or after the
// session ends.
TEST_F(Session, ScopesClosedOutOfOrderOrAcrossSessionsRemoveOnlyTheirOwnEntry) {
    auto before = std::make_unique<ScopedMonitor>("before");  // no session: inert
    ASSERT_TRUE(init(Options()));
    auto a = std::make_unique<ScopedMonitor>("a");
    auto b = std::make_unique<ScopedMonitor>("b");
    auto c = std::make_unique<ScopedMonitor>("c");
    before.reset();  // closed inside the session: must not pop "c"
    EXPECT_EQ(*getThreadScopeStack(), (std::vector<std::string>{"a", "b", "c"}));
    b.reset();  // out of order
    EXPECT_EQ(*getThreadScopeStack(), (std::vector<std::string>{"a", "c"}));
    std::thread([&] { c.reset(); }).join();  // closed elsewhere: its entry here goes
    EXPECT_EQ(*getThreadScopeStack(), (std::vector<std::string>{"a"}));
    shutdown();
    a.reset();  // after the session: no row, but its entry goes
    EXPECT_TRUE(getThreadScopeStack()->empty());
}

}  // namespace
}  // namespace mervo
