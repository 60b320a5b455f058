/*
 * Drives the monitor's collector end to end. Each test pushes activity records or scope rows,
 * starts and shuts down the collector through the MonitorTest fixture, then reads back by type the
 * JSON lines captured in store_. The route test checks that each trace type becomes its own line
 * with the expected fields and dictionary texts. Later tests check flush order, the 2048-row batch
 * cut, draining while a slow sink writes, periodic and shutdown flushes, batch ids across two
 * cycles and drop reporting. The last test checks that a kernel detail line equals what the plain
 * renderer makes from that record's own fields.
 */
#include <gtest/gtest.h>

#include "core/util/debug_logger.h"
#include "core/ring/name_table.h"
#include "core/stacks/stack_registry.h"
#include "core/util/time_utils.h"
#include "json/line_buffer.h"
#include "model/batch_models.h"
#include "monitor_fixture.h"

namespace mervo {
namespace {

using testing::AllRows;
using testing::Dictionary;
using testing::MonitorTest;
using testing::RowsOf;

// Builds a zeroed record of one type. Value-initialisation leaves every field not set here at
// zero, so texts start empty and ids start at 0, which the cases without a stack, scope or source
// rely on.
ActivityRecord Rec(TraceType type, int64_t start, int64_t duration) {
    ActivityRecord rec{};
    rec.type = static_cast<uint8_t>(type);
    rec.start_ns = start;
    rec.duration_ns = duration;
    return rec;
}

using Row = std::map<std::string, int64_t>;

// One route case: make builds the record, line_type names the single line it must yield, and check
// inspects that line together with the whole store, for dictionaries and companion lines.
struct RouteCase {
    const char* label;
    std::function<ActivityRecord()> make;
    const char* line_type;  // nullptr: the record is dropped
    std::function<void(const json::JsonValue& line, const testing::CaptureStore& store)> check;
};

// One record of each kind goes in; the line it becomes comes out.
TEST_F(MonitorTest, EachTraceTypeBecomesItsLine) {
    // Registered once for all cases; the kernel, memset and synchronization cases expect this text
    // back as the stack trace or function name.
    const uint64_t stack = StackRegistry::instance().registerStack("main|sync_here");
    const RouteCase cases[] = {
        {"kernel with details",
         [&] {
             ActivityRecord r = Rec(TraceType::Kernel, 5000, 700);
             CopyFixedText(r.name, "vecAdd");
             r.stream_id = (uint64_t{1} << 32) + 7;  // cut to 32 bits
             r.corr_id = 11;
             r.dyn_shared = 64;
             r.num_regs = 32;
             r.external_kind = 2;
             r.external_id = 99;
             r.has_details = true;
             r.grid_x = 128, r.grid_y = 1, r.grid_z = 1;
             r.block_x = 256, r.block_y = 1, r.block_z = 1;
             CopyFixedText(r.limiting_resource, "warps");
             CopyFixedText(r.user_scope, "train/step");
             r.stack_id = stack;
             return r;
         },
         "kernel_event_batch",
         [](const json::JsonValue& line, const testing::CaptureStore& store) {
             const Row row = RowsOf(line).at(0);
             EXPECT_EQ(Dictionary(store, "kernel_dict").at(row.at("kernel_id")), "vecAdd");
             EXPECT_EQ(row.at("ts_ns"), 5000);
             // The stream id was 4294967303 (2^32 + 7); only its low 32 bits, 7, reach the row.
             EXPECT_EQ(row.at("stream_id"), 7);
             EXPECT_EQ(row.at("duration_ns"), 700);
             EXPECT_EQ(row.at("corr_id"), 11);
             EXPECT_EQ(row.at("has_details"), 1);
             EXPECT_EQ(row.at("external_id"), 99);
             // A kernel with has_details also yields a separate kernel_detail line keyed by the
             // same corr_id, carrying the grid as "(x,y,z)", the limiting resource, the scope, the
             // stack text and the session.
             auto details = store.ofType("kernel_detail");
             ASSERT_EQ(details.size(), 1u);
             EXPECT_EQ(details[0]["corr_id"].as_int(), 11);
             EXPECT_EQ(details[0]["grid"].get_string(), "(128,1,1)");
             EXPECT_EQ(details[0]["limiting_resource"].get_string(), "warps");
             EXPECT_EQ(details[0]["user_scope"].get_string(), "train/step");
             EXPECT_EQ(details[0]["stack_trace"].get_string(), "main|sync_here");
             EXPECT_EQ(details[0]["session_id"].get_string(), "sess-1");
             auto types = store.types();
             auto batch_at = std::find(types.begin(), types.end(), "kernel_event_batch");
             ASSERT_NE(batch_at, types.end());
             EXPECT_EQ(*(batch_at + 1), "kernel_detail");  // right after its batch line
         }},
        {"kernel without details",
         [] {
             ActivityRecord r = Rec(TraceType::Kernel, 10, 1);
             CopyFixedText(r.name, "plain");
             return r;
         },
         "kernel_event_batch",
         [](const json::JsonValue& line, const testing::CaptureStore& store) {
             // Without has_details the row holds 0 and no detail line is written at all.
             EXPECT_EQ(RowsOf(line).at(0).at("has_details"), 0);
             EXPECT_TRUE(store.ofType("kernel_detail").empty());
         }},
        {"pc sampling stall",
         [] {
             ActivityRecord r = Rec(TraceType::ProfileSample, 300, 0);
             CopyFixedText(r.sample_source, "pc_sampling");
             CopyFixedText(r.function_name, "kern");
             CopyFixedText(r.source_file, "/src/k.cu");
             r.sample_count = 17;
             r.metric_value = 5;  // ignored for a stall sample
             r.stall_reason = 3;
             r.source_line = 42;
             r.reason_name = "smsp__pcsamp_warps_issue_stalled_barrier";
             return r;
         },
         "profile_sample_batch",
         [](const json::JsonValue& line, const testing::CaptureStore& store) {
             const Row row = RowsOf(line).at(0);
             // A pc_sampling source gives sample_kind 0, and its metric_value is the sample count,
             // 17, not the record's 5; the reason name becomes the metric dictionary text.
             EXPECT_EQ(row.at("sample_kind"), 0);
             EXPECT_EQ(row.at("metric_value"), 17);
             EXPECT_EQ(row.at("stall_reason"), 3);
             EXPECT_EQ(row.at("source_line"), 42);
             // Function texts join the function name and the source file with '@'; the next case
             // shows that an empty file gives "kern@".
             EXPECT_EQ(Dictionary(store, "function_dict").at(row.at("function_id")), "kern@/src/k.cu");
             EXPECT_EQ(Dictionary(store, "metric_dict").at(row.at("metric_id")),
                       "smsp__pcsamp_warps_issue_stalled_barrier");
             EXPECT_EQ(Dictionary(store, "source_file_dict").at(row.at("source_file_id")), "/src/k.cu");
         }},
        {"metric sample without source",
         [] {
             ActivityRecord r = Rec(TraceType::ProfileSample, 300, 0);
             CopyFixedText(r.sample_source, "sass");
             CopyFixedText(r.function_name, "kern");
             CopyFixedText(r.metric_name, "inst_executed");
             r.metric_value = 1234;
             r.sample_count = 1;
             return r;
         },
         "profile_sample_batch",
         [](const json::JsonValue& line, const testing::CaptureStore& store) {
             const Row row = RowsOf(line).at(0);
             // Any other source, here sass, gives sample_kind 1 and keeps the record's own
             // metric_value; with no source file, source_file_id is 0.
             EXPECT_EQ(row.at("sample_kind"), 1);
             EXPECT_EQ(row.at("metric_value"), 1234);
             EXPECT_EQ(row.at("source_file_id"), 0);
             EXPECT_EQ(Dictionary(store, "function_dict").at(row.at("function_id")), "kern@");
             EXPECT_EQ(Dictionary(store, "metric_dict").at(row.at("metric_id")), "inst_executed");
         }},
        {"stall sample without reason name",
         [] {
             ActivityRecord r = Rec(TraceType::ProfileSample, 300, 0);
             CopyFixedText(r.sample_source, "pc_sampling");
             r.sample_count = 2;
             return r;
         },
         "profile_sample_batch",
         [](const json::JsonValue& line, const testing::CaptureStore&) {
             // An empty reason name leaves metric_id at 0.
             EXPECT_EQ(RowsOf(line).at(0).at("metric_id"), 0);
         }},
        {"range",
         [] {
             ActivityRecord r = Rec(TraceType::Range, 1000, 500);
             CopyFixedText(r.name, "epoch");
             return r;
         },
         "scope_event_batch",
         [](const json::JsonValue& line, const testing::CaptureStore& store) {
             const auto rows = RowsOf(line);
             // A range splits into a begin row at its start (1000, event_type 0) and an end row at
             // start plus duration (1000 + 500 = 1500, event_type 1). Both carry the same
             // scope_instance_id, so the pair can be matched.
             ASSERT_EQ(rows.size(), 2u);
             EXPECT_EQ(rows[0].at("ts_ns"), 1000);
             EXPECT_EQ(rows[0].at("event_type"), 0);
             EXPECT_EQ(rows[1].at("ts_ns"), 1500);
             EXPECT_EQ(rows[1].at("event_type"), 1);
             EXPECT_EQ(rows[0].at("scope_instance_id"), 1);
             EXPECT_EQ(rows[1].at("scope_instance_id"), 1);
             EXPECT_EQ(Dictionary(store, "scope_name_dict").at(rows[0].at("name_id")), "epoch");
         }},
        {"memcpy",
         [] {
             ActivityRecord r = Rec(TraceType::Memcpy, 77, 8);
             r.bytes = 4096;
             r.copy_kind = 1;
             r.corr_id = 5;
             r.stream_id = 3;
             return r;
         },
         "memcpy_event_batch",
         [](const json::JsonValue& line, const testing::CaptureStore&) {
             const Row row = RowsOf(line).at(0);
             EXPECT_EQ(row.at("bytes"), 4096);
             EXPECT_EQ(row.at("copy_kind"), 1);
             EXPECT_EQ(row.at("corr_id"), 5);
             EXPECT_EQ(row.at("stream_id"), 3);
             EXPECT_EQ(row.at("duration_ns"), 8);
         }},
        {"memset",
         [&] {
             ActivityRecord r = Rec(TraceType::Memset, 100, 20);
             CopyFixedText(r.name, "memset");
             r.bytes = 512;
             r.stack_id = stack;
             return r;
         },
         "memset_event",
         [](const json::JsonValue& line, const testing::CaptureStore&) {
             // Memset is written as a single event line, not a batch: end_ns is start plus
             // duration, 100 + 20 = 120, and the stack id resolves to its registered text.
             EXPECT_EQ(line["platform"].get_string(), "unknown");  // no adapter
             EXPECT_EQ(line["end_ns"].as_int(), 120);
             EXPECT_EQ(line["bytes"].as_int(), 512);
             EXPECT_EQ(line["stack_trace"].get_string(), "main|sync_here");
         }},
        {"nvtx marker",
         [] {
             ActivityRecord r = Rec(TraceType::NvtxMarker, 100, 30);
             CopyFixedText(r.name, "phase");
             CopyFixedText(r.user_scope, "mydomain");
             r.corr_id = 9;
             return r;
         },
         "nvtx_marker_event",
         [](const json::JsonValue& line, const testing::CaptureStore&) {
             // The marker's domain comes from user_scope and its marker_id from corr_id; end_ns is
             // 100 + 30 = 130.
             EXPECT_EQ(line["domain"].get_string(), "mydomain");
             EXPECT_EQ(line["marker_id"].as_int(), 9);
             EXPECT_EQ(line["end_ns"].as_int(), 130);
         }},
        {"synchronization with a stack",
         [&] {
             ActivityRecord r = Rec(TraceType::Synchronization, 400, 9);
             r.sync_type = 3;
             r.stack_id = stack;
             return r;
         },
         "synchronization_event_batch",
         [](const json::JsonValue& line, const testing::CaptureStore& store) {
             const Row row = RowsOf(line).at(0);
             EXPECT_EQ(row.at("sync_type"), 3);
             // For synchronization the call stack text is interned as the function name, so the
             // row holds a function_dict id for it.
             EXPECT_EQ(Dictionary(store, "function_dict").at(row.at("function_id")), "main|sync_here");
         }},
        {"synchronization with an unregistered stack",
         [] {
             ActivityRecord r = Rec(TraceType::Synchronization, 400, 9);
             // The id is computed for a text that was never registered; it must still resolve, to
             // "unknown".
             r.stack_id = StackRegistry::idOf("never registered");
             return r;
         },
         "synchronization_event_batch",
         [](const json::JsonValue& line, const testing::CaptureStore& store) {
             EXPECT_EQ(Dictionary(store, "function_dict").at(RowsOf(line).at(0).at("function_id")), "unknown");
         }},
        {"synchronization without a stack",
         [] { return Rec(TraceType::Synchronization, 400, 9); },
         "synchronization_event_batch",
         [](const json::JsonValue& line, const testing::CaptureStore& store) {
             // Stack id 0 means no stack: function_id stays 0 and no dictionary_update line is
             // written at all.
             EXPECT_EQ(RowsOf(line).at(0).at("function_id"), 0);
             EXPECT_TRUE(store.ofType("dictionary_update").empty());
         }},
        {"memory allocation",
         [] {
             ActivityRecord r = Rec(TraceType::MemoryAlloc, 50, 0);
             r.address = 0xdead0000;
             r.bytes = 1 << 20;
             r.memory_op = 1;
             r.memory_kind = 3;
             return r;
         },
         "memory_alloc_event_batch",
         [](const json::JsonValue& line, const testing::CaptureStore&) {
             const Row row = RowsOf(line).at(0);
             EXPECT_EQ(row.at("address"), 0xdead0000);
             EXPECT_EQ(row.at("memory_kind"), 3);
         }},
        {"graph launch",
         [] {
             ActivityRecord r = Rec(TraceType::GraphLaunch, 60, 40);
             r.graph_id = 4;
             return r;
         },
         "graph_launch_event",
         [](const json::JsonValue& line, const testing::CaptureStore&) {
             // Graph launches are written as a single event line carrying graph_id and duration.
             EXPECT_EQ(line["graph_id"].as_int(), 4);
             EXPECT_EQ(line["duration_ns"].as_int(), 40);
         }},
        {"type 2", [] { return Rec(static_cast<TraceType>(2), 1, 1); }, nullptr, nullptr},
        {"type 7", [] { return Rec(static_cast<TraceType>(7), 1, 1); }, nullptr, nullptr},
        {"type 11", [] { return Rec(static_cast<TraceType>(11), 1, 1); }, nullptr, nullptr},
    };
    // Each case runs a full cycle of its own (session, plain start, one record, shutdown), so
    // every line it yields is captured before the checks run.
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.label);
        installSession();
        startPlain();
        push(c.make());
        Monitor::Shutdown();  // drains the ring and flushes

