/*
 * Provides the harness for monitor tests. MonitorTest installs a Runtime whose logger records
 * lines into a CaptureStore, then starts a cycle either with no adapter or through a factory that
 * builds a ScriptedAdapter around one shared ScriptedBackend. The backend logs every call under
 * its mutex, so tests can compare the exact call sequence, and it can run a hook on each drain.
 * ScriptedAdapter keeps an external flag true while it exists. RowsOf, AllRows and Dictionary turn
 * captured lines into maps, and ExpectIdsAnnouncedBeforeUse replays the lines in order to check
 * that every id used was announced first.
 */
#pragma once
// Shared set-up for tests that run the monitor: a session whose logger captures
// its lines, an optional scripted adapter, and readers for batch lines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/monitor_adapter.h"
#include "capture_sink.h"
#include "core/monitor.h"
#include "core/ring/ring_buffer.h"
#include "core/runtime.h"

namespace mervo::testing {

// Backend that records what the monitor asked of it.
class ScriptedBackend : public IMonitorBackend {
public:
    void initialize(const MonitorOptions&) override { note("initialize"); }
    void shutdown() override { note("shutdown"); }
    void start() override { note("start"); }
    void stop() override { note("stop"); }
    bool IsMonitoringMode() override { return true; }
    bool IsProfilingMode() override { return false; }
    // Returns 0 as the run id, and OnScopeStop ignores the value it gets back.
    uint64_t OnScopeStart(const char* name) override {
        note(std::string("scope_start:") + name);
        return 0;
    }
    void OnScopeStop(const char* name, uint64_t) override { note(std::string("scope_stop:") + name); }
    void OnPerfScopeStart(const char* name) override { note(std::string("perf_start:") + name); }
    void OnPerfScopeStop(const char* name) override { note(std::string("perf_stop:") + name); }
    // Always yields a value, so Monitor::TakeLastPerfEvent has one while this backend is
    // reachable; each call is logged as take_perf.
    std::optional<PerfMetricEvent> TakeLastPerfEvent() override {
        note("take_perf");
        return PerfMetricEvent{};
    }
    // Counts the drain so tests can wait on the collector, then copies the hook under the lock and
    // runs it outside. A hook that pushes records or throws therefore never runs with mutex held,
    // and setOnDrain can replace the hook in the meantime.
    void DrainProfilingData() override {
        drains.fetch_add(1);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hook = on_drain;
        }
        if (hook) hook();
    }
    void setOnDrain(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex);
        on_drain = std::move(hook);
    }

    void note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Returns a copy, so the caller can inspect it while other threads keep appending.
    std::vector<std::string> callLog() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    // Atomic, so tests can poll it from their own thread without taking the mutex.
    std::atomic<int> drains{0};
    std::function<void()> on_drain;
};

class ScriptedAdapter : public IMonitorAdapter {
public:
    // alive may be null. When it is given, it is set true here and false in the destructor, so
    // tests can see that Shutdown destroyed the adapter.
    explicit ScriptedAdapter(std::shared_ptr<ScriptedBackend> backend, std::atomic<bool>* alive)
        : backend_(std::move(backend)), alive_(alive) {
        if (alive_) alive_->store(true);
    }
    ~ScriptedAdapter() override {
        if (alive_) alive_->store(false);
    }
    void initialize(const MonitorOptions& o) override { backend_->initialize(o); }
    void shutdown() override { backend_->shutdown(); }
    void start() override { backend_->start(); }
    void stop() override { backend_->stop(); }
    const char* platformName() const override { return "testgpu"; }
    std::string memcpyKindToString(uint32_t) const override { return "Unknown"; }
    std::string memoryKindToString(uint32_t) const override { return "Unknown"; }
    // Fails the current test when alive_ shows the adapter was already destroyed.
    IMonitorBackend* backend() override {
        EXPECT_TRUE(alive_ == nullptr || alive_->load()) << "adapter used after it was destroyed";
        return backend_.get();
    }

private:
    std::shared_ptr<ScriptedBackend> backend_;
    std::atomic<bool>* alive_;
};

// Every batch row as column -> value.
inline std::vector<std::map<std::string, int64_t>> RowsOf(const json::JsonValue& batch) {
    std::vector<std::map<std::string, int64_t>> out;
    const auto& cols = batch["columns"].get_array();
    for (const auto& row : batch["rows"].get_array()) {
        std::map<std::string, int64_t> m;
        // Cells are matched to columns by position: cell i of a row belongs to column i.
        for (size_t i = 0; i < cols.size(); ++i) m[cols[i].get_string()] = row[i].as_int();
        // Adds the absolute time, base_time_ns + dt_ns; a base of 1000 and a dt_ns of 50 give
        // 1050. A row with no dt_ns gets 0 inserted by operator[], so its ts_ns is the base.
        m["ts_ns"] = batch["base_time_ns"].as_int() + m["dt_ns"];
        out.push_back(std::move(m));
    }
    return out;
}

