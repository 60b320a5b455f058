#pragma once
// Calls seen at the API whose activity record has not come yet, keyed by
// correlation id. Every launching thread adds an entry and CUPTI's buffer
// thread takes it out again, so the table is split into shards, each under its
// own mutex: correlation ids are spread over the shards by a multiplicative
// hash (whatever stride the program's calls give them), and threads launching
// at once seldom meet at one lock. Counts are kept per shard too, so that no
// single counter is written by every launch.

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/per_thread.h"

namespace mervo {

// A mutex that spins for a moment before it sleeps (glibc's adaptive kind): a
// shard is held for a hash lookup at most, so a thread that finds it taken
// would otherwise pay a sleep and a wake-up for a wait of a few hundred ns.
class BriefLock {
public:
    BriefLock() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~BriefLock() { pthread_mutex_destroy(&m_); }
    BriefLock(const BriefLock&) = delete;
    BriefLock& operator=(const BriefLock&) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

template <typename Meta>
class ShardedPendingTable {
public:
    static constexpr unsigned kShardBits = 4;
    static constexpr size_t kShards = size_t{1} << kShardBits;
    using Map = std::unordered_map<uint64_t, Meta>;
    using Node = typename Map::node_type;

    struct Shard {
        Map entries;
        // Ids written as synthetic kernels at stop: their record, should it still
        // come, is not written a second time.
        std::unordered_set<uint64_t> flushed;
        // Nodes of entries taken out, kept for the next entries: the launching
        // thread and CUPTI's thread then allocate and free nothing per launch.
        std::vector<Node> spare;
    };
    // Per shard: enough for the bursts in which a delivered buffer takes entries
    // out, so that the launches after it find nodes.
    static constexpr size_t kSpareNodes = 256;

    // With the shard locked: keeps a node taken out of it for reuse, or hands it
    // back to be freed once the lock is released.
    static Node Recycle(Shard& s, Node&& node) {
        if (node.empty() || s.spare.size() >= kSpareNodes) return std::move(node);
        if (s.spare.capacity() == 0) s.spare.reserve(kSpareNodes);
        s.spare.push_back(std::move(node));
        return Node();
    }

    // A value-initialised entry for `corrId`, not yet in the table: the node this
    // thread took with its last insert, a recycled one from the shard, or a new
    // one, allocated with no lock held.
    Node newEntry(uint64_t corrId) {
        Node node;
        if (Node* next = NextNode()) node = std::move(*next);
        if (node.empty()) {
            node = with(corrId, [](Shard& s) {
                Node n;
                if (!s.spare.empty()) {
                    n = std::move(s.spare.back());
                    s.spare.pop_back();
                }
                return n;
            });
        }
        if (node.empty()) {
            thread_local PerThread<Map> maker;  // only makes nodes
            Map once;
            Map* m = maker.get();
            if (m == nullptr) m = &once;
            m->try_emplace(corrId);
            return m->extract(corrId);
        }
        node.key() = corrId;
        node.mapped() = Meta{};
        return node;
    }

    // With the shard locked: adds the entry made by newEntry, and takes a spare
    // node along for this thread's next entry, so that it needs no lock of its own.
    static void Insert(Shard& s, Node&& node) {
        s.entries.insert(std::move(node));
        Node* next = NextNode();
        if (next != nullptr && next->empty() && !s.spare.empty()) {
            *next = std::move(s.spare.back());
            s.spare.pop_back();
        }
    }

    // Runs f(shard) with the shard of `corrId` locked and returns what f returns.
    // The table's entry count follows whatever f did to the shard's entries.
    template <typename F>
    decltype(auto) with(uint64_t corrId, F&& f) {
        Slot& slot = slots_[ShardOf(corrId)];
        std::lock_guard<BriefLock> lock(slot.mutex);
        const Counted counted{slot};
        return f(slot.shard);
    }

    // Runs f(shard) for each shard in turn, each locked while f runs.
    template <typename F>
    void forEach(F&& f) {
        for (Slot& slot : slots_) {
            std::lock_guard<BriefLock> lock(slot.mutex);
            const Counted counted{slot};
            f(slot.shard);
        }
    }

    // Entries across all shards; exact when no thread is changing the table.
    size_t size() const {
        size_t n = 0;
        for (const Slot& slot : slots_) n += slot.count.load(std::memory_order_relaxed);
        return n;
    }
    static size_t ShardOf(uint64_t corrId) {
        return static_cast<size_t>((corrId * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - kShardBits));
    }
    bool empty() const { return size() == 0; }

    // Conveniences for one entry.
    void put(uint64_t corrId, const Meta& meta) {
        with(corrId, [&](Shard& s) { s.entries.insert_or_assign(corrId, meta); });
    }
    bool get(uint64_t corrId, Meta* out) {
        return with(corrId, [&](Shard& s) {
            auto it = s.entries.find(corrId);
            if (it == s.entries.end()) return false;
            if (out != nullptr) *out = it->second;
            return true;
        });
    }
    bool contains(uint64_t corrId) {
        return with(corrId, [&](Shard& s) { return s.entries.count(corrId) != 0; });
    }
    void erase(uint64_t corrId) {
        Node gone = with(corrId, [&](Shard& s) { return Recycle(s, s.entries.extract(corrId)); });
    }
    void clear() {
        forEach([](Shard& s) {
            s.entries.clear();
            s.flushed.clear();
            s.spare.clear();
        });
    }

private:
    // Any table of this type takes a node from any other: they are plain
    // allocations, and outlive the table they came from. Null while the thread ends.
    static Node* NextNode() {
        thread_local PerThread<Node> next;
        return next.get();
    }

    struct alignas(64) Slot {
        BriefLock mutex;
        Shard shard;
        std::atomic<size_t> count{0};  // shard.entries.size(), stored with each change
    };
    // Brings the shard's count up to date when the locked work ends, however it ends.
    struct Counted {
        Slot& slot;
        ~Counted() { slot.count.store(slot.shard.entries.size(), std::memory_order_relaxed); }
    };

    std::array<Slot, kShards> slots_;
};

}  // namespace mervo