        // The three raw type values at the end of the table yield no line. The store must then be
        // empty, which holds only if each case starts with nothing captured.
        if (c.line_type == nullptr) {
            EXPECT_TRUE(store_->lines().empty());
            continue;
        }
        auto lines = store_->ofType(c.line_type);
        // Exactly one line of the case's type is expected, and it must carry the installed session
        // id.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["session_id"].get_string(), "sess-1");
        // Only some lines carry batch_id; where present it is at least 1.
        if (lines[0].contains("batch_id")) {
            EXPECT_GE(lines[0]["batch_id"].as_int(), 1);
        }
        c.check(lines[0], *store_);
        testing::ExpectIdsAnnouncedBeforeUse(*store_);
    }
}

TEST_F(MonitorTest, OneFlushWritesItsLinesInOrder) {
    // Pushed in reverse of the flush order; one flush at shutdown writes them all.
    ActivityRecord range = Rec(TraceType::Range, 1, 1);
    CopyFixedText(range.name, "r");
    ActivityRecord sample = Rec(TraceType::ProfileSample, 1, 0);
    CopyFixedText(sample.function_name, "f");
    ActivityRecord kernel = Rec(TraceType::Kernel, 1, 1);
    CopyFixedText(kernel.name, "k");
    // has_details puts a kernel_detail line right after the kernel batch in the expected order.
    kernel.has_details = true;
    for (const ActivityRecord& r : {sample, range, Rec(TraceType::MemoryAlloc, 1, 0),
                                    Rec(TraceType::Synchronization, 1, 1), Rec(TraceType::Memcpy, 1, 1), kernel}) {
        push(r);
    }
    startPlain();
    Monitor::Shutdown();
    std::vector<std::string> types = store_->types();
    // dictionary_update lines are taken out so that only the order of the batch and detail lines
    // is compared.
    types.erase(std::remove(types.begin(), types.end(), "dictionary_update"), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"kernel_event_batch", "kernel_detail", "memcpy_event_batch",
                                               "synchronization_event_batch", "memory_alloc_event_batch",
                                               "scope_event_batch", "profile_sample_batch"}));
    testing::ExpectIdsAnnouncedBeforeUse(*store_);
}

