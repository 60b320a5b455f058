// How often a producer waits on a full ring, counted through the yields of
// its bounded wait: this binary's sched_yield counts the calls of the thread
// that asks it to, so no figure depends on the scheduler.
#include "core/ring/ring_buffer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

namespace {
thread_local bool tl_counting = false;
thread_local long tl_yields = 0;
}  // namespace

extern "C" int sched_yield() noexcept {
    if (tl_counting) ++tl_yields;
    return static_cast<int>(::syscall(SYS_sched_yield));
}

namespace mervo {
namespace {

using Ring = RingBuffer<ActivityRecord, 4>;

ActivityRecord Record(uint32_t corr) {
    ActivityRecord r{};
    r.corr_id = corr;
    return r;
}

struct CountYields {
    CountYields() {
        tl_yields = 0;
        tl_counting = true;
    }
    ~CountYields() { tl_counting = false; }
};

// A consumer that takes nothing costs one bounded wait, not one per record:
// on a busy machine each wait is seconds of the application's thread.
TEST(RingWait, AProducerWaitsOnceForAConsumerThatTakesNothing) {
    auto ring = std::make_unique<Ring>();
    for (uint32_t i = 0; i < Ring::kCapacity; ++i) ASSERT_TRUE(ring->tryPush(Record(i)));
    const CountYields count;

    EXPECT_FALSE(ring->tryPush(Record(100)));
    EXPECT_EQ(tl_yields, Ring::kYields);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_FALSE(ring->tryPush(Record(101 + i)));
    EXPECT_EQ(tl_yields, Ring::kYields) << "pushes after the first drop waited again";
    EXPECT_EQ(ring->dropped(), 101u);

    // Once the consumer takes a record, a full ring is waited for again.
    ActivityRecord out{};
    ASSERT_TRUE(ring->tryPop(out));
    EXPECT_TRUE(ring->tryPush(Record(300)));
    EXPECT_FALSE(ring->tryPush(Record(301)));
    EXPECT_EQ(tl_yields, 2 * Ring::kYields);
    EXPECT_EQ(ring->dropped(), 102u);
}

// A producer with a deadline keeps waiting however often others gave up.
TEST(RingWait, APushWithADeadlineStillWaitsAfterADrop) {
    auto ring = std::make_unique<Ring>();
    for (uint32_t i = 0; i < Ring::kCapacity; ++i) ASSERT_TRUE(ring->tryPush(Record(i)));
    EXPECT_FALSE(ring->tryPush(Record(100)));
    const CountYields count;
    EXPECT_FALSE(ring->pushUntil(Record(101), std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    EXPECT_GE(tl_yields, Ring::kYields);
    EXPECT_EQ(ring->dropped(), 2u);
}

}  // namespace
}  // namespace mervo
