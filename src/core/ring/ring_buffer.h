#pragma once
// Bounded multi-producer, single-consumer ring of fixed slots.
//
// Each slot carries a sequence number (as in Vyukov's bounded queue): a producer
// claims an index only when the slot for it is free, so a push into a full ring
// fails before it takes an index. A failed push therefore never leaves a hole the
// consumer would wait at, and records come out strictly in index order.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/ring/activity_record.h"
#include "core/util/prefetch.h"

namespace mervo {

template <typename T, size_t N>
class RingBuffer {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "slot count must be a power of two");

public:
    static constexpr size_t kCapacity = N;
    // How long a producer waits for a slot the consumer is still emptying.
    static constexpr int kSpinReads = 100;
    static constexpr int kYields = 1000;

    // Hands a pushed value to the consumer directly, for pushes made on the consumer's
    // own thread (it would otherwise wait for itself when the ring is full).
    using BypassFn = bool (*)(const T&);

    constexpr RingBuffer() = default;
    ~RingBuffer() {
        for (Slot& slot : slots_) {
            if (slot.live) slot.value().~T();
        }
    }
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Any thread. True when stored; false when the ring stayed full through the
    // bounded wait (or the copy failed): the value is dropped and counted.
    bool tryPush(const T& value) {
        if (BypassFn fn = bypassForThisThread()) return fn(value);
        return claimAndPublish([&](T& slot) { slot = value; });
    }

    // Any thread. Like tryPush, but a ring that stays full through the bounded
    // wait is waited on again, sleeping between tries, until `deadline`: for a
    // producer with many records at once and no one it holds up, so that it
    // goes at the consumer's pace instead of dropping. Dropped and counted
    // only when the deadline passes.
    bool pushUntil(const T& value, std::chrono::steady_clock::time_point deadline) {
        if (BypassFn fn = bypassForThisThread()) return fn(value);
        return claimAndPublish([&](T& slot) { slot = value; }, deadline);
    }

    // Any thread. Like tryPush, but the record is written in the claimed slot itself:
    // `fill` gets a value-initialised T (or one its clearForReuse made read as one)
    // and sets what it knows, so no whole record is copied. An exception from `fill` drops the record and counts it.
    // Inline: the producers' per-record paths fill their records in the slot.
    template <typename Fill>
    __attribute__((always_inline)) bool tryPushWith(Fill&& fill) {
        if (BypassFn fn = bypassForThisThread()) {
            T local{};
            try {
                fill(local);
            } catch (...) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            return fn(local);
        }
        return claimAndPublish([&](T& slot) {
            resetValue(slot);
            fill(slot);
        });
    }

    // The single consumer only. Moves the record at the read index out; false when
    // that slot is not ready (the read index does not move).
    bool tryPop(T& out) {
        return tryConsume([&](T& value) { out = std::move(value); });
    }

    // The single consumer only. Hands the record at the read index to `use` where it
    // lies, then frees the slot (also when `use` throws); false when not ready.
    template <typename Use>
    bool tryConsume(Use&& use) {
        for (;;) {
            const uint64_t pos = read_.load(std::memory_order_relaxed);
            Slot& slot = slots_[pos & kMask];
            if (slot.seq.load(std::memory_order_acquire) != lapBase(pos) + 1) return false;
            if (!slot.filled) {
                // A producer whose copy failed left an empty slot: step over it.
                release(slot, pos);
                continue;
            }
            struct Release {
                RingBuffer& ring;
                Slot& slot;
                uint64_t pos;
                ~Release() { ring.release(slot, pos); }
            } done{*this, slot, pos};
            use(slot.value());
            return true;
        }
    }