TEST_F(MonitorTest, RecordsWithoutASessionAreTakenAndLost) {
    // With no runtime there is no session. The collector still takes the record off the ring, so
    // pending drops to 0, but it writes nothing for the record.
    set_runtime(nullptr);
    startPlain();
    ActivityRecord r = Rec(TraceType::Kernel, 1, 1);
    CopyFixedText(r.name, "orphan");
    push(r);
    Monitor::Shutdown();
    EXPECT_EQ(g_monitorBuffer.pending(), 0u);

    // A later session with nothing pushed must write nothing, so the orphan record was not kept
    // for it.
    installSession();
    startPlain();
    Monitor::Shutdown();
    EXPECT_TRUE(store_->lines().empty());
}

// Batches are cut at 2048 rows however fast records arrive, whatever their type.
TEST_F(MonitorTest, LargeBatchesFlushEarly) {
    // 5000 rows cut at 2048 give at least three batches: 2048, 2048 and 904.
    constexpr int kRecords = 5000;
    struct Case {
        TraceType type;
        const char* line_type;
        int rows_per_record;
    };
    const Case cases[] = {
        {TraceType::Kernel, "kernel_event_batch", 1},
        {TraceType::Memcpy, "memcpy_event_batch", 1},
        {TraceType::Synchronization, "synchronization_event_batch", 1},
        {TraceType::MemoryAlloc, "memory_alloc_event_batch", 1},
        {TraceType::ProfileSample, "profile_sample_batch", 1},
        {TraceType::Range, "scope_event_batch", 2},  // a begin and an end row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line_type);
        store_->clear();
        // Queued before the collector starts, so it meets them all at once.
        for (int i = 0; i < kRecords / c.rows_per_record; ++i) {
            ActivityRecord r = Rec(c.type, 1000 + i, 1);
            CopyFixedText(r.name, "k");
            r.corr_id = static_cast<uint32_t>(i);
            push(r);
        }
        startPlain();
        Monitor::Shutdown();
        const auto batches = store_->ofType(c.line_type);
        ASSERT_GE(batches.size(), 3u);
        size_t total = 0;
        for (const auto& b : batches) {
            const auto rows = RowsOf(b);
            EXPECT_LE(rows.size(), 2048u);
            total += rows.size();
        }
        EXPECT_EQ(total, static_cast<size_t>(kRecords));
        // For kernels, corr_id read across all batches in write order must run 0, 1, ... 4999 with
        // no gap or swap.
        if (c.type == TraceType::Kernel) {
            int64_t expect_corr = 0;
            for (const auto& b : batches)
                for (const auto& row : RowsOf(b)) EXPECT_EQ(row.at("corr_id"), expect_corr++);  // in push order
        }
    }
}

