#pragma once
// Calls seen at the API whose activity record has not come yet, keyed by
// correlation id. Every launching thread adds an entry and CUPTI's buffer
// thread takes it out again, so the table is split into shards, each under its
// own mutex: consecutive correlation ids fall in different shards, and threads
// launching at once seldom meet at one lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace mervo {

template <typename Meta>
class ShardedPendingTable {
public:
    static constexpr size_t kShards = 16;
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

    // A value-initialised entry for `corrId`, not yet in the table: a recycled
    // node when its shard has one, else a new one, allocated with no lock held.
    Node newEntry(uint64_t corrId) {
        Node node = with(corrId, [](Shard& s) {
            Node n;
            if (!s.spare.empty()) {
                n = std::move(s.spare.back());
                s.spare.pop_back();
            }
            return n;
        });
        if (node.empty()) {
            thread_local Map maker;  // only makes nodes
            maker.try_emplace(corrId);
            return maker.extract(corrId);
        }
        node.key() = corrId;
        node.mapped() = Meta{};
        return node;
    }

    // Runs f(shard) with the shard of `corrId` locked and returns what f returns.
    // The table's entry count follows whatever f did to the shard's entries.
    template <typename F>
    decltype(auto) with(uint64_t corrId, F&& f) {
        Slot& slot = slots_[corrId % kShards];
        std::lock_guard<std::mutex> lock(slot.mutex);
        const Counted counted{*this, slot.shard};
        return f(slot.shard);
    }

    // Runs f(shard) for each shard in turn, each locked while f runs.
    template <typename F>
    void forEach(F&& f) {
        for (Slot& slot : slots_) {
            std::lock_guard<std::mutex> lock(slot.mutex);
            const Counted counted{*this, slot.shard};
            f(slot.shard);
        }
    }

    // Entries across all shards. Exact when no thread is changing the table; a
    // cap checked against it can be passed by the threads adding at that moment.
    size_t size() const { return size_.load(std::memory_order_relaxed); }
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
    struct alignas(64) Slot {
        std::mutex mutex;
        Shard shard;
    };
    // Brings the count up to date when the locked work ends, however it ends.
    struct Counted {
        ShardedPendingTable& table;
        Shard& shard;
        size_t before = shard.entries.size();
        ~Counted() {
            const size_t after = shard.entries.size();
            if (after > before)
                table.size_.fetch_add(after - before, std::memory_order_relaxed);
            else if (after < before)
                table.size_.fetch_sub(before - after, std::memory_order_relaxed);
        }
    };

    std::array<Slot, kShards> slots_;
    std::atomic<size_t> size_{0};
};

}  // namespace mervo
