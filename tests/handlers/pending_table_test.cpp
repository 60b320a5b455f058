// The launch table: what it gives up at its bound, what survives, what stop
// takes, and an exact count when threads add and take at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/handlers/launch_table.h"

namespace mervo {
namespace {

LaunchMeta Entry(int64_t enter, LaunchMeta::Kind kind = LaunchMeta::Kind::Kernel) {
    LaunchMeta m;
    m.apiEnterNs = enter;
    m.kind = kind;
    return m;
}

// More calls in flight than one segment holds keep every entry, up to the
// table's bound; past it the oldest are given up, each counted once, never
// the newest.
TEST(LaunchTable, InFlightPastASegmentKeepsEveryEntryUpToTheBound) {
    constexpr uint32_t kSeg = static_cast<uint32_t>(LaunchTable::kSegmentSlots);
    struct Case {
        size_t segments;
        uint32_t inFlight;
        uint32_t givenUp;
    } cases[] = {
        {LaunchTable::kMaxSegments, 3 * kSeg + 1000, 0},  // past the old bound of one segment
        {1, kSeg + 1000, 1000},
        {2, 2 * kSeg + 1000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.segments) + " segments, " + std::to_string(c.inFlight) + " in flight");
        LaunchTable t(c.segments);
        t.startSession();
        for (uint32_t id = 1; id <= c.inFlight; ++id) {
            LaunchMeta m = Entry(id);
            m.hasDims = true;
            m.gridX = static_cast<int32_t>(id);
            std::snprintf(m.scope, sizeof m.scope, "s%u|", id);
            ASSERT_TRUE(t.begin(id, m));
            t.markExit(id, id + 1, false);
        }
        EXPECT_EQ(t.size(), c.inFlight - c.givenUp);
        EXPECT_EQ(t.givenUp(), c.givenUp);
        EXPECT_LE(t.size(), t.capacity());
        EXPECT_EQ(t.segmentsMapped(), std::min<size_t>(c.segments, (c.inFlight + kSeg - 1) / kSeg));
        // Records come: each kept one finds its whole entry, the given-up ones
        // (the oldest) find nothing.
        LaunchMeta m;
        for (uint32_t id = 1; id <= c.inFlight; ++id) {
            if (id <= c.givenUp) {
                ASSERT_EQ(t.take(id, &m), PendingTake::Unknown) << id;
                continue;
            }
            ASSERT_EQ(t.take(id, &m), PendingTake::Found) << id;
            ASSERT_EQ(m.apiEnterNs, id);
            ASSERT_EQ(m.apiExitNs, id + 1);
            ASSERT_EQ(m.gridX, static_cast<int32_t>(id));
            ASSERT_EQ(std::string(m.scope), "s" + std::to_string(id) + "|");
        }
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(t.givenUp(), c.givenUp);  // a take that finds nothing adds nothing
    }
}

TEST(LaunchTable, ALongWaitingEntryOutlivesManyLaterCalls) {
    // Without an overload every later call's record comes: the first entry
    // still finds its own, however many ids passed meanwhile, its exit noted.
    LaunchTable t;
    t.startSession();
    ASSERT_TRUE(t.begin(7, Entry(7)));
    LaunchMeta m;
    for (uint32_t id = 8; id < 8 + 5 * LaunchTable::kSegmentSlots; ++id) {
        ASSERT_TRUE(t.begin(id, Entry(id)));
        if (id % 3 == 0) t.markExit(id, id + 1, false);
        ASSERT_EQ(t.take(id, &m), PendingTake::Found) << id;
    }
    t.markExit(7, 70, false);
    ASSERT_EQ(t.take(7, &m), PendingTake::Found);
    EXPECT_EQ(m.apiExitNs, 70);
    EXPECT_EQ(t.givenUp(), 0u);
    EXPECT_TRUE(t.empty());
}

TEST(LaunchTable, CallVerbs) {
    LaunchTable t;
    t.startSession();
    LaunchMeta dims;
    dims.hasDims = true;
    dims.gridX = 4;
    ASSERT_TRUE(t.begin(1, Entry(1)));
    EXPECT_TRUE(t.mergeNested(1, dims));  // inside the call: its geometry joins
    EXPECT_TRUE(t.inFlight(1));
    t.markExit(1, 5, false);
    EXPECT_FALSE(t.inFlight(1));
    EXPECT_FALSE(t.mergeNested(1, dims));  // returned: a later driver call is its own
    LaunchMeta m;
    ASSERT_TRUE(t.peek(1, &m));
    EXPECT_TRUE(m.hasDims);
    EXPECT_EQ(m.gridX, 4);
    EXPECT_EQ(m.apiExitNs, 5);

    ASSERT_TRUE(t.begin(2, Entry(2)));
    t.markExit(2, 6, true);  // failed: nothing will come
    EXPECT_FALSE(t.holds(2));
    ASSERT_TRUE(t.begin(3, Entry(3)));
    t.drop(3);
    EXPECT_FALSE(t.holds(3));
    EXPECT_EQ(t.take(3, &m), PendingTake::Unknown);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.givenUp(), 0u);
}