// Scope rows come from the application's threads, between the collector's
// flushes: their lines stay as short.
TEST_F(MonitorTest, ScopeRowsOfApplicationThreadsFlushEarly) {
    startPlain();
    // Rows go straight through PushScopeRow rather than through the ring as records; the name is
    // interned first, so every row shares its id.
    const uint32_t name = Monitor::InternScopeName("step");
    // 3 × 2048 + 100 = 6244 rows: three full batches and one of 100, hence at least four batches.
    constexpr uint64_t kRows = 3 * 2048 + 100;
    for (uint64_t i = 0; i < kRows; ++i) {
        ScopeBatchRow row;
        row.ts_ns = static_cast<int64_t>(1000 + i);
        // Rows alternate begin (event_type 0) and end (1); i / 2 + 1 gives each pair one instance
        // id: 1, 1, 2, 2, ...
        row.scope_instance_id = i / 2 + 1;
        row.name_id = name;
        row.event_type = static_cast<uint8_t>(i % 2);
        Monitor::PushScopeRow(row);
    }
    Monitor::Shutdown();
    const auto batches = store_->ofType("scope_event_batch");
    ASSERT_GE(batches.size(), 4u);
    size_t total = 0;
    for (const auto& b : batches) {
        // No batch may exceed 2048 rows, and together they must hold all 6244 rows pushed.
        EXPECT_LE(RowsOf(b).size(), 2048u);
        total += RowsOf(b).size();
    }
    EXPECT_EQ(total, kRows);
}

