// Writing lines through Logger::write to the channel files, against a plain
// write loop of the same bytes; and how long writers wait while a full
// 64 MiB file is rotated and compressed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/files/file_sink.h"
#include "core/logger/logger.h"
#include "model/batch_models.h"

namespace {

using namespace mervo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "mervo-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

class FixedLine : public IJsonSerializable {
public:
    FixedLine(const std::string& text, Channel channel) : text_(&text), channel_(channel) {}
    std::string buildJson() const override { return *text_; }
    Channel channel() const override { return channel_; }

private:
    const std::string* text_;
    Channel channel_;
};

std::string jsonLineOf(size_t bytes) {
    std::string line = R"({"version":1,"type":"bench","pad":")";
    line.append(bytes > line.size() + 2 ? bytes - line.size() - 2 : 0, 'x');
    line += "\"}";
    return line;
}

constexpr uint64_t kFileLimit = 64ull << 20;

void setRates(benchmark::State& state, size_t bytes_per_line) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes_per_line + 1));
}

// Logger::write to the file sink, rotating every 64 MiB without compression
// (compression cost is measured separately below).
void BM_LoggerWrite(benchmark::State& state) {
    ScratchDir dir;
    const std::string line = jsonLineOf(static_cast<size_t>(state.range(0)));
    Logger logger;
    Logger::Options o;
    o.base_path = dir.file("run.log");
    o.max_file_bytes = kFileLimit;
    o.max_rotated_files = 1;
    o.compress = false;
    logger.open(o);
    FixedLine serializable(line, Channel::Device);
    for (auto _ : state) logger.write(serializable);
    logger.close();
    setRates(state, line.size());
}

// Baseline: the same bytes (line + newline) with one write(2) per line into a
// file that is restarted every 64 MiB.
void BM_PlainWriteLoop(benchmark::State& state) {
    ScratchDir dir;
    const std::string line = jsonLineOf(static_cast<size_t>(state.range(0))) + "\n";
    const std::string path = dir.file("plain.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    uint64_t written = 0;
    for (auto _ : state) {
        if (written + line.size() > kFileLimit) {
            ::ftruncate(fd, 0);
            written = 0;
        }
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        written += line.size();
    }
    ::close(fd);
    setRates(state, line.size() - 1);
}

BENCHMARK(BM_LoggerWrite)->Arg(200)->Arg(100 * 1024);
BENCHMARK(BM_PlainWriteLoop)->Arg(200)->Arg(100 * 1024);

// 64 MiB of realistic batch lines (kernel batches compress like real logs).
const std::string& fullFileContent() {
    static const std::string content = [] {
        std::mt19937_64 rng(3);
        std::string out;
        out.reserve(kFileLimit);
        uint64_t batch = 0;
        while (true) {
            std::vector<KernelBatchRow> rows(2048);
            int64_t ts = 1765792800000000000 + static_cast<int64_t>(batch) * 1000000000;
            for (auto& r : rows) {
                ts += static_cast<int64_t>(rng() % 50000);
                r.ts_ns = ts;
                r.kernel_id = static_cast<uint32_t>(rng() % 300);
                r.stream_id = static_cast<uint32_t>(rng() % 16);
                r.duration_ns = static_cast<int64_t>(rng() % 2000000);
                r.corr_id = static_cast<uint32_t>(rng());
                r.num_regs = static_cast<int32_t>(rng() % 255);
            }
            std::string line = model::KernelEventBatchModel(rows, "session", ++batch).buildJson();
            // Leave room for one 200-byte line below the limit.
            if (out.size() + line.size() + 1 > kFileLimit - 256) break;
            out += line;
            out += '\n';
        }
        // Top up to 100 bytes below the limit, so the next 200-byte line rotates.
        const size_t pad = kFileLimit - 100 - out.size();
        out += jsonLineOf(pad - 1);
        out += '\n';
        return out;
    }();
    return content;
}

// One write that pushes a full 64 MiB device file over the limit: it rotates
// and gzips the file while holding the logger. A second thread keeps writing to
// the scope channel; its longest single wait is reported too.
void rotationRun(benchmark::State& state, bool compress, size_t prefill) {
    const std::string& content = fullFileContent();
    const std::string line = jsonLineOf(200);
    double worst_other_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ScratchDir dir;
        {
            std::ofstream f(dir.file("run.device.log"), std::ios::binary);
            f.write(content.data(), static_cast<std::streamsize>(std::min(prefill, content.size())));
        }
        Logger logger;
        Logger::Options o;
        o.base_path = dir.file("run.log");
        o.compress = compress;  // 64 MiB limit, 100 rotated files: the defaults
        logger.open(o);
        std::atomic<bool> stop{false};
        std::atomic<bool> started{false};
        double other_max = 0;
        std::thread other([&] {
            FixedLine scope_line(line, Channel::Scope);
            while (!stop.load()) {
                const auto t0 = Clock::now();
                logger.write(scope_line);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                other_max = std::max(other_max, ms);
                started.store(true);
            }
        });
        while (!started.load()) std::this_thread::yield();
        state.ResumeTiming();

        const auto t0 = Clock::now();
        logger.write(FixedLine(line, Channel::Device));
        const auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

        state.PauseTiming();
        stop.store(true);
        other.join();
        worst_other_ms = std::max(worst_other_ms, other_max);
        logger.close();
        state.ResumeTiming();
    }
    state.counters["other_writer_max_wait_ms"] = worst_other_ms;
}

void BM_RotateAndCompress64MiB(benchmark::State& s) { rotationRun(s, true, kFileLimit); }
void BM_RotatePlain64MiB(benchmark::State& s) { rotationRun(s, false, kFileLimit); }
// Baseline: the same write into the same full file, below the limit.
void BM_NoRotationWrite(benchmark::State& s) { rotationRun(s, true, kFileLimit / 2); }

// Reference: rotating with the compression inline, as a writer would wait for
// it if gzip ran on the writer's path.
void BM_InlineRotateAndGzip64MiB(benchmark::State& state) {
    const std::string& content = fullFileContent();
    for (auto _ : state) {
        state.PauseTiming();
        ScratchDir dir;
        {
            std::ofstream f(dir.file("run.device.log"), std::ios::binary);
            f.write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        GzipFileCompressor gz;
        LogFileRotator rotator({dir.file("run.log"), "device", 100, true}, &gz);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        rotator.rotate();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.counters["MB_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * content.size()) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_InlineRotateAndGzip64MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotateAndCompress64MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotatePlain64MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoRotationWrite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