TEST(LaunchTable, ASlotHintIsCheckedNeverTrusted) {
    // A launching thread keeps the slot its call's entry took; by the call's
    // exit the entry may be gone and the slot another id's.
    LaunchTable t;
    t.startSession();
    uint32_t slot = LaunchTable::kNoSlot;
    ASSERT_TRUE(t.begin(1, Entry(1), true, &slot));
    ASSERT_LT(slot, LaunchTable::kSegmentSlots);
    LaunchMeta m;
    ASSERT_EQ(t.take(1, &m), PendingTake::Found);
    const uint32_t other = 1 + static_cast<uint32_t>(LaunchTable::kSegmentSlots);  // the same home slot
    uint32_t otherSlot = LaunchTable::kNoSlot;
    ASSERT_TRUE(t.begin(other, Entry(2), true, &otherSlot));
    ASSERT_EQ(otherSlot, slot);
    LaunchGeometry dims;
    dims.hasDims = true;
    dims.gridX = 9;
    EXPECT_FALSE(t.mergeNested(1, dims, slot));
    t.markExit(1, 50, false, slot);
    t.drop(1, slot);
    ASSERT_TRUE(t.peek(other, &m));
    EXPECT_FALSE(m.hasDims);
    EXPECT_EQ(m.apiExitNs, 0);

    // A right hint and a wrong one both reach the entry.
    ASSERT_TRUE(t.begin(5, Entry(5), true, &slot));
    EXPECT_TRUE(t.mergeNested(5, dims, slot));
    t.markExit(5, 60, false, (slot + 1) % LaunchTable::kSegmentSlots);
    ASSERT_TRUE(t.peek(5, &m));
    EXPECT_EQ(m.gridX, 9);
    EXPECT_EQ(m.apiExitNs, 60);
    t.drop(5, slot);
    EXPECT_FALSE(t.holds(5));
    EXPECT_TRUE(t.holds(other));
}