// A disk that takes a millisecond per line: the kernel details of one early
// flush take seconds to write.
class SlowDetailSink : public ILogSink {
public:
    // Only kernel_detail lines are counted and slowed; every other line returns at once, and
    // nothing is stored.
    void write(Channel, std::string_view line) override {
        if (line.find("\"type\":\"kernel_detail\"") == std::string_view::npos) return;
        details.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void close() override {}
    // Atomic because the test thread polls it while the writing side increments it.
    std::atomic<int> details{0};
};

TEST_F(MonitorTest, TheRingKeepsDrainingWhileAFlushWritesSlowly) {
    // The logger takes ownership through the unique_ptr; the raw pointer is kept only to read the
    // counter during the test.
    auto* slow = new SlowDetailSink;
    runtime()->logger->addSink(std::unique_ptr<ILogSink>(slow));
    startPlain();
    for (int i = 0; i < 2048; ++i) {  // the 2048th row starts a flush of 2048 detail lines
        ActivityRecord r = Rec(TraceType::Kernel, 1000 + i, 1);
        CopyFixedText(r.name, "k");
        r.has_details = true;
        r.corr_id = static_cast<uint32_t>(i);
        push(r);
    }
    // Once the first detail is counted the slow flush is under way, and everything after this
    // point happens during it.
    ASSERT_TRUE(testing::WaitFor([&] { return slow->details.load() > 0; }));
    // More records than the ring holds arrive while the flush writes, paced as a
    // program would produce them (ten a millisecond).
    const uint64_t drops_before = Monitor::DroppedRecordCount();
    // Capacity plus 2000 ranges would overflow the ring unless the collector keeps taking records
    // while the flush is still writing.
    constexpr int kRanges = static_cast<int>(MonitorRingBuffer::kCapacity) + 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRanges; ++i) {
        // Sleeping until start plus i/10 ms paces ten push/pop pairs per millisecond; for example,
        // i = 250 waits until 25 ms after start.
        if (i % 10 == 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(i / 10));
        Monitor::PushRange("step");
        Monitor::PopRange();
    }
    EXPECT_LT(slow->details.load(), 2048) << "the flush ended before the test was done; nothing was shown";
    // Not one record may be lost while the flush writes.
    EXPECT_EQ(Monitor::DroppedRecordCount(), drops_before);
    Monitor::Shutdown();
    // Every range gave one begin row and one end row, so there are 2 × kRanges scope rows in all,
    // and the delayed details are still all written.
    EXPECT_EQ(AllRows(*store_, "scope_event_batch").size(), 2u * kRanges);
    EXPECT_EQ(store_->ofType("kernel_detail").size(), 2048u);
    testing::ExpectIdsAnnouncedBeforeUse(*store_);
}

