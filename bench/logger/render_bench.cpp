// Batch line rendering: our models against {fmt} and a classic-locale
// ostringstream building the identical text, in the same run.

#include <benchmark/benchmark.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "model/batch_models.h"

namespace {

using namespace mervo;

// Each rendered line holds this many rows, and the per-row counters divide by it.
constexpr size_t kRows = 2048;
const std::string kSession = "3f2b8c1e-9d4a-4e7b-8a61-0c5d2e9f7a13";

// Seed 1 gives the same rows on every run; timestamps climb by 0 to 49999 ns per row, so offsets
// from the first row are never negative.
std::vector<KernelBatchRow> kernelRows() {
    std::mt19937_64 rng(1);
    std::vector<KernelBatchRow> rows(kRows);
    int64_t ts = 1765792800000000000;
    for (auto& r : rows) {
        ts += static_cast<int64_t>(rng() % 50000);
        r.ts_ns = ts;
        r.kernel_id = static_cast<uint32_t>(rng() % 300);
        r.stream_id = static_cast<uint32_t>(rng() % 16);
        r.duration_ns = static_cast<int64_t>(rng() % 2000000);
        r.corr_id = static_cast<uint32_t>(rng());
        r.dyn_shared = static_cast<int32_t>(rng() % 49152);
        r.num_regs = static_cast<int32_t>(rng() % 255);
        r.has_details = static_cast<uint8_t>(rng() % 2);
        r.external_kind = static_cast<uint8_t>(rng() % 3);
        // external_id stays 0 for kind 0 and takes a fresh draw from rng for kinds 1 and 2.
        r.external_id = r.external_kind ? rng() : 0;
    }
    return rows;
}

// Seed 2, with timestamps 0 to 999 ns apart instead of up to 49999 as for kernel rows.
std::vector<ProfileSampleBatchRow> profileRows() {
    std::mt19937_64 rng(2);
    std::vector<ProfileSampleBatchRow> rows(kRows);
    int64_t ts = 1765792800000000000;
    for (auto& r : rows) {
        ts += static_cast<int64_t>(rng() % 1000);
        r.ts_ns = ts;
        r.corr_id = static_cast<uint32_t>(rng() % 100000);
        r.device_id = 0;
        r.function_id = static_cast<uint32_t>(rng() % 500);
        // Multiples of 16 from 0 to 65535 * 16 = 1048560.
        r.pc_offset = static_cast<uint32_t>(rng() % 65536) * 16;
        r.metric_id = static_cast<uint32_t>(rng() % 8);
        r.metric_value = rng() % 100000;
        r.stall_reason = static_cast<uint32_t>(rng() % 40);
        r.sample_kind = static_cast<uint8_t>(rng() % 2);
        r.scope_name_id = static_cast<uint32_t>(rng() % 20);
        r.source_file_id = static_cast<uint32_t>(rng() % 50);
        r.source_line = static_cast<uint32_t>(rng() % 4000);
    }
    return rows;
}

// Header names in the order each renderer writes the row fields; the two must change together.
constexpr const char* kKernelColumns =
    R"("dt_ns","kernel_id","stream_id","duration_ns","corr_id","dyn_shared","num_regs","has_details","external_kind","external_id")";
constexpr const char* kProfileColumns =
    R"("dt_ns","corr_id","device_id","function_id","pc_offset","metric_id","metric_value","stall_reason","sample_kind","scope_name_id","source_file_id","source_line")";

// Reference with a runtime format string: doubled braces print single braces, and each row's time
// is written as its offset from the first row, so a row at base + 3200 ns prints 3200.
std::string fmtKernel(const std::vector<KernelBatchRow>& rows, uint64_t id) {
    fmt::memory_buffer b;
    // front() needs at least one row; every caller here passes kRows rows.
    const int64_t base = rows.front().ts_ns;
    fmt::format_to(std::back_inserter(b),
                   R"({{"version":1,"type":"kernel_event_batch","session_id":"{}","batch_id":{},"base_time_ns":{},"columns":[{}],"rows":[)",
                   json::escape(kSession), id, base, kKernelColumns);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // The leading argument is "," for every row but the first, so no separator precedes row 0.
        fmt::format_to(std::back_inserter(b), "{}[{},{},{},{},{},{},{},{},{},{}]", i ? "," : "",
                       r.ts_ns - base, r.kernel_id, r.stream_id, r.duration_ns, r.corr_id,
                       r.dyn_shared, r.num_regs, int{r.has_details}, int{r.external_kind},
                       r.external_id);
    }
    // The doubled brace prints one, closing rows and object as "]}".
    fmt::format_to(std::back_inserter(b), "]}}");
    return fmt::to_string(b);
}