    // Any thread but the consumer's (which returns at once). Waits, sleeping,
    // until at least `room` slots are free, for a producer that can hold its
    // records back instead of dropping them. Gives up, false, once the consumer
    // took nothing for `stall`, or at `deadline`; a later call that finds it
    // still stuck where an earlier one gave up returns false at once, so a gone
    // consumer costs one stall in all, not one per call.
    bool awaitRoom(uint64_t room, std::chrono::steady_clock::duration stall,
                   std::chrono::steady_clock::time_point deadline) {
        if (room > N) room = N;
        if (pending() + room <= N) return true;
        if (bypassForThisThread() != nullptr) return false;
        uint64_t lastRead = readIndex();
        if (lastRead + 1 == stalledAt_.load(std::memory_order_relaxed)) return false;
        auto lastMove = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (pending() + room <= N) return true;
            const auto now = std::chrono::steady_clock::now();
            const uint64_t read = readIndex();
            if (read != lastRead) {
                lastRead = read;
                lastMove = now;
            } else if (now - lastMove >= stall) {
                stalledAt_.store(read + 1, std::memory_order_relaxed);  // + 1: 0 means never
                return false;
            }
            if (now >= deadline) return false;
        }
    }

    // Records claimed but not yet taken (those still being written included).
    uint64_t pending() const {
        // Read first: it never passes the write index, which can only grow after.
        const uint64_t read = read_.load(std::memory_order_acquire);
        return write_.load(std::memory_order_acquire) - read;
    }
    uint64_t writeIndex() const { return write_.load(std::memory_order_acquire); }
    uint64_t readIndex() const { return read_.load(std::memory_order_acquire); }
    // Pushes dropped since construction (full ring or failed copy).
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // In a forked child, whose only thread is the forking one: every record
    // claimed so far goes, without being read or destroyed (a thread the child
    // does not have may have been writing or taking it at the fork). Touches
    // only the slots between the indices.
    void forgetAllAfterFork() {
        const uint64_t write = write_.load(std::memory_order_relaxed);
        for (uint64_t pos = read_.load(std::memory_order_relaxed); pos < write; ++pos) {
            Slot& slot = slots_[pos & kMask];
            slot.live = false;  // the value is left behind; the next producer makes a new one
            slot.filled = false;
            slot.seq.store(lapBase(pos) + N, std::memory_order_relaxed);
        }
        read_.store(write, std::memory_order_release);
        stalledAt_.store(0, std::memory_order_relaxed);
        droppedAtRead_.store(0, std::memory_order_relaxed);
        clearConsumerBypass();
    }

    // Consumer side: pushes made on `thread` go to `fn` instead of the ring.
    void setConsumerBypass(pthread_t thread, BypassFn fn) {
        bypass_fn_.store(fn, std::memory_order_release);
        bypass_thread_.store(thread, std::memory_order_release);
    }
    void clearConsumerBypass() {
        bypass_thread_.store(pthread_t{}, std::memory_order_release);
        bypass_fn_.store(nullptr, std::memory_order_release);
    }

    // For tests: the value held in the slot of `index` (whatever state it is in).
    // Only for a slot that has been written at least once.
    const T& slotValueForTesting(uint64_t index) const { return slots_[index & kMask].value(); }

