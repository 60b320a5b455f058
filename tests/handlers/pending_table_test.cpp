// The pending-launch table keeps its entry count right whatever the locked
// work does to a shard, including when that work throws, and across threads.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "backends/nvidia/pending_launch_table.h"

namespace mervo {
namespace {

using Table = ShardedPendingTable<int>;

TEST(PendingTable, CountFollowsEveryChangeToAShard) {
    Table t;
    for (uint64_t id = 0; id < 100; ++id) t.put(id, static_cast<int>(id));
    t.put(7, 70);  // replaces, adds nothing
    EXPECT_EQ(t.size(), 100u);
    int v = 0;
    ASSERT_TRUE(t.get(7, &v));
    EXPECT_EQ(v, 70);

    Table::Node node = t.with(42, [](Table::Shard& s) { return s.entries.extract(42); });
    ASSERT_FALSE(node.empty());
    EXPECT_EQ(node.mapped(), 42);
    EXPECT_FALSE(t.contains(42));
    t.erase(43);
    t.erase(1000);  // not there
    EXPECT_EQ(t.size(), 98u);

    // Work that throws after changing the shard still leaves the count right.
    std::vector<uint64_t> sameShard;  // ids still in the table that share 200's shard
    for (uint64_t id = 0; id < 100 && sameShard.size() < 2; ++id)
        if (id != 42 && id != 43 && Table::ShardOf(id) == Table::ShardOf(200)) sameShard.push_back(id);
    ASSERT_EQ(sameShard.size(), 2u);
    EXPECT_THROW(t.with(200,
                        [&](Table::Shard& s) {
                            s.entries.emplace(200, 1);
                            s.entries.erase(sameShard[0]);
                            s.entries.erase(sameShard[1]);
                            throw std::runtime_error("fails midway");
                        }),
                 std::runtime_error);
    EXPECT_EQ(t.size(), 97u);

    size_t seen = 0;
    t.forEach([&](Table::Shard& s) { seen += s.entries.size(); });
    EXPECT_EQ(seen, t.size());
    t.clear();
    EXPECT_TRUE(t.empty());
}

TEST(PendingTable, IdsOfAnyStrideSpreadOverAllShards) {
    // A program whose every launch is the n-th of its API calls gives its
    // launches ids of stride n: each shard still gets its share.
    for (uint64_t stride : {1u, 2u, 3u, 7u, 16u, 64u, 1000u}) {
        std::vector<size_t> perShard(Table::kShards, 0);
        constexpr size_t kIds = 16 * 1024;
        for (uint64_t i = 0; i < kIds; ++i) ++perShard[Table::ShardOf(1 + i * stride)];
        for (size_t n : perShard) {
            EXPECT_GT(n, kIds / Table::kShards * 3 / 4) << "stride " << stride;
            EXPECT_LT(n, kIds / Table::kShards * 5 / 4) << "stride " << stride;
        }
    }
}

TEST(PendingTable, ThreadsAddingAndTakingAtOnceLeaveAnExactCount) {
    Table t;
    constexpr uint64_t kThreads = 6, kPerThread = 20000;
    std::vector<std::thread> threads;
    for (uint64_t th = 0; th < kThreads; ++th) {
        threads.emplace_back([&, th] {
            for (uint64_t i = 0; i < kPerThread; ++i) {
                const uint64_t id = i * kThreads + th;
                t.put(id, 1);
                if (i % 2 == 0) t.erase(id);  // half are taken again
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(t.size(), kThreads * kPerThread / 2);
}

}  // namespace
}  // namespace mervo