// Kernels with details that arrive while a flush writes the details of those
// before them: every detail line whole, once, in order, with its own texts.
TEST_F(MonitorTest, DetailsRoutedDuringAFlushAreWrittenWholeOnceAndInOrder) {
    auto* slow = new SlowDetailSink;
    runtime()->logger->addSink(std::unique_ptr<ILogSink>(slow));
    startPlain();
    // 2600 kernels: the first 2048 fill a batch and start the slow flush, and the other 552 are
    // routed while it writes.
    constexpr int kKernels = 2600;
    for (int i = 0; i < kKernels; ++i) {
        ActivityRecord r = Rec(TraceType::Kernel, 1000 + i, 1);
        CopyFixedText(r.name, "k");
        r.has_details = true;
        r.corr_id = static_cast<uint32_t>(i);
        // Every third scope (i % 3 == 0) holds quotes, so escaping is checked as well as each line
        // keeping its own text.
        CopyFixedText(r.user_scope, "scope " + std::to_string(i) + (i % 3 ? "" : " \"quoted\""));
        push(r);
        // The 2048th row started a flush: the rest are routed while it writes.
        if (i == 2048) {
            ASSERT_TRUE(testing::WaitFor([&] { return slow->details.load() > 0; }));
        }
    }
    Monitor::Shutdown();
    const auto details = store_->ofType("kernel_detail");
    ASSERT_EQ(details.size(), static_cast<size_t>(kKernels));
    // Details must come out in corr_id order with nothing lost or doubled, each with its own scope
    // and the runtime's session id.
    for (int i = 0; i < kKernels; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(details[i]["corr_id"].as_int(), i);
        EXPECT_EQ(details[i]["user_scope"].get_string(), "scope " + std::to_string(i) + (i % 3 ? "" : " \"quoted\""));
        EXPECT_EQ(details[i]["session_id"].get_string(), runtime()->session_id);
    }
}

TEST_F(MonitorTest, PeriodicFlushWritesWhileRunning) {
    startPlain();
    ActivityRecord r = Rec(TraceType::Memcpy, 1, 1);
    push(r);
    // The memcpy line appears while the collector runs, with no shutdown, so a timed flush wrote
    // it.
    EXPECT_TRUE(testing::WaitFor([&] { return !store_->ofType("memcpy_event_batch").empty(); }));
    // Idle flushes write nothing more.
    const size_t lines = store_->lines().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(store_->lines().size(), lines);
    Monitor::Shutdown();
    // Shutdown must not write the already flushed batch a second time.
    EXPECT_EQ(store_->ofType("memcpy_event_batch").size(), 1u);
}

TEST_F(MonitorTest, ShutdownWritesEverythingStillInTheRing) {
    startPlain();
    // 6000 records are pushed while the collector runs; whatever is still in the ring at shutdown
    // must be written.
    constexpr int kRecords = 6000;
    for (int i = 0; i < kRecords; ++i) {
        ActivityRecord r = Rec(TraceType::Synchronization, i, 1);
        r.corr_id = static_cast<uint32_t>(i);
        push(r);
    }
    Monitor::Shutdown();
    const auto rows = AllRows(*store_, "synchronization_event_batch");
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRecords));
    // Rows come back in push order: the i-th row has corr_id i.
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(rows[i].at("corr_id"), i);
}

TEST_F(MonitorTest, BatchIdsAcrossTwoCycles) {
    // One cycle: a fresh session, four record types, a shutdown, then the batch_id of each type's
    // single line.
    auto one_cycle = [&](const std::string& session) {
        installSession(session);
        startPlain();
        ActivityRecord k = Rec(TraceType::Kernel, 1, 1);
        // A different kernel name per cycle, so each cycle's dictionary holds a new text.
        CopyFixedText(k.name, session == "s1" ? "first" : "second");
        push(k);
        push(Rec(TraceType::Synchronization, 1, 1));
        push(Rec(TraceType::MemoryAlloc, 1, 1));
        push(Rec(TraceType::Range, 1, 1));
        Monitor::Shutdown();
        std::map<std::string, int64_t> ids;
        for (const char* t : {"kernel_event_batch", "synchronization_event_batch", "memory_alloc_event_batch",
                              "scope_event_batch"}) {
            auto lines = store_->ofType(t);
            EXPECT_EQ(lines.size(), 1u) << t;
            if (!lines.empty()) ids[t] = lines[0]["batch_id"].as_int();
        }
        // The lowest kernel_dict id is 1 in each cycle, so kernel name ids restart with every
        // cycle.
        EXPECT_EQ(Dictionary(*store_, "kernel_dict").begin()->first, 1);
        return ids;
    };
    auto first = one_cycle("s1");
    auto second = one_cycle("s2");
    // Kernel batch ids are 1 in both cycles and the second scope batch id is 1, while
    // synchronization and allocation batch ids go on counting, one higher in the second cycle.
    EXPECT_EQ(first["kernel_event_batch"], 1);
    EXPECT_EQ(second["kernel_event_batch"], 1);
    EXPECT_EQ(second["scope_event_batch"], 1);
    EXPECT_EQ(second["synchronization_event_batch"], first["synchronization_event_batch"] + 1);
    EXPECT_EQ(second["memory_alloc_event_batch"], first["memory_alloc_event_batch"] + 1);
}

