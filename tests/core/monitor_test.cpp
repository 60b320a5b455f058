/*
 * Drives the Monitor's static API through whole cycles (Initialize, Start, scope and range calls,
 * Stop, Shutdown) and checks what reaches the adapter and the captured log. With the scripted
 * adapter, tests compare the backend's exact call log. With no adapter, they inspect the batch,
 * dictionary and profile lines the collector writes. Other tests cover records pushed outside a
 * cycle, pushes made inside a drain, a drain that throws, a sink that blocks, scope calls racing
 * Shutdown, exit without Shutdown, and the stderr message about records lost at the ring.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <future>
#include <stdexcept>

#include "core/stacks/stack_registry.h"
#include "monitor_fixture.h"

namespace mervo {
namespace {

using testing::AllRows;
using testing::Dictionary;
using testing::MonitorTest;

// Builds a scope row at depth 1; the tests pass event_type 0 for a begin row and 1 for an end row.
ScopeBatchRow ScopeRow(uint32_t name_id, uint8_t event_type, int64_t ts, uint64_t instance) {
    ScopeBatchRow row;
    row.ts_ns = ts;
    row.scope_instance_id = instance;
    row.name_id = name_id;
    row.event_type = event_type;
    row.depth = 1;
    return row;
}

TEST_F(MonitorTest, AdapterIsDrivenThroughTheCycle) {
    startScripted();
    EXPECT_TRUE(adapter_alive_.load());
    EXPECT_EQ(Monitor::GetBackend(), backend_.get());
    const uint64_t run = Monitor::BeginProfilerScope("a");
    Monitor::BeginPerfScope("a");
    Monitor::EndPerfScope("a");
    Monitor::EndProfilerScope("a", run);
    EXPECT_TRUE(Monitor::TakeLastPerfEvent().has_value());
    Monitor::Stop();
    Monitor::Shutdown();

    EXPECT_FALSE(adapter_alive_.load());
    EXPECT_EQ(Monitor::GetBackend(), nullptr);
    // stop appears twice: once from Monitor::Stop, and once more as Shutdown runs, before
    // shutdown.
    const std::vector<std::string> expected = {"initialize", "start",     "scope_start:a", "perf_start:a",
                                               "perf_stop:a", "scope_stop:a", "take_perf", "stop",
                                               "stop",        "shutdown"};
    EXPECT_EQ(backend_->callLog(), expected);

    // Without a cycle every call is harmless and reaches nothing.
    Monitor::Start();
    Monitor::BeginProfilerScope("late");
    EXPECT_FALSE(Monitor::TakeLastPerfEvent().has_value());
    Monitor::Shutdown();
    EXPECT_EQ(backend_->callLog(), expected);
}

// A second Initialize during an open cycle must not build another adapter, and a second Shutdown
// must not stop or shut down the backend again.
TEST_F(MonitorTest, InitializeTwiceStartsOneCollector) {
    startScripted();
    auto first_backend = backend_;
    MonitorOptions o;
    Monitor::Initialize(o);  // same cycle: ignored, the adapter stays
    EXPECT_EQ(Monitor::GetBackend(), first_backend.get());
    EXPECT_EQ(first_backend->callLog(), (std::vector<std::string>{"initialize", "start"}));
    Monitor::Shutdown();
    Monitor::Shutdown();
    EXPECT_EQ(first_backend->callLog(), (std::vector<std::string>{"initialize", "start", "stop", "shutdown"}));
}

// With BackendKind::None no adapter is made, yet the range still reaches the collector as a begin
// row and an end row; the unmatched profiler scope adds no row.
TEST_F(MonitorTest, NoAdapterStillCollects) {
    startPlain();
    EXPECT_EQ(Monitor::GetBackend(), nullptr);
    Monitor::BeginProfilerScope("x");  // nothing to forward to
    Monitor::PushRange("r");
    Monitor::PopRange();
    Monitor::Shutdown();
    EXPECT_EQ(AllRows(*store_, "scope_event_batch").size(), 2u);
}

// Ranges belong to their thread and close last-opened first. PopRange on another thread, or with
// nothing open, does nothing.
TEST_F(MonitorTest, NestedRangesCloseInnermostFirst) {
    startPlain();
    Monitor::PushRange("outer");
    // The name is 200 characters long, but the recorded one is 127.
    Monitor::PushRange(std::string(200, 'i').c_str());
    std::thread other([] { Monitor::PopRange(); });  // not its range: nothing happens
    other.join();
    Monitor::PopRange();
    Monitor::PopRange();
    Monitor::PopRange();  // nothing open any more
    Monitor::Shutdown();

    // Rows follow close order: the inner begin and end (rows 0 and 1, instance 1), then the outer
    // pair (rows 2 and 3, instance 2). Enclosure is therefore checked through timestamps, not row
    // order.
    const auto rows = AllRows(*store_, "scope_event_batch");
    ASSERT_EQ(rows.size(), 4u);
    const auto names = Dictionary(*store_, "scope_name_dict");
    EXPECT_EQ(names.at(rows[0].at("name_id")), std::string(127, 'i'));
    EXPECT_EQ(names.at(rows[2].at("name_id")), "outer");
    EXPECT_EQ(rows[0].at("scope_instance_id"), 1);
    EXPECT_EQ(rows[2].at("scope_instance_id"), 2);
    // The outer range encloses the inner one.
    EXPECT_LE(rows[2].at("ts_ns"), rows[0].at("ts_ns"));
    EXPECT_GE(rows[3].at("ts_ns"), rows[1].at("ts_ns"));
    testing::ExpectIdsAnnouncedBeforeUse(*store_);
}

// A range closed with no cycle open stays in the ring as one record. The next cycle's collector
// drains it, and its name becomes the first scope name.
TEST_F(MonitorTest, RangeOpenedWithoutACycleWaitsForTheNextCollector) {
    Monitor::PushRange("between");
    Monitor::PopRange();
    EXPECT_EQ(g_monitorBuffer.pending(), 1u);
    startPlain();
    Monitor::Shutdown();
    EXPECT_EQ(Dictionary(*store_, "scope_name_dict").at(1), "between");
}

// What a scoped monitor does, end to end: names, begin/end rows, and profile
// samples tagged with the scope begun last; all reach the scope channel after
// their dictionary.
TEST_F(MonitorTest, ScopeRowsAndProfileSamplesReachTheScopeChannel) {
    startScripted();
    // Scope name ids start at 1 and repeat for the same name.
    const uint32_t id = Monitor::InternScopeName("forward");
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(Monitor::InternScopeName("forward"), 1u);
    Monitor::PushScopeRow(ScopeRow(id, 0, 100, 7));

    ProfileSampleInput s;
    s.timestamp_ns = 150;
    s.function_name = "kern";
    s.metric_name = "smsp__sass_inst_executed";
    s.metric_value = 10;
    s.sample_kind = 1;
    s.source_line = 3;
    // A sample with no metric name gets metric_id 0 instead of a dictionary entry.
    ProfileSampleInput no_metric = s;
    no_metric.metric_name.clear();
    Monitor::PushProfileSamples({s, no_metric});
    // An empty list of samples adds no row.
    Monitor::PushProfileSamples({});

    const uint32_t other = Monitor::InternScopeName("backward");
    Monitor::PushScopeRow(ScopeRow(id, 1, 200, 7));  // an end row leaves the last begun scope
    Monitor::PushProfileSamples({s});
    // A new begin row makes other the tag for the samples pushed after it.
    Monitor::PushScopeRow(ScopeRow(other, 0, 300, 8));
    Monitor::PushProfileSamples({s});
    Monitor::Shutdown();

    for (const auto& l : store_->lines()) {
        const std::string type = json::parseJson(l.text)["type"].get_string();
        if (type == "scope_event_batch" || type == "profile_sample_batch") {
            EXPECT_EQ(l.channel, Channel::Scope);
        } else if (type == "dictionary_update") {
            EXPECT_EQ(l.channel, Channel::All);
        }
    }
    const auto scopes = AllRows(*store_, "scope_event_batch");
    ASSERT_EQ(scopes.size(), 3u);
    EXPECT_EQ(scopes[0].at("scope_instance_id"), 7);
    const auto samples = AllRows(*store_, "profile_sample_batch");
    // Four samples: two from the first push, then one from each later push.
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0].at("scope_name_id"), id);
    EXPECT_EQ(samples[1].at("metric_id"), 0);
    EXPECT_EQ(samples[2].at("scope_name_id"), id);
    EXPECT_EQ(samples[3].at("scope_name_id"), other);
    const auto functions = Dictionary(*store_, "function_dict");
    EXPECT_EQ(functions.at(samples[0].at("function_id")), "kern");  // used unchanged, no "@"
    EXPECT_EQ(Dictionary(*store_, "metric_dict").at(samples[0].at("metric_id")), "smsp__sass_inst_executed");
    testing::ExpectIdsAnnouncedBeforeUse(*store_);
}

// Each cycle restarts scope name ids, and rows pushed between cycles are not written into the next
// session.
TEST_F(MonitorTest, CycleStartsFreshDictionariesAndBuffers) {
    startPlain();
    EXPECT_EQ(Monitor::InternScopeName("a"), 1u);
    EXPECT_EQ(Monitor::InternScopeName("b"), 2u);
    Monitor::Shutdown();
    // Rows pushed with no cycle open belong to no session.
    Monitor::PushScopeRow(ScopeRow(2, 0, 1, 1));
    ProfileSampleInput s;
    s.function_name = "f";
    Monitor::PushProfileSamples({s});

    installSession("sess-2");
    startPlain();
    EXPECT_EQ(Monitor::InternScopeName("b"), 1u);
    Monitor::Shutdown();
    EXPECT_TRUE(store_->ofType("scope_event_batch").empty());
    EXPECT_TRUE(store_->ofType("profile_sample_batch").empty());
}

// The hook runs inside DrainProfilingData. A record pushed there must leave the ring's write index
// unchanged, yet still be written as one profile sample row.
TEST_F(MonitorTest, EnginePushesDuringDrainBypassTheRing) {
    startScripted();
    std::atomic<bool> pushed{false};
    std::atomic<bool> bypassed{false};
    backend_->setOnDrain([&] {
        // exchange lets only the first drain push, so exactly one row is expected.
        if (pushed.exchange(true)) return;
        ActivityRecord r{};
        r.type = static_cast<uint8_t>(TraceType::ProfileSample);
        CopyFixedText(r.sample_source, "pc_sampling");
        CopyFixedText(r.function_name, "drained");
        r.sample_count = 3;
        const uint64_t before = g_monitorBuffer.writeIndex();
        EXPECT_TRUE(g_monitorBuffer.tryPush(r));
        // An unchanged write index shows the record went past the ring.
        bypassed = g_monitorBuffer.writeIndex() == before;
    });
    ASSERT_TRUE(testing::WaitFor([&] { return pushed.load(); }));
    Monitor::Shutdown();
    EXPECT_TRUE(bypassed.load());
    const auto rows = AllRows(*store_, "profile_sample_batch");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("metric_value"), 3);
    // This name is written as "drained@", while names passed to PushProfileSamples stay as given.
    EXPECT_EQ(Dictionary(*store_, "function_dict").at(rows[0].at("function_id")), "drained@");
}

// A hook that throws on every drain must not end the collector: drains keep being counted, and a
// later memcpy record is still written.
TEST_F(MonitorTest, FailingDrainDoesNotStopTheCollector) {
    startScripted();
    backend_->setOnDrain([] { throw std::runtime_error("engine fault"); });
    ASSERT_TRUE(testing::WaitFor([&] { return backend_->drains.load() >= 2; }));
    ActivityRecord r{};
    r.type = static_cast<uint8_t>(TraceType::Memcpy);
    r.corr_id = 77;
    push(r);
    EXPECT_TRUE(testing::WaitFor([&] { return !store_->ofType("memcpy_event_batch").empty(); }));
    Monitor::Shutdown();
}

// A sink that holds the first scope batch line until released.
class BlockingSink : public ILogSink {
public:
    void write(Channel, std::string_view line) override {
        if (line.find("\"scope_event_batch\"") == std::string_view::npos) return;
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        // Holds the caller inside write until release(); lines that are not scope batches return
        // at once.
        cv_.wait(lock, [&] { return released_; });
    }
    void close() override {}
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

// While the collector is stuck writing scope rows, threads still push scope rows
// and intern names: neither lock is held across the write.
TEST_F(MonitorTest, SlowWriteDoesNotHoldUpScopeCalls) {
    auto sink = std::make_unique<BlockingSink>();
    BlockingSink* blocking = sink.get();
    runtime()->logger->addSink(std::move(sink));
    startPlain();
    Monitor::PushScopeRow(ScopeRow(Monitor::InternScopeName("held"), 0, 1, 1));
    ASSERT_TRUE(blocking->waitEntered());

    // Runs on another thread, so a stuck scope call shows up as a timeout instead of hanging the
    // test.
    auto other = std::async(std::launch::async, [] {
        Monitor::PushScopeRow(ScopeRow(Monitor::InternScopeName("meanwhile"), 0, 2, 2));
    });
    const bool finished = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Released before the wait, so the test can finish even if the scope call is stuck.
    blocking->release();
    other.wait();
    EXPECT_TRUE(finished) << "a scope call waited for the collector's write";
    Monitor::Shutdown();
    EXPECT_EQ(AllRows(*store_, "scope_event_batch").size(), 2u);
}

// Scope calls racing the shutdown never reach a destroyed adapter.
TEST_F(MonitorTest, ScopeCallsRaceShutdownSafely) {
    startScripted();
    std::atomic<bool> go{true};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            while (go.load()) {
                const uint64_t run = Monitor::BeginProfilerScope("s");
                Monitor::EndProfilerScope("s", run);
                Monitor::PushRange("r");
                Monitor::PopRange();
            }
        });
    }
    // Waits for real traffic through the adapter, so Shutdown lands while calls are in flight.
    ASSERT_TRUE(testing::WaitFor([&] { return backend_->callLog().size() > 50; }));
    Monitor::Shutdown();
    // The callers keep running for a while after Shutdown, so calls arrive during and after the
    // adapter's destruction.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go = false;
    for (auto& t : callers) t.join();
    EXPECT_FALSE(adapter_alive_.load());
    // Ranges closed after the shutdown wait in the ring for the next cycle.
    startPlain();
    Monitor::Shutdown();
    EXPECT_EQ(g_monitorBuffer.pending(), 0u);
}

// A process that never calls Shutdown still exits normally, and the collector
// writes what it held before the process ends.
class FileSink : public ILogSink {
public:
    // Opens in append mode and flushes each line, so everything written before the exit is on disk
    // for the parent to read.
    explicit FileSink(std::string path) : out_(path, std::ios::app) {}
    void write(Channel, std::string_view line) override { out_ << line << '\n' << std::flush; }
    void close() override {}

private:
    std::ofstream out_;
};

TEST(MonitorExit, ExitWithoutShutdownEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child is a new process: it finds the parent's file name in the environment.
    const char* inherited = std::getenv("MERVO_EXIT_TEST_FILE");
    const std::string path = inherited ? inherited
                                       : (std::filesystem::temp_directory_path() /
                                          ("mervo_exit_" + std::to_string(::getpid()) + ".jsonl"))
                                             .string();
    // Only the parent clears the file and publishes its name; the child reuses both.
    if (!inherited) {
        std::remove(path.c_str());
        ::setenv("MERVO_EXIT_TEST_FILE", path.c_str(), 1);
    }
    // The child sets up a session with a file sink, starts a collector with no adapter, pushes one
    // record, and exits without Shutdown. It must end with code 0.
    EXPECT_EXIT(
        {
            auto rt = std::make_unique<Runtime>();
            rt->session_id = "exit-session";
            rt->logger = std::make_shared<Logger>();
            rt->logger->addSink(std::make_unique<FileSink>(path));
            set_runtime(std::move(rt));
            MonitorOptions o;
            o.backend = BackendKind::None;
            Monitor::Initialize(o);
            ActivityRecord r{};
            r.type = static_cast<uint8_t>(TraceType::Synchronization);
            r.corr_id = 4242;
            g_monitorBuffer.tryPush(r);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Back in the parent, the record's batch type and its corr_id must appear in the file.
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("synchronization_event_batch"), std::string::npos) << all;
    EXPECT_NE(all.find("4242"), std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace mervo

namespace mervo {
namespace {

// Records lost at the ring are said with what held the collector back, so that
// a file is not blamed for a collector busy naming call stacks, nor the other way.
TEST(LostRecordsLine, SaysWhatHeldTheCollectorBack) {
    // said is the text expected after "dropped by CUPTI". The collector is mentioned only when
    // records were lost at the ring and naming or file waits took long; 20 ms and 30 ms do not
    // count.
    struct Case {
        const char* what;
        uint64_t ring, naming_ms, file_wait_ms;
        const char* said;  // null: no word on the collector
    } cases[] = {
        {"naming", 5494, 3200, 0, " (the collector fell behind: 3200 ms naming call stacks, 0 ms waiting for log files)"},
        {"a file", 12, 0, 900, " (the collector fell behind: 0 ms naming call stacks, 900 ms waiting for log files)"},
        {"neither slow", 7, 20, 30, nullptr},
        {"nothing lost at the ring", 0, 4000, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropCounts d;
        d.ring = c.ring;
        // cupti is 1 only when ring is 0, so that case still has a loss to report while the note
        // about the collector must be absent.
        d.cupti = c.ring == 0 ? 1 : 0;
        d.naming_ms = c.naming_ms;
        d.file_wait_ms = c.file_wait_ms;
        ::testing::internal::CaptureStderr();
        TellLostRecords(d);
        const std::string told = ::testing::internal::GetCapturedStderr();
        if (c.said != nullptr)
            EXPECT_NE(told.find(std::string("dropped by CUPTI") + c.said + "\n"), std::string::npos) << told;
        else
            EXPECT_EQ(told.find("fell behind"), std::string::npos) << told;
    }
}

}  // namespace
}  // namespace mervo