// Concatenates the rows of every captured line of this type in written order, so row indices run
// across batches.
inline std::vector<std::map<std::string, int64_t>> AllRows(const CaptureStore& store, const std::string& type) {
    std::vector<std::map<std::string, int64_t>> out;
    for (const auto& b : store.ofType(type)) {
        auto rows = RowsOf(b);
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

// Accumulated id -> text of one dictionary over all "dictionary_update" lines.
inline std::map<int64_t, std::string> Dictionary(const CaptureStore& store, const std::string& section) {
    std::map<int64_t, std::string> out;
    for (const auto& line : store.ofType("dictionary_update")) {
        // When an id appears again, the text written last wins.
        for (const auto& [id, text] : line[section]) out[std::stoll(id)] = text.get_string();
    }
    return out;
}

// Fails for a batch row or a source content line whose dictionary id was not
// announced by an earlier line.
inline void ExpectIdsAnnouncedBeforeUse(const CaptureStore& store) {
    // Maps each id column to the dictionary that defines it; name_id and scope_name_id both refer
    // to scope_name_dict.
    static const std::map<std::string, std::string> kIdColumns = {
        {"kernel_id", "kernel_dict"},         {"name_id", "scope_name_dict"},
        {"function_id", "function_dict"},     {"metric_id", "metric_dict"},
        {"source_file_id", "source_file_dict"}, {"scope_name_id", "scope_name_dict"}};
    std::map<std::string, std::map<int64_t, bool>> known;
    for (const auto& l : store.lines()) {
        json::JsonValue v = json::parseJson(l.text);
        if (v["type"].get_string() == "dictionary_update") {
            for (const auto& [col, section] : kIdColumns) {
                // Ids known for each section build up as dictionary lines pass, so only earlier
                // lines count for later batches.
                for (const auto& [id, text] : v[section]) known[section][std::stoll(id)] = true;
            }
            continue;
        }
        if (v["type"].get_string() == "source_file_content") {
            EXPECT_TRUE(known["source_file_dict"].count(v["source_file_id"].as_int()))
                << "source_file_content for source_file_id=" << v["source_file_id"].as_int()
                << " before it was announced";
            continue;
        }
        // Only batch lines carry columns; other line types are skipped.
        if (!v.contains("columns")) continue;
        for (const auto& row : RowsOf(v)) {
            for (const auto& [col, section] : kIdColumns) {
                auto it = row.find(col);
                // Id 0 stands for no entry, as with a sample that has no metric, so it is not
                // checked.
                if (it == row.end() || it->second == 0) continue;
                EXPECT_TRUE(known[section].count(it->second))
                    << v["type"].get_string() << " uses " << col << "=" << it->second << " before it was announced";
            }
        }
    }
}

// Waits (generously) until `pred` holds; false when it never did.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Polls every 5 ms until the deadline, then checks once more, so a condition met during the
    // last sleep still counts.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ends any cycle an earlier test left open before this test's session is installed.
        Monitor::Shutdown();
        installSession();
    }
    // Clears the runtime and the adapter factory, so the next test starts with no adapter unless
    // it sets one.
    void TearDown() override {
        Monitor::Shutdown();
        set_runtime(nullptr);
        Monitor::SetAdapterFactory(nullptr);
    }

    void installSession(const std::string& session_id = "sess-1") {
        auto rt = std::make_unique<Runtime>();
        rt->app_name = "app";
        rt->session_id = session_id;
        rt->logger = MakeCapturingLogger(store_);
        set_runtime(std::move(rt));
    }

    // Monitor cycle without an adapter (backend kind None).
    void startPlain() {
        MonitorOptions o;
        o.backend = BackendKind::None;
        o.enable_source_collection = false;
        Monitor::Initialize(o);
        Monitor::Start();
    }

    // Monitor cycle with the scripted adapter.
    void startScripted() {
        backend_ = std::make_shared<ScriptedBackend>();
        // The factory captures its own copy of the shared backend and the flag's address, so every
        // adapter the monitor builds wraps the same backend_ that the test inspects.
        auto backend = backend_;
        auto* alive = &adapter_alive_;
        Monitor::SetAdapterFactory([backend, alive](const MonitorOptions&) {
            return std::unique_ptr<IMonitorAdapter>(new ScriptedAdapter(backend, alive));
        });
        MonitorOptions o;
        o.enable_source_collection = false;
        Monitor::Initialize(o);
        Monitor::Start();
    }

    // ASSERT in a void helper only returns from push, so the calling test goes on after a failed
    // push.
    static void push(const ActivityRecord& rec) { ASSERT_TRUE(g_monitorBuffer.tryPush(rec)); }

    std::shared_ptr<CaptureStore> store_;
    std::shared_ptr<ScriptedBackend> backend_;
    std::atomic<bool> adapter_alive_{false};
};

}  // namespace mervo::testing