TEST_F(MonitorTest, DropsAreCountedAndReportedAtShutdown) {
    // No collector: fill the ring, then one more push cannot get a slot.
    set_runtime(nullptr);
    ActivityRecord r = Rec(TraceType::Memcpy, 1, 1);
    // With no runtime nothing drains the ring, so capacity pushes fill every slot.
    for (size_t i = 0; i < MonitorRingBuffer::kCapacity; ++i) push(r);
    const uint64_t before = Monitor::DroppedRecordCount();
    // tryPush on the full ring fails and adds exactly one to the drop count.
    EXPECT_FALSE(g_monitorBuffer.tryPush(r));
    EXPECT_EQ(Monitor::DroppedRecordCount(), before + 1);

    MonitorOptions o;
    o.backend = BackendKind::None;
    o.enable_debug_output = false;  // the loss is told also without debug output
    ::testing::internal::CaptureStderr();
    // Initialize and Shutdown run with stderr captured. The shutdown report must name the one ring
    // drop, and the cycle must leave the ring empty.
    Monitor::Initialize(o);
    Monitor::Shutdown();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[MERVO] records lost in this session: 1 ring buffer full, 0 dropped by CUPTI"),
              std::string::npos)
        << err;
    EXPECT_EQ(Monitor::LastCycleDrops().ring, 1u);
    EXPECT_EQ(g_monitorBuffer.pending(), 0u);
}