// Same layout as fmtKernel with the twelve profile columns; sample_kind is widened with int{} like
// the kernel flags.
std::string fmtProfile(const std::vector<ProfileSampleBatchRow>& rows, uint64_t id) {
    fmt::memory_buffer b;
    const int64_t base = rows.front().ts_ns;
    fmt::format_to(std::back_inserter(b),
                   R"({{"version":1,"type":"profile_sample_batch","session_id":"{}","batch_id":{},"base_time_ns":{},"columns":[{}],"rows":[)",
                   json::escape(kSession), id, base, kProfileColumns);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        fmt::format_to(std::back_inserter(b), "{}[{},{},{},{},{},{},{},{},{},{},{},{}]",
                       i ? "," : "", r.ts_ns - base, r.corr_id, r.device_id, r.function_id,
                       r.pc_offset, r.metric_id, r.metric_value, r.stall_reason,
                       int{r.sample_kind}, r.scope_name_id, r.source_file_id, r.source_line);
    }
    fmt::format_to(std::back_inserter(b), "]}}");
    return fmt::to_string(b);
}

// The same with the row format compiled ahead of time ({fmt}'s fastest path).
std::string fmtKernelCompiled(const std::vector<KernelBatchRow>& rows, uint64_t id) {
    fmt::memory_buffer b;
    const int64_t base = rows.front().ts_ns;
    fmt::format_to(std::back_inserter(b),
                   R"({{"version":1,"type":"kernel_event_batch","session_id":"{}","batch_id":{},"base_time_ns":{},"columns":[{}],"rows":[)",
                   json::escape(kSession), id, base, kKernelColumns);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // The comma goes in directly, so the compiled format carries only the fixed row pattern
        // and no separator argument.
        if (i) b.push_back(',');
        // FMT_COMPILE parses the pattern at compile time, removing the runtime format parse each
        // row pays in fmtKernel.
        fmt::format_to(std::back_inserter(b), FMT_COMPILE("[{},{},{},{},{},{},{},{},{},{}]"),
                       r.ts_ns - base, r.kernel_id, r.stream_id, r.duration_ns, r.corr_id,
                       r.dyn_shared, r.num_regs, int{r.has_details}, int{r.external_kind},
                       r.external_id);
    }
    fmt::format_to(std::back_inserter(b), "]}}");
    return fmt::to_string(b);
}

std::string fmtProfileCompiled(const std::vector<ProfileSampleBatchRow>& rows, uint64_t id) {
    fmt::memory_buffer b;
    const int64_t base = rows.front().ts_ns;
    fmt::format_to(std::back_inserter(b),
                   R"({{"version":1,"type":"profile_sample_batch","session_id":"{}","batch_id":{},"base_time_ns":{},"columns":[{}],"rows":[)",
                   json::escape(kSession), id, base, kProfileColumns);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (i) b.push_back(',');
        fmt::format_to(std::back_inserter(b), FMT_COMPILE("[{},{},{},{},{},{},{},{},{},{},{},{}]"),
                       r.ts_ns - base, r.corr_id, r.device_id, r.function_id, r.pc_offset,
                       r.metric_id, r.metric_value, r.stall_reason, int{r.sample_kind},
                       r.scope_name_id, r.source_file_id, r.source_line);
    }
    fmt::format_to(std::back_inserter(b), "]}}");
    return fmt::to_string(b);
}