TEST(LaunchTable, AnEntryWrittenInItsSlot) {
    LaunchTable t;
    t.startSession();
    uint32_t slot = LaunchTable::kNoSlot;
    ASSERT_TRUE(t.begin(3, Entry(3)));
    ASSERT_TRUE(t.beginWith(4, true, true, &slot, [](LaunchMeta& m) {
        EXPECT_EQ(m.apiEnterNs, 0);  // a blank slot, whatever it held before
        m.apiEnterNs = 40;
        m.hasDims = true;
        std::memcpy(m.scope, "a|", 3);
    }));
    LaunchMeta m;
    ASSERT_EQ(t.take(4, &m), PendingTake::Found);
    EXPECT_EQ(m.apiEnterNs, 40);
    EXPECT_STREQ(m.scope, "a|");

    // A writer that throws leaves no half-written entry behind, counted.
    EXPECT_THROW(t.beginWith(5, false, true, nullptr, [](LaunchMeta&) { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_FALSE(t.holds(5));
    EXPECT_EQ(t.givenUp(), 1u);
    ASSERT_TRUE(t.begin(5, Entry(5)));
    EXPECT_EQ(t.size(), 2u);
}

TEST(LaunchTable, EntriesOfDroppedRecordsLeaveAndStopTakesTheRest) {
    LaunchTable t;
    t.startSession();
    for (uint32_t id = 10; id < 20; ++id) ASSERT_TRUE(t.begin(id, Entry(100 - id)));
    ASSERT_TRUE(t.begin(20, Entry(1, LaunchMeta::Kind::Memory)));
    LaunchMeta failed = Entry(2);
    failed.apiFailed = true;
    ASSERT_TRUE(t.begin(21, failed));
    EXPECT_EQ(t.forgetOlderThan(15), 5u);  // 10..14
    EXPECT_FALSE(t.holds(14));
    EXPECT_TRUE(t.holds(15));

    const auto left = t.takeAllAtStop();
    ASSERT_EQ(left.size(), 7u);
    for (size_t i = 1; i < left.size(); ++i) EXPECT_LE(left[i - 1].second.apiEnterNs, left[i].second.apiEnterNs);
    EXPECT_TRUE(t.empty());
    // Kernels that may have ran are marked, once; copies and failed calls are not.
    LaunchMeta m;
    EXPECT_EQ(t.take(15, &m), PendingTake::Flushed);
    EXPECT_EQ(t.take(15, &m), PendingTake::Unknown);
    EXPECT_TRUE(t.consumeFlushed(16));
    EXPECT_FALSE(t.consumeFlushed(16));
    EXPECT_FALSE(t.consumeFlushed(20));
    EXPECT_FALSE(t.consumeFlushed(21));
}

// Stop takes the table while CUPTI's thread takes the same ids: each kernel
// becomes one row, by its record or at stop, never by both.
TEST(LaunchTable, StopBesideATakerLeavesEachKernelOneRow) {
    constexpr uint32_t kIds = 60000;
    for (int round = 0; round < 4; ++round) {
        LaunchTable t;
        t.startSession();
        for (uint32_t id = 1; id <= kIds; ++id) ASSERT_TRUE(t.begin(id, Entry(id)));
        std::vector<PendingTake> taken(kIds + 1, PendingTake::Unknown);
        std::atomic<bool> go{false};
        std::thread taker([&] {
            while (!go.load()) std::this_thread::yield();
            LaunchMeta m;
            for (uint32_t id = kIds; id >= 1; --id) taken[id] = t.take(id, &m);
        });
        go.store(true);
        const auto atStop = t.takeAllAtStop();
        taker.join();
        std::vector<int> rows(kIds + 1, 0);
        for (const auto& e : atStop) ++rows[e.first];
        for (uint32_t id = 1; id <= kIds; ++id) {
            // Found: the record with its entry; Unknown: the record without it
            // (counted); Flushed: the row stop wrote.
            if (taken[id] != PendingTake::Flushed) ++rows[id];
            ASSERT_EQ(rows[id], 1) << "id " << id << " round " << round;
        }
        EXPECT_EQ(t.givenUp(), static_cast<uint64_t>(std::count(taken.begin() + 1, taken.end(), PendingTake::Unknown)));
    }
}

TEST(LaunchTable, TellsIdsOfAnEarlierSession) {
    LaunchTable t;
    t.startSession();
    ASSERT_TRUE(t.begin(100, Entry(1)));
    (void)t.takeAllAtStop();
    t.startSession();
    EXPECT_FALSE(t.beforeSession(100));  // no call of this session yet
    ASSERT_TRUE(t.begin(205, Entry(2)));
    ASSERT_TRUE(t.begin(200, Entry(3)));  // a thread that was slower to enter
    EXPECT_TRUE(t.beforeSession(100));
    EXPECT_TRUE(t.beforeSession(199));
    EXPECT_FALSE(t.beforeSession(200));
    EXPECT_FALSE(t.beforeSession(300));
    // Ids wrap around at 32 bits.
    LaunchTable w;
    w.startSession();
    ASSERT_TRUE(w.begin(3, Entry(1)));
    EXPECT_TRUE(w.beforeSession(0xFFFFFFF0u));
}

TEST(LaunchTable, ThreadsBeginningAndTakingAtOnceLeaveAnExactCount) {
    LaunchTable t;
    t.startSession();
    // 90,000 kept: the table maps more segments while threads use it.
    constexpr uint32_t kThreads = 6, kPerThread = 30000;
    std::vector<std::thread> threads;
    std::atomic<uint32_t> next{1};
    std::atomic<size_t> kept{0};
    for (uint32_t th = 0; th < kThreads; ++th) {
        threads.emplace_back([&] {
            LaunchMeta m;
            for (uint32_t i = 0; i < kPerThread; ++i) {
                const uint32_t id = next.fetch_add(1);
                ASSERT_TRUE(t.begin(id, Entry(id)));
                t.markExit(id, id + 1, false);
                if (i % 2 == 0) {
                    ASSERT_EQ(t.take(id, &m), PendingTake::Found);  // half are taken again
                    ASSERT_EQ(m.apiEnterNs, id);
                } else {
                    kept.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(t.size() + t.givenUp(), kept.load());
    EXPECT_EQ(t.givenUp(), 0u);
    EXPECT_GT(t.segmentsMapped(), 1u);
    LaunchMeta m;
    for (uint32_t id = 1; id < next.load(); ++id) {
        if (t.take(id, &m) == PendingTake::Found) {
            ASSERT_EQ(m.apiExitNs, id + 1);
        }
    }
    EXPECT_TRUE(t.empty());
}

// A launching thread ends each call by the slot its entry took while the
// buffer thread takes the entries, before or after their exit: an entry gets
// its own exit time or none, and each is taken once (or given up, counted).
TEST(LaunchTable, ExitsBySlotWhileATakerEmptiesAndReusesTheSlots) {
    LaunchTable t(1);
    t.startSession();
    constexpr uint32_t kIds = 200000;
    std::atomic<uint32_t> begun{0};
    std::atomic<bool> wrongExit{false};
    std::atomic<uint32_t> taken{0};
    std::thread taker([&] {
        LaunchMeta m;
        for (uint32_t id = 1; id <= kIds;) {
            if (id > begun.load(std::memory_order_acquire)) {
                std::this_thread::yield();
                continue;
            }
            // A take that found the slot held too long gives the entry up (counted).
            if (t.take(id, &m) == PendingTake::Found) {
                if (m.apiExitNs != 0 && m.apiExitNs != int64_t{id} + 1) wrongExit.store(true);
                taken.fetch_add(1, std::memory_order_relaxed);
            }
            ++id;
        }
    });
    for (uint32_t id = 1; id <= kIds; ++id) {
        uint32_t slot = LaunchTable::kNoSlot;
        ASSERT_TRUE(t.begin(id, Entry(id), true, &slot));
        begun.store(id, std::memory_order_release);
        t.markExit(id, int64_t{id} + 1, false, slot);
    }
    taker.join();
    EXPECT_FALSE(wrongExit.load());
    EXPECT_EQ(taken.load() + t.givenUp(), kIds);
    EXPECT_TRUE(t.empty());
}

TEST(LaunchTable, AFailedCallsExitByItsSlotEmptiesIt) {
    LaunchTable t;
    t.startSession();
    uint32_t slot = LaunchTable::kNoSlot;
    ASSERT_TRUE(t.begin(9, Entry(9), true, &slot));
    t.markExit(9, 10, true, slot);
    EXPECT_FALSE(t.holds(9));
    EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace mervo