private:
    static constexpr uint64_t kMask = N - 1;

    // A slot's sequence is stored relative to its position, so an all-zero slot is
    // free for the first lap: lap base when free, base + 1 when ready.
    static constexpr uint64_t lapBase(uint64_t pos) { return pos & ~kMask; }

    // All-zero bytes are a valid empty slot, so a ring in static storage needs no
    // constructor run at load and its pages stay untouched until used. A slot's
    // value is constructed the first time a producer claims it.
    struct alignas(64) Slot {
        std::atomic<uint64_t> seq{0};
        bool filled = false;
        bool live = false;  // value constructed; set by the producer that first claims it
        alignas(T) unsigned char storage[sizeof(T)] = {};

        T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
        const T& value() const { return *std::launder(reinterpret_cast<const T*>(storage)); }
    };

    BypassFn bypassForThisThread() const {
        const pthread_t bypass_thread = bypass_thread_.load(std::memory_order_acquire);
        if (bypass_thread != pthread_t{} && pthread_equal(bypass_thread, pthread_self())) {
            return bypass_fn_.load(std::memory_order_acquire);
        }
        return nullptr;
    }

    static void resetValue(T& value) {
        if constexpr (requires { value.clearForReuse(); }) {
            value.clearForReuse();  // the type knows which of its parts a used value changed
        } else if constexpr (std::is_nothrow_default_constructible_v<T>) {
            value.~T();
            ::new (static_cast<void*>(&value)) T();
        } else {
            value = T{};
        }
    }

    // Claims the next index (waiting a bounded time for its slot), lets `write`
    // store the value and publishes the slot.
    // With a deadline, a wait that ran out sleeps and starts again until then.
    template <typename Write>
    bool claimAndPublish(Write&& write,
                         std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point{}) {
        uint64_t pos = write_.load(std::memory_order_relaxed);
        int spins = 0;
        int yields = 0;
        for (;;) {
            Slot& slot = slots_[pos & kMask];
            const uint64_t seq = slot.seq.load(std::memory_order_acquire);
            const uint64_t free_mark = lapBase(pos);
            if (seq == free_mark) {
                if (write_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed,
                                                 std::memory_order_relaxed)) {
                    return publish(slot, pos, write);
                }
                continue;  // pos now holds the index another producer left us
            }
            if (static_cast<int64_t>(seq - free_mark) < 0) {
                // The slot still holds the record one lap back: full, or being emptied.
                if (spins < kSpinReads) {
                    ++spins;
                } else if (deadline == std::chrono::steady_clock::time_point{} && stalledSinceDrop()) {
                    // The consumer has taken nothing since the last push gave
                    // up: waiting again would cost every further record the
                    // whole bounded wait (seconds on a busy machine) for the
                    // same outcome.
                    dropped_.fetch_add(1, std::memory_order_relaxed);
                    return false;
                } else if (yields < kYields) {
                    ++yields;
                    sched_yield();
                } else if (std::chrono::steady_clock::now() < deadline) {
                    yields = 0;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                } else {
                    droppedAtRead_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                    dropped_.fetch_add(1, std::memory_order_relaxed);
                    return false;
                }
            }
            pos = write_.load(std::memory_order_relaxed);
        }
    }

    bool stalledSinceDrop() const {
        return droppedAtRead_.load(std::memory_order_relaxed) == read_.load(std::memory_order_relaxed) + 1;
    }

    template <typename Write>
    bool publish(Slot& slot, uint64_t pos, Write& write) {
        warm(pos + kWarmAhead);
        if (!slot.live) {
            ::new (static_cast<void*>(slot.storage)) T();
            slot.live = true;
        }
        bool filled = true;
        try {
            write(slot.value());
        } catch (...) {
            // The index is ours: publish it empty so the consumer steps over it.
            filled = false;
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
        slot.filled = filled;
        slot.seq.store(lapBase(pos) + 1, std::memory_order_release);
        return filled;
    }

    // Asks for the first lines of a slot a few pushes ahead, for writing: the
    // consumer read them last, on its own core, and a producer writing a burst
    // of records would otherwise wait for each line in turn. Most records
    // touch only their slot's first lines.
    static constexpr uint64_t kWarmAhead = 8;
    static constexpr size_t kWarmBytes = sizeof(Slot) < 448 ? sizeof(Slot) : 448;
    void warm(uint64_t pos) const {
        const char* lines = reinterpret_cast<const char*>(&slots_[pos & kMask]);
        // Unrolled: one instruction per line instead of a loop's four.
#pragma GCC unroll 8
        for (size_t off = 0; off < kWarmBytes; off += 64) PrefetchForWrite(lines + off);
    }

    // Consumer side: free for the producer of the next lap; release so it sees the
    // value taken.
    void release(Slot& slot, uint64_t pos) {
        slot.seq.store(lapBase(pos) + N, std::memory_order_release);
        read_.store(pos + 1, std::memory_order_relaxed);
    }

    alignas(64) std::atomic<uint64_t> write_{0};
    alignas(64) std::atomic<uint64_t> read_{0};  // stored by the consumer only
    alignas(64) std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> droppedAtRead_{0};  // read index + 1 where a push last gave up waiting
    std::atomic<uint64_t> stalledAt_{0};  // read index + 1 where awaitRoom last gave up
    std::atomic<pthread_t> bypass_thread_{pthread_t{}};
    std::atomic<BypassFn> bypass_fn_{nullptr};
    alignas(64) Slot slots_[N];
};

using MonitorRingBuffer = RingBuffer<ActivityRecord, 8192>;

// The process-wide ring between every producer and the collector thread. Its
// indices keep counting across monitor cycles. It is never destroyed, so a thread
// still pushing while the process exits finds it intact.
extern MonitorRingBuffer& g_monitorBuffer;

}  // namespace mervo
