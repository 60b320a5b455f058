// Push+pop throughput of full ActivityRecords through the monitor's ring, next to
// moodycamel::ConcurrentQueue, a mutex-guarded deque, and a plain copy loop (the
// limit: one copy in, one move out, no synchronisation). BM_Produce compares the
// producers' two ways in: building a record and copying it into a slot, or
// filling the claimed slot in place (and consuming it where it lies).

#include <benchmark/benchmark.h>
#include <concurrentqueue.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ring/ring_buffer.h"

namespace {

using mervo::ActivityRecord;

constexpr int kPerProducer = 1 << 14;

void FillSample(ActivityRecord& rec) {
    rec.type = static_cast<uint8_t>(mervo::TraceType::Kernel);
    mervo::CopyFixedText(rec.name, "void gemm_kernel<float, 128, 128>(float const*, float const*, float*)");
    mervo::CopyFixedText(rec.user_scope, "train/epoch/step");
    rec.start_ns = 1700000000000000000;
    rec.duration_ns = 12345;
    rec.has_details = true;
    rec.grid_x = 128;
    rec.block_x = 256;
}

ActivityRecord SampleRecord() {
    ActivityRecord rec{};
    FillSample(rec);
    return rec;
}

struct Ring {
    std::unique_ptr<mervo::MonitorRingBuffer> q = std::make_unique<mervo::MonitorRingBuffer>();
    bool push(const ActivityRecord& r) { return q->tryPush(r); }
    bool pop(ActivityRecord& r) { return q->tryPop(r); }
};

struct Moody {
    moodycamel::ConcurrentQueue<ActivityRecord> q{8192};
    bool push(const ActivityRecord& r) { return q.enqueue(r); }
    bool pop(ActivityRecord& r) { return q.try_dequeue(r); }
};

struct MutexDeque {
    std::mutex m;
    std::deque<ActivityRecord> q;
    bool push(const ActivityRecord& r) {
        std::lock_guard<std::mutex> lock(m);
        if (q.size() >= 8192) return false;
        q.push_back(r);
        return true;
    }
    bool pop(ActivityRecord& r) {
        std::lock_guard<std::mutex> lock(m);
        if (q.empty()) return false;
        r = std::move(q.front());
        q.pop_front();
        return true;
    }
};

// Each iteration: `producers` threads push kPerProducer records each while this
// thread pops them all. A refused push is retried (and counted).
template <typename Q>
void BM_PushPop(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    Q queue;
    const ActivityRecord sample = SampleRecord();
    std::atomic<uint64_t> refused{0};
    for (auto _ : state) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                while (!go.load(std::memory_order_acquire)) {
                }
                for (int i = 0; i < kPerProducer; ++i) {
                    while (!queue.push(sample)) refused.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        go.store(true, std::memory_order_release);
        ActivityRecord out{};
        for (int64_t got = 0; got < int64_t{producers} * kPerProducer;) {
            if (queue.pop(out)) {
                ++got;
                benchmark::DoNotOptimize(out.duration_ns);
            }
        }
        for (auto& t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
    state.counters["refused_pushes"] = static_cast<double>(refused.load());
}

// The limit: copy each record into a slot and move it out again, one thread.
void BM_CopyLoopLimit(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    auto slots = std::make_unique<ActivityRecord[]>(8192);
    const ActivityRecord sample = SampleRecord();
    ActivityRecord out{};
    for (auto _ : state) {
        for (int64_t i = 0; i < int64_t{producers} * kPerProducer; ++i) {
            slots[i & 8191] = sample;
            out = std::move(slots[i & 8191]);
            benchmark::DoNotOptimize(out.duration_ns);
        }
    }
    state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}

BENCHMARK(BM_CopyLoopLimit)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK_TEMPLATE(BM_PushPop, Ring)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PushPop, Moody)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PushPop, MutexDeque)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// What a producer does per record: build it and copy it in (then move it out), or
// fill the claimed slot in place (and route it from the slot). One producer
// thread, the consumer on this thread.
template <bool kInPlace>
void BM_Produce(benchmark::State& state) {
    auto ring = std::make_unique<mervo::MonitorRingBuffer>();
    constexpr int kBatch = 4096;  // half the ring: the producer never waits for space
    ActivityRecord out{};
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if constexpr (kInPlace) {
                (void)ring->tryPushWith([&](ActivityRecord& rec) {
                    FillSample(rec);
                    rec.corr_id = static_cast<uint32_t>(i);
                });
            } else {
                ActivityRecord rec{};
                FillSample(rec);
                rec.corr_id = static_cast<uint32_t>(i);
                (void)ring->tryPush(rec);
            }
        }
        for (int i = 0; i < kBatch; ++i) {
            if constexpr (kInPlace) {
                ring->tryConsume([&](const ActivityRecord& rec) { sum += rec.corr_id; });
            } else if (ring->tryPop(out)) {
                sum += out.corr_id;
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK_TEMPLATE(BM_Produce, false)->Name("BM_Produce/build_and_copy");
BENCHMARK_TEMPLATE(BM_Produce, true)->Name("BM_Produce/fill_in_place");

// A push into a full ring: the bounded wait (100 reads, 1000 yields), then the drop.
void BM_PushIntoFullRing(benchmark::State& state) {
    auto ring = std::make_unique<mervo::RingBuffer<ActivityRecord, 64>>();
    const ActivityRecord sample = SampleRecord();
    while (ring->tryPush(sample)) {
    }
    for (auto _ : state) benchmark::DoNotOptimize(ring->tryPush(sample));
    state.counters["dropped"] = static_cast<double>(ring->dropped());
}
BENCHMARK(BM_PushIntoFullRing)->Unit(benchmark::kMicrosecond);

// Baseline for the full case: a bounded mutex+deque refuses at once.
void BM_PushIntoFullMutexDeque(benchmark::State& state) {
    MutexDeque q;
    const ActivityRecord sample = SampleRecord();
    while (q.push(sample)) {
    }
    for (auto _ : state) benchmark::DoNotOptimize(q.push(sample));
}
BENCHMARK(BM_PushIntoFullMutexDeque)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
