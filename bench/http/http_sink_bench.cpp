// Upload throughput to a loopback backend, next to a bare client posting the
// same bodies, the offered rate at which the queue starts to drop lines, and
// what reaches a backend at a distance (through a delaying proxy), each with
// one request at a time (as before pipelining) beside many in flight.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/logger/upload/http_sink.h"
#include "http/delay_proxy.h"
#include "http/loopback_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every POST with 200 and keeps connections open; answers pipelined
// requests in order (cpp-httplib's server drops them).
mervo::testing::ScriptedServer& backend() {
    static mervo::testing::ScriptedServer* b = [] {
        auto* server = new mervo::testing::ScriptedServer();
        server->countOnly();
        return server;
    }();
    return *b;
}

const std::string& sampleLine() {
    static const std::string line =
        R"({"version":1,"type":"kernel_event_batch","session_id":"0b5e3f0e-4b7a-4c43-9a51-1f2d3c4b5a69",)"
        R"("batch_id":17,"columns":["ts","dur","name_id","grid","block","smem","stream","corr"],"rows":[)"
        R"([1765800000000000000,1250,3,[128,1,1],[256,1,1],0,7,4411],)"
        R"([1765800000000002000,1310,3,[128,1,1],[256,1,1],0,7,4412]]})";
    return line;
}

mervo::HttpLogSink::Options sinkOptions(uint64_t capacity, size_t in_flight = 256) {
    mervo::HttpLogSink::Options o;
    o.max_in_flight = in_flight;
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
// Second argument: requests in flight (1: one at a time, as before pipelining).
void BM_SinkUpload(benchmark::State& state) {
    const int burst = static_cast<int>(state.range(0));
    uint64_t uploaded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mervo::HttpLogSink sink(sinkOptions(static_cast<uint64_t>(burst), static_cast<size_t>(state.range(1))));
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
BENCHMARK(BM_SinkUpload)->Args({2000, 1})->Args({2000, 256})->UseRealTime()->Unit(benchmark::kMillisecond);

// A backend at a distance: a proxy on 127.0.0.1 holds every byte `delay` ms in
// each direction. The load of a small training loop: 4 threads writing 500
// lines a second each for 5 s, into the queue and with the bounds init gives
// the sink (4096 lines, 5 s for the end of the session). Reports how many of
// the lines written reached the backend. Arguments: the delay each way in ms
// (0: no proxy), the requests in flight (1: one at a time, as before).
void BM_DistantBackend(benchmark::State& state) {
    const int delay_ms = static_cast<int>(state.range(0));
    constexpr int kThreads = 4, kPerSecond = 500, kSeconds = 5;
    uint64_t written = 0, reached = 0, dropped = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::unique_ptr<mervo::testing::DelayProxy> proxy;
        if (delay_ms > 0)
            proxy = std::make_unique<mervo::testing::DelayProxy>(backend().port(), std::chrono::milliseconds(delay_ms));
        mervo::HttpLogSink::Options o = sinkOptions(4096, static_cast<size_t>(state.range(1)));
        if (proxy) o.base_url = proxy->url();
        o.drain_timeout_ms = 5000;
        const size_t before = backend().count();
        const auto start = Clock::now();
        {
            mervo::HttpLogSink sink(o);
            std::vector<std::thread> writers;
            std::mutex logger;  // writers call the sink one at a time, as the Logger does
            for (int t = 0; t < kThreads; ++t) {
                writers.emplace_back([&] {
                    for (int i = 0; i < kPerSecond * kSeconds; ++i) {
                        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kPerSecond));
                        std::lock_guard<std::mutex> lock(logger);
                        sink.write(mervo::Channel::Device, sampleLine());
                    }
                });
            }
            for (auto& w : writers) w.join();
            sink.settle();
            sink.close();
            written += sink.stats().enqueued;
            dropped += sink.stats().dropped;
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        reached += backend().count() - before;
    }
    state.counters["written"] = static_cast<double>(written);
    state.counters["reached"] = static_cast<double>(reached);
    state.counters["reached_pct"] = written ? 100.0 * static_cast<double>(reached) / static_cast<double>(written) : 0;
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["lines_per_s"] = seconds > 0 ? static_cast<double>(reached) / seconds : 0;
}
BENCHMARK(BM_DistantBackend)
    ->Args({0, 1})->Args({0, 256})->Args({2, 1})->Args({2, 256})->Args({20, 1})->Args({20, 256})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
