// Records per second from the ring to file lines: a producer pushes kernel records
// through the running collector into real channel files. Baseline: the same rows
// rendered and written by the same logger directly, without ring or collector.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/logger/logger.h"
#include "core/monitor.h"
#include "core/ring/ring_buffer.h"
#include "core/runtime.h"
#include "model/batch_models.h"

namespace {

namespace fs = std::filesystem;
// Every iteration of both benchmarks handles this many records, so items processed is iterations
// times 100000.
constexpr int kRecords = 100000;

// The process id keeps concurrent runs apart, and both benchmarks remove this directory at the end
// of every iteration.
fs::path BenchDir() {
    return fs::temp_directory_path() / ("mervo_collector_bench_" + std::to_string(::getpid()));
}

// The directory is recreated on each call because the previous iteration removed it; both
// benchmarks open the logger the same way, so the logger setup is the same on both sides.
std::shared_ptr<mervo::Logger> OpenLogger(const fs::path& dir) {
    fs::create_directories(dir);
    auto logger = std::make_shared<mervo::Logger>();
    mervo::Logger::Options o;
    o.base_path = (dir / "bench.log").string();
    o.max_file_bytes = 0;
    o.compress = false;
    logger->open(o);
    return logger;
}

// Odd i gets gemm_kernel and even i softmax_kernel, and start times step by 1000 ns: i = 3 starts
// at the base plus 3000.
mervo::ActivityRecord KernelRecord(int i) {
    mervo::ActivityRecord rec{};
    rec.type = static_cast<uint8_t>(mervo::TraceType::Kernel);
    mervo::CopyFixedText(rec.name, i % 2 ? "gemm_kernel" : "softmax_kernel");
    rec.start_ns = 1700000000000000000 + i * 1000;
    rec.duration_ns = 900;
    rec.corr_id = static_cast<uint32_t>(i);
    rec.stream_id = 7;
    return rec;
}

void BM_CollectorRingToFile(benchmark::State& state) {
    const fs::path dir = BenchDir();
    uint64_t refused = 0;
    for (auto _ : state) {
        // A fresh runtime and monitor per iteration puts their setup and Shutdown inside the
        // measured time.
        auto rt = std::make_unique<mervo::Runtime>();
        rt->session_id = "bench";
        rt->logger = OpenLogger(dir);
        mervo::set_runtime(std::move(rt));
        mervo::MonitorOptions o;
        o.backend = mervo::BackendKind::None;
        mervo::Monitor::Initialize(o);
        // A refused push spins until it succeeds, and the refusals add up across all iterations
        // into one counter.
        for (int i = 0; i < kRecords; ++i) {
            const mervo::ActivityRecord rec = KernelRecord(i);
            while (!mervo::g_monitorBuffer.tryPush(rec)) ++refused;
        }
        mervo::Monitor::Shutdown();  // everything drained and written
        // The logger is closed only after Shutdown, and the runtime cleared before the files are
        // removed.
        mervo::runtime()->logger->close();
        mervo::set_runtime(nullptr);
        fs::remove_all(dir);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["refused_pushes"] = static_cast<double>(refused);
}
BENCHMARK(BM_CollectorRingToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectBatchWriteBaseline(benchmark::State& state) {
    const fs::path dir = BenchDir();
    for (auto _ : state) {
        auto logger = OpenLogger(dir);
        std::vector<mervo::KernelBatchRow> rows;
        uint64_t batch = 0;
        for (int i = 0; i < kRecords; ++i) {
            const mervo::ActivityRecord rec = KernelRecord(i);
            mervo::KernelBatchRow row;
            row.ts_ns = rec.start_ns;
            // Odd i gets 2 and even i gets 1, one id for each of KernelRecord's two names.
            row.kernel_id = 1 + (i % 2);
            row.stream_id = static_cast<uint32_t>(rec.stream_id);
            row.duration_ns = rec.duration_ns;
            row.corr_id = rec.corr_id;
            rows.push_back(row);
            // 100000 rows make 48 full batches of 2048 and a last batch of 1696, written after the
            // loop.
            if (rows.size() == 2048) {
                logger->write(mervo::model::KernelEventBatchModel(rows, "bench", ++batch));
                rows.clear();
            }
        }
        if (!rows.empty()) logger->write(mervo::model::KernelEventBatchModel(rows, "bench", ++batch));
        logger->close();
        fs::remove_all(dir);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DirectBatchWriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
