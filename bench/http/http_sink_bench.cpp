// Upload throughput to a loopback backend, next to a bare client posting the
// same bodies, and the offered rate at which the queue starts to drop lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/logger/upload/http_sink.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every POST with 200 and keeps connections open.
class Backend {
public:
    Backend() {
        server_.set_keep_alive_max_count(1u << 30);
        server_.set_tcp_nodelay(true);
        server_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            res.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Backend() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

Backend& backend() {
    static Backend b;
    return b;
}

const std::string& sampleLine() {
    static const std::string line =
        R"({"version":1,"type":"kernel_event_batch","session_id":"0b5e3f0e-4b7a-4c43-9a51-1f2d3c4b5a69",)"
        R"("batch_id":17,"columns":["ts","dur","name_id","grid","block","smem","stream","corr"],"rows":[)"
        R"([1765800000000000000,1250,3,[128,1,1],[256,1,1],0,7,4411],)"
        R"([1765800000000002000,1310,3,[128,1,1],[256,1,1],0,7,4412]]})";
    return line;
}

mervo::HttpLogSink::Options sinkOptions(uint64_t capacity) {
    mervo::HttpLogSink::Options o;
    o.base_url = backend().url();
    o.api_path = "/api/v1";
    o.api_key = "bench-key";
    o.queue_capacity = capacity;
    o.drain_timeout_ms = 60000;
    return o;
}

// Baseline: one keep-alive client posting a body of the envelope's size in a loop.
void BM_BareClientPost(benchmark::State& state) {
    httplib::Client cli(backend().url());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    const std::string body = "{\"data\":\"" + sampleLine() + "\",\"agentSendingTime\":1,\"hostname\":\"h\",\"ipAddr\":\"\"}";
    const httplib::Headers headers = {{"Authorization", "Bearer bench-key"}};
    for (auto _ : state) {
        auto res = cli.Post("/api/v1/events/kernel_event_batch", headers, body, "application/json");
        if (!res || res->status != 200) state.SkipWithError("post failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareClientPost)->UseRealTime()->MinTime(1.0);

// Lines/s through the sink: write a burst, wait until every line is uploaded.
void BM_SinkUpload(benchmark::State& state) {
    const int burst = static_cast<int>(state.range(0));
    uint64_t uploaded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mervo::HttpLogSink sink(sinkOptions(static_cast<uint64_t>(burst)));
        state.ResumeTiming();
        for (int i = 0; i < burst; ++i) sink.write(mervo::Channel::Device, sampleLine());
        while (sink.stats().uploaded + sink.stats().failed < static_cast<uint64_t>(burst)) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        state.PauseTiming();
        uploaded += sink.stats().uploaded;
        sink.close();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(uploaded));
}
BENCHMARK(BM_SinkUpload)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// What write costs the caller, next to copying the line into a string.
void BM_CopyLineBaseline(benchmark::State& state) {
    for (auto _ : state) {
        std::string copy(sampleLine());
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyLineBaseline);

void BM_SinkWriteCall(benchmark::State& state) {
    mervo::HttpLogSink sink(sinkOptions(4096));
    for (auto _ : state) sink.write(mervo::Channel::Device, sampleLine());
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = static_cast<double>(sink.stats().dropped);
}
BENCHMARK(BM_SinkWriteCall);

// Offered rate (lines/s, paced over one second) into the default queue of 4096:
// reports how many lines were dropped.
void BM_OfferedRate(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const auto period = std::chrono::duration<double>(1.0 / rate);
    uint64_t dropped = 0, offered = 0, uploaded = 0;
    for (auto _ : state) {
        mervo::HttpLogSink sink(sinkOptions(4096));
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(1);
        uint64_t n = 0;
        for (auto now = start; now < end; now = Clock::now()) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(n));
            if (now < due) continue;  // paced: spin until the next line is due
            sink.write(mervo::Channel::Device, sampleLine());
            ++n;
        }
        sink.close();
        const auto s = sink.stats();
        dropped += s.dropped;
        offered += n;
        uploaded += s.uploaded;
    }
    state.counters["offered"] = static_cast<double>(offered);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["uploaded"] = static_cast<double>(uploaded);
    state.counters["drop_pct"] = offered ? 100.0 * static_cast<double>(dropped) / static_cast<double>(offered) : 0.0;
}
BENCHMARK(BM_OfferedRate)
    ->Arg(10000)->Arg(20000)->Arg(30000)->Arg(35000)->Arg(40000)->Arg(60000)->Arg(100000)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