// A kernel like the one before it is written from what the line before was
// made of: each field of the line, changed alone and then back, must still
// give the line its own fields make (the plain renderer's, byte for byte),
// the second of two equal kernels as much as the first.
TEST_F(MonitorTest, AKernelLikeTheOneBeforeGetsTheLineOfItsOwnFields) {
    // Two stacks and two interned kernel names give the alternatives that the changes swap in.
    const uint64_t stack_a = StackRegistry::instance().registerStack("main|train");
    const uint64_t stack_b = StackRegistry::instance().registerStack("main|infer");
    const uint32_t name_a = KernelNames().intern("gemm_a");
    const uint32_t name_b = KernelNames().intern("gemm_b");
    ActivityRecord base = Rec(TraceType::Kernel, 1000, 5);
    CopyFixedText(base.name, "k");
    base.has_details = true;
    base.grid_x = 64, base.grid_y = 1, base.grid_z = 1;
    base.block_x = 256, base.block_y = 1, base.block_z = 1;
    base.occupancy = 0.5f, base.block_occupancy = 0.25f;
    base.max_active_blocks = 8;
    // Thirteen letters, so index 12 is the last one; the last-word change alters only that
    // character.
    CopyFixedText(base.limiting_resource, "abcdefghijkl1");
    CopyFixedText(base.user_scope, "train/step");
    base.stack_id = stack_a;
    // Each change alters one thing in a copy of base: a number, a text, the call stack, or the
    // kernel name appended to the scope.
    const std::vector<std::pair<const char*, std::function<void(ActivityRecord&)>>> changes = {
        {"nothing", [](ActivityRecord&) {}},
        {"cache config requested", [](ActivityRecord& r) { r.cache_config_requested = 2; }},
        {"cache config executed", [](ActivityRecord& r) { r.cache_config_executed = 3; }},
        {"limiting resource, first word", [](ActivityRecord& r) { CopyFixedText(r.limiting_resource, "warps"); }},
        {"limiting resource, last word", [](ActivityRecord& r) { r.limiting_resource[12] = '2'; }},
        {"scope, one letter", [](ActivityRecord& r) { CopyFixedText(r.user_scope, "train/stop"); }},
        {"scope, none", [](ActivityRecord& r) { r.user_scope[0] = '\0'; }},
        {"scope, past the kept length", [](ActivityRecord& r) { CopyFixedText(r.user_scope, std::string(40, 's')); }},
        {"call stack", [&](ActivityRecord& r) { r.stack_id = stack_b; }},
        {"scope of a kernel name", [&](ActivityRecord& r) { r.user_scope[0] = '\0', r.scope_name_id = name_a; }},
        {"scope of another kernel name", [&](ActivityRecord& r) { r.user_scope[0] = '\0', r.scope_name_id = name_b; }},
        {"scope prefix and a kernel name", [&](ActivityRecord& r) { r.scope_name_id = name_b; }},
        {"no call stack", [](ActivityRecord& r) { r.stack_id = 0; }},
        {"grid", [](ActivityRecord& r) { r.grid_z = 2; }},
        {"block", [](ActivityRecord& r) { r.block_x = 128; }},
        {"static shared", [](ActivityRecord& r) { r.static_shared = 48; }},
        {"local bytes", [](ActivityRecord& r) { r.local_bytes = 16; }},
        {"const bytes", [](ActivityRecord& r) { r.const_bytes = 4; }},
        {"occupancy", [](ActivityRecord& r) { r.occupancy = 0.75f; }},
        {"occupancy of the other sign", [](ActivityRecord& r) { r.reg_occupancy = -0.0f; }},
        {"smem occupancy", [](ActivityRecord& r) { r.smem_occupancy = 1.0f; }},
        {"warp occupancy", [](ActivityRecord& r) { r.warp_occupancy = 0.125f; }},
        {"block occupancy", [](ActivityRecord& r) { r.block_occupancy = 0.5f; }},
        {"max active blocks", [](ActivityRecord& r) { r.max_active_blocks = 7; }},
        {"local memory total", [](ActivityRecord& r) { r.local_mem_total_bytes = 4096; }},
        {"local memory per thread", [](ActivityRecord& r) { r.local_mem_per_thread_bytes = 32; }},
        {"shared memory executed", [](ActivityRecord& r) { r.shared_mem_executed_bytes = 1024; }},
    };
    std::vector<ActivityRecord> records;
    for (const auto& change : changes) {
        ActivityRecord changed = base;
        change.second(changed);
        // The order is changed, changed, base, base, so the record changes, repeats, changes back
        // and repeats. Each equal neighbour and each single-field difference is tried, and 27
        // changes give 108 records.
        for (const ActivityRecord& r : {changed, changed, base, base}) records.push_back(r);
    }
    startPlain();
    for (size_t i = 0; i < records.size(); ++i) {
        // corr_ids 100 to 207 follow push order, so the i-th detail line belongs to records[i].
        records[i].corr_id = static_cast<uint32_t>(100 + i);
        push(records[i]);
    }
    Monitor::Shutdown();
    std::vector<std::string> details;
    // Detail lines are picked out by raw text rather than parsed, so they can be compared byte for
    // byte.
    for (const auto& line : store_->lines())
        if (line.text.find("\"type\":\"kernel_detail\"") != std::string::npos) details.push_back(line.text);
    ASSERT_EQ(details.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(std::string(changes[i / 4].first) + ", kernel " + std::to_string(i % 4));
        const ActivityRecord& r = records[i];
        // The expected line is rebuilt from this record's own fields through
        // model::appendKernelDetail, independent of any line written before it.
        KernelDetailRow row;
        row.corr_id = r.corr_id;
        row.pid = detail::GetPid();
        row.grid_x = r.grid_x, row.grid_y = r.grid_y, row.grid_z = r.grid_z;
        row.block_x = r.block_x, row.block_y = r.block_y, row.block_z = r.block_z;
        row.static_shared = r.static_shared, row.local_bytes = r.local_bytes, row.const_bytes = r.const_bytes;
        // reg_occupancy may be -0.0f, which equals the base's 0.0f as a float yet has different
        // bits; the expected line still uses this record's own value.
        row.occupancy = r.occupancy, row.reg_occupancy = r.reg_occupancy, row.smem_occupancy = r.smem_occupancy;
        row.warp_occupancy = r.warp_occupancy, row.block_occupancy = r.block_occupancy;
        std::memcpy(row.limiting_resource, r.limiting_resource, sizeof row.limiting_resource);
        row.max_active_blocks = r.max_active_blocks;
        row.local_mem_total_bytes = r.local_mem_total_bytes;
        row.local_mem_per_thread_bytes = r.local_mem_per_thread_bytes;
        row.cache_config_requested = r.cache_config_requested;
        row.cache_config_executed = r.cache_config_executed;
        row.shared_mem_executed_bytes = r.shared_mem_executed_bytes;
        // Stack id 0 gives an empty stack text; any other id gives the registry's text for it.
        const std::string stack = r.stack_id == 0 ? std::string() : StackRegistry::instance().textFor(r.stack_id);
        // The scope text is user_scope followed by the interned kernel name of scope_name_id, if
        // there is one; for example, "train/step" with gemm_b gives "train/stepgemm_b".
        const std::string scope =
            std::string(r.user_scope) + std::string(r.scope_name_id == 0 ? "" : KernelNames().text(r.scope_name_id));
        json::LineBuffer want;
        model::appendKernelDetail(want, row, {runtime()->session_id, runtime()->app_name, scope, stack});
        EXPECT_EQ(details[i], want.view());
    }
}

}  // namespace
}  // namespace mervo