std::string streamKernel(const std::vector<KernelBatchRow>& rows, uint64_t id) {
    std::ostringstream os;
    // The classic locale keeps digit grouping out of the numbers whatever the global locale is, so
    // the text can match the model's byte for byte.
    os.imbue(std::locale::classic());
    const int64_t base = rows.front().ts_ns;
    os << R"({"version":1,"type":"kernel_event_batch","session_id":")" << json::escape(kSession)
       << R"(","batch_id":)" << id << R"(,"base_time_ns":)" << base << R"(,"columns":[)"
       << kKernelColumns << R"(],"rows":[)";
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (i) os << ',';
        // int{} makes the uint8_t fields stream as numbers; streamed as they are they would be
        // written as characters.
        os << '[' << r.ts_ns - base << ',' << r.kernel_id << ',' << r.stream_id << ','
           << r.duration_ns << ',' << r.corr_id << ',' << r.dyn_shared << ',' << r.num_regs << ','
           << int{r.has_details} << ',' << int{r.external_kind} << ',' << r.external_id << ']';
    }
    os << "]}";
    return os.str();
}

// Times constructing the model over the rows with batch id 7 and building its line; DoNotOptimize
// on the data keeps the string from being dropped.
template <typename Model, typename Row>
void runModel(benchmark::State& state, const std::vector<Row>& rows) {
    for (auto _ : state) {
        std::string line = Model(rows, kSession, 7).buildJson();
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
    // kIsRate divides total rows by elapsed time and kInvert turns that into time per row: 2048
    // rows per iteration taking 20 µs gives about 9.77 ns.
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(state.iterations() * rows.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <typename Fn, typename Row>
void runRef(benchmark::State& state, const std::vector<Row>& rows, Fn fn, const std::string& expect) {
    // An untimed render must equal the model's line exactly, so every reference timed here
    // produces the same text as the model; a mismatch skips the benchmark.
    if (fn(rows, 7) != expect) {
        state.SkipWithError("reference renders a different line");
        return;
    }
    for (auto _ : state) {
        std::string line = fn(rows, 7);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(state.iterations() * rows.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Built once on first use and shared, so model and references render the same rows and generating
// them is never timed.
const std::vector<KernelBatchRow>& kRowsK() {
    static const auto rows = kernelRows();
    return rows;
}
const std::vector<ProfileSampleBatchRow>& kRowsP() {
    static const auto rows = profileRows();
    return rows;
}

void BM_KernelBatch_Model(benchmark::State& s) { runModel<model::KernelEventBatchModel>(s, kRowsK()); }
void BM_KernelBatch_Fmt(benchmark::State& s) {
    // The expected line uses the same session and batch id 7 that runRef passes to the reference.
    runRef(s, kRowsK(), fmtKernel, model::KernelEventBatchModel(kRowsK(), kSession, 7).buildJson());
}
void BM_KernelBatch_FmtCompiled(benchmark::State& s) {
    runRef(s, kRowsK(), fmtKernelCompiled, model::KernelEventBatchModel(kRowsK(), kSession, 7).buildJson());
}
void BM_ProfileBatch_FmtCompiled(benchmark::State& s) {
    runRef(s, kRowsP(), fmtProfileCompiled, model::ProfileSampleBatchModel(kRowsP(), kSession, 7).buildJson());
}
void BM_KernelBatch_Ostream(benchmark::State& s) {
    runRef(s, kRowsK(), streamKernel, model::KernelEventBatchModel(kRowsK(), kSession, 7).buildJson());
}
void BM_ProfileBatch_Model(benchmark::State& s) { runModel<model::ProfileSampleBatchModel>(s, kRowsP()); }
void BM_ProfileBatch_Fmt(benchmark::State& s) {
    runRef(s, kRowsP(), fmtProfile, model::ProfileSampleBatchModel(kRowsP(), kSession, 7).buildJson());
}

// Kernel batches are timed against four renderers and profile batches against three; only kernel
// batches have an ostream reference.
BENCHMARK(BM_KernelBatch_Model);
BENCHMARK(BM_KernelBatch_Fmt);
BENCHMARK(BM_KernelBatch_FmtCompiled);
BENCHMARK(BM_KernelBatch_Ostream);
BENCHMARK(BM_ProfileBatch_Model);
BENCHMARK(BM_ProfileBatch_Fmt);
BENCHMARK(BM_ProfileBatch_FmtCompiled);

}  // namespace

BENCHMARK_MAIN();
