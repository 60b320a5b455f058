/*
 * Exercises the fixed-size activity record and the ring that carries it from producer threads to a
 * consumer. CopyFixedText writes cut, terminated text into a record's char arrays and FixedText
 * reads it back. The ring tests push with tryPush, pushUntil or tryPushWith, take with tryPop or
 * tryConsume, then check writeIndex, readIndex, pending and dropped. Each test builds its own ring
 * and uses corr_id as a sequence tag, so order and loss can be traced. Drops, throwing copies and
 * fillers, throwing consumers and a per-thread bypass are each shown to leave no hole in the index
 * sequence.
 */
#include "core/ring/ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mervo {
namespace {

// Builds a kernel-typed record whose only other set field is corr_id, the tag the ring tests read
// back to see which record came out and in what order.
ActivityRecord RecordWithCorr(uint32_t corr) {
    ActivityRecord rec{};
    rec.type = static_cast<uint8_t>(TraceType::Kernel);
    rec.corr_id = corr;
    return rec;
}

// Value-initialising with {} must leave every kind of member zero or empty: the char arrays, the
// integers, the flag, the float, the owned string and the context id.
TEST(ActivityRecord, ValueInitialisedRecordIsAllZero) {
    ActivityRecord rec{};
    EXPECT_EQ(rec.name[0], '\0');
    EXPECT_EQ(rec.type, 0);
    EXPECT_EQ(rec.start_ns, 0);
    EXPECT_FALSE(rec.has_details);
    EXPECT_EQ(rec.occupancy, 0.0f);
    EXPECT_TRUE(rec.reason_name.empty());
    EXPECT_EQ(rec.context_id, 0u);
}

TEST(ActivityRecord, FixedTextIsCutAndAlwaysTerminated) {
    struct Case {
        size_t length;
        size_t kept;
    };
    // Lengths around the limit: up to 127 bytes are kept whole, while 128 or 200 are cut to 127,
    // which leaves room for the terminator checked below.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{127, 127}, Case{128, 127}, Case{200, 127}}) {
        SCOPED_TRACE(c.length);
        ActivityRecord rec{};
        std::memset(rec.name, 'x', sizeof(rec.name));  // garbage a short copy must not expose
        const std::string text(c.length, 'n');
        CopyFixedText(rec.name, text.c_str());
        EXPECT_EQ(FixedText(rec.name), std::string(c.kept, 'n'));
        // The byte right after the kept text must be the terminator, even though the memset left
        // 'x' there.
        EXPECT_EQ(rec.name[c.kept], '\0');

        CopyFixedText(rec.name, text);  // the std::string overload behaves the same
        EXPECT_EQ(FixedText(rec.name), std::string(c.kept, 'n'));
    }
    ActivityRecord rec{};
    // A null source is stored as empty text.
    CopyFixedText(rec.name, static_cast<const char*>(nullptr));
    EXPECT_EQ(FixedText(rec.name), "");
}

// A cut never splits a character: the field is valid UTF-8 whenever the text was.
TEST(ActivityRecord, FixedTextIsCutOnACharacterBoundary) {
    const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
    struct Case {
        const char* what;
        std::string text, kept;
    };
    // Each case puts the 127-byte limit inside or just past a multi-byte character. For example,
    // 126 single bytes plus a two-byte character make 128 bytes; keeping 127 would keep half the
    // character, so only the 126 survive. With 125 bytes, a two-byte character and one more byte,
    // the character ends exactly at 127 and is kept. One hundred two-byte characters keep 63 of
    // them (126 bytes), since a 64th would need 128.
    const Case cases[] = {
        {"two-byte char across the end", std::string(126, 'a') + e, std::string(126, 'a')},
        {"two-byte char ends at the end", std::string(125, 'a') + e + "z", std::string(125, 'a') + e},
        {"three-byte char across the end", std::string(125, 'a') + euro, std::string(125, 'a')},
        {"four-byte char, one byte in", std::string(126, 'a') + smile, std::string(126, 'a')},
        {"four-byte char, three bytes in", std::string(124, 'a') + smile, std::string(124, 'a')},
        {"all two-byte chars", [&] { std::string s; for (int i = 0; i < 100; ++i) s += e; return s; }(),
         [&] { std::string s; for (int i = 0; i < 63; ++i) s += e; return s; }()},
        {"fits exactly", std::string(124, 'a') + euro, std::string(124, 'a') + euro},
        {"malformed bytes are kept for the escaping", std::string(127, '\xff'), std::string(127, '\xff')},
    };
    // Both overloads run for each case. The last case shows that bytes starting no valid character
    // are not treated as a split character: all 127 of them stay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActivityRecord rec{};
        CopyFixedText(rec.name, c.text.c_str());
        EXPECT_EQ(FixedText(rec.name), c.kept);
        CopyFixedText(rec.name, c.text);
        EXPECT_EQ(FixedText(rec.name), c.kept);
    }
}

TEST(RingBuffer, PopOnEmptyLeavesReadIndexThenTakesLaterPush) {
    // A pop on an empty ring returns false and leaves readIndex at 0, so the record later pushed
    // at index 0 is still found by the next pop.
    auto ring = std::make_unique<RingBuffer<ActivityRecord, 16>>();
    ActivityRecord out{};
    EXPECT_FALSE(ring->tryPop(out));
    EXPECT_EQ(ring->readIndex(), 0u);

    ActivityRecord rec = RecordWithCorr(7);
    // The name is cut to 127 bytes when it is copied into the record, before the push, so the ring
    // only ever carries what the field holds.
    CopyFixedText(rec.name, std::string(200, 'k'));
    ASSERT_TRUE(ring->tryPush(rec));
    ASSERT_TRUE(ring->tryPop(out));
    EXPECT_EQ(out.corr_id, 7u);
    EXPECT_EQ(FixedText(out.name), std::string(127, 'k'));
    // One pop moves the read index one step; a second pop with nothing pushed fails again.
    EXPECT_EQ(ring->readIndex(), 1u);
    EXPECT_FALSE(ring->tryPop(out));
}

TEST(RingBuffer, OwnedTextIsMovedOutOfTheSlot) {
    auto ring = std::make_unique<RingBuffer<ActivityRecord, 16>>();
    ActivityRecord rec = RecordWithCorr(1);
    rec.reason_name = std::string(100, 'r');  // beyond the small-string buffer
    ASSERT_TRUE(ring->tryPush(rec));
    EXPECT_EQ(rec.reason_name, std::string(100, 'r'));  // the producer's copy is untouched

    ActivityRecord out{};
    ASSERT_TRUE(ring->tryPop(out));
    EXPECT_EQ(out.reason_name, std::string(100, 'r'));
    // The pop moves the owned string out of slot 0 instead of leaving a copy behind, so the slot
    // no longer holds the text once its record is taken.
    EXPECT_TRUE(ring->slotValueForTesting(0).reason_name.empty());
}

// The global ring's size: a full ring drops the next push without claiming an
// index, so nothing stalls and later pushes still arrive, in order.
TEST(RingBuffer, FullRingDropsWithoutLeavingAHole) {
    constexpr size_t kSlots = 8192;
    auto ring = std::make_unique<RingBuffer<ActivityRecord, kSlots>>();
    // Fills every slot; each record's corr_id equals the index it was written at.
    for (uint32_t i = 0; i < kSlots; ++i) ASSERT_TRUE(ring->tryPush(RecordWithCorr(i)));

    // With all 8192 indices unread, this push fails at once and is counted as one drop.
    EXPECT_FALSE(ring->tryPush(RecordWithCorr(99999)));
    EXPECT_EQ(ring->dropped(), 1u);
    EXPECT_EQ(ring->writeIndex(), kSlots);  // the dropped push took no index

    ActivityRecord out{};
    ASSERT_TRUE(ring->tryPop(out));
    EXPECT_EQ(out.corr_id, 0u);
    ASSERT_TRUE(ring->tryPush(RecordWithCorr(kSlots)));  // the freed slot takes the next index

    // Order after the wrap: records 1 to 8191 from the first lap, then record 8192 in the slot
    // that record 0 left.
    for (uint32_t expect = 1; expect <= kSlots; ++expect) {
        ASSERT_TRUE(ring->tryPop(out)) << expect;
        ASSERT_EQ(out.corr_id, expect);
    }
    EXPECT_FALSE(ring->tryPop(out));
    EXPECT_EQ(ring->pending(), 0u);
}

// A producer with a deadline waits for a consumer that comes late, and drops
// (counted) only once the deadline has passed.
TEST(RingBuffer, PushUntilWaitsForRoomUpToItsDeadline) {
    auto ring = std::make_unique<RingBuffer<ActivityRecord, 4>>();
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(ring->tryPush(RecordWithCorr(i)));
    const auto now = [] { return std::chrono::steady_clock::now(); };

    // With no consumer, the 20 ms deadline passes and the push gives up, adding one drop.
    EXPECT_FALSE(ring->pushUntil(RecordWithCorr(98), now() + std::chrono::milliseconds(20)));
    EXPECT_EQ(ring->dropped(), 1u);

    // This consumer frees one slot only after 50 ms, so the next push succeeds only if it waits
    // instead of failing on its first look.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ActivityRecord out{};
        (void)ring->tryPop(out);
    });
    EXPECT_TRUE(ring->pushUntil(RecordWithCorr(99), now() + std::chrono::seconds(60)));
    late.join();
    // A push that waited and then succeeded adds no drop.
    EXPECT_EQ(ring->dropped(), 1u);
    ActivityRecord out{};
    // The late consumer took record 0, so the ring holds 1, 2 and 3, then 99 in the freed slot.
    for (uint32_t expect : {1u, 2u, 3u, 99u}) {
        ASSERT_TRUE(ring->tryPop(out));
        EXPECT_EQ(out.corr_id, expect);
    }
}

TEST(RingBuffer, IndicesKeepWorkingAcrossManyLaps) {
    auto ring = std::make_unique<RingBuffer<ActivityRecord, 4>>();
    ActivityRecord out{};
    // Fifty rounds of two pushes and two pops send 100 records through 4 slots (25 laps), checking
    // order each time and that no push is refused.
    for (uint32_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(ring->tryPush(RecordWithCorr(i)));
        ASSERT_TRUE(ring->tryPush(RecordWithCorr(1000 + i)));
        ASSERT_TRUE(ring->tryPop(out));
        ASSERT_EQ(out.corr_id, i);
        ASSERT_TRUE(ring->tryPop(out));
        ASSERT_EQ(out.corr_id, 1000 + i);
    }
    EXPECT_EQ(ring->dropped(), 0u);
}

// A value type whose copy assignment throws when its source has fail_copy set. The copy
// constructor and both moves are defaulted and do not throw. A copy that succeeds clears fail_copy
// in the target.
struct Fragile {
    int value = 0;
    bool fail_copy = false;
    Fragile() = default;
    Fragile(int v, bool fail) : value(v), fail_copy(fail) {}
    Fragile(const Fragile&) = default;
    Fragile(Fragile&&) = default;
    Fragile& operator=(Fragile&&) = default;
    Fragile& operator=(const Fragile& other) {
        if (other.fail_copy) throw std::bad_alloc();
        value = other.value;
        fail_copy = false;
        return *this;
    }
};

TEST(RingBuffer, FailedCopyIsCountedAndSteppedOver) {
    RingBuffer<Fragile, 8> ring;
    EXPECT_TRUE(ring.tryPush(Fragile(1, false)));
    // The marked value must be refused and counted. The pops then see 1 and then 3, with no empty
    // entry between them.
    EXPECT_FALSE(ring.tryPush(Fragile(2, true)));
    EXPECT_TRUE(ring.tryPush(Fragile(3, false)));
    EXPECT_EQ(ring.dropped(), 1u);

    Fragile out;
    ASSERT_TRUE(ring.tryPop(out));
    EXPECT_EQ(out.value, 1);
    ASSERT_TRUE(ring.tryPop(out));
    EXPECT_EQ(out.value, 3);
    EXPECT_FALSE(ring.tryPop(out));
}

// A slot written in place starts from a zeroed record on every lap: nothing of
// the record one lap back shows through the fields the filler leaves alone,
// whichever part of the record that one used (a profile sample's own fields
// too, also when only one of them is set). Only profile samples carry those.
TEST(RingBuffer, InPlaceFillStartsFromAZeroedRecordOnEveryLap) {
    // Each case sets one group of fields on the old records; the sample cases also give those
    // records the profile-sample type, through the set lambda below.
    struct Case {
        const char* what;
        bool sample;  // the old record is a profile sample
        void (*set)(ActivityRecord&);
    };
    const Case cases[] = {
        {"kernel fields", false,
         [](ActivityRecord& r) {
             r.grid_x = 99;
             r.address = 5;
             r.scope_name_id = 3;
             CopyFixedText(r.name, "old kernel");
             CopyFixedText(r.user_scope, "old|scope");
             CopyFixedText(r.limiting_resource, "registers");
         }},
        {"a whole profile sample", true,
         [](ActivityRecord& r) {
             r.source_line = 7;
             r.sample_count = 3;
             r.metric_value = 9;
             r.reason_name = std::string(100, 'o');
             CopyFixedText(r.sample_source, "pc_sampling");
             CopyFixedText(r.metric_name, "stall");
             CopyFixedText(r.source_file, "a.cu");
             CopyFixedText(r.function_name, "f");
         }},
        {"only owned text", true, [](ActivityRecord& r) { r.reason_name = std::string(100, 'o'); }},
        {"only a stall reason", true, [](ActivityRecord& r) { r.stall_reason = 4; }},
        {"only a pc offset", true, [](ActivityRecord& r) { r.pc_offset = 16; }},
        {"only a metric value", true, [](ActivityRecord& r) { r.metric_value = 1; }},
        {"only a function name", true, [](ActivityRecord& r) { CopyFixedText(r.function_name, "g"); }},
        {"only a source file", true, [](ActivityRecord& r) { CopyFixedText(r.source_file, "b.cu"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The type is set before the case's setter, so sample fields always land on a record of
        // sample type.
        auto set = [&](ActivityRecord& r) {
            if (c.sample) r.type = static_cast<uint8_t>(TraceType::ProfileSample);
            c.set(r);
        };
        for (bool inPlace : {true, false}) {  // the old record filled in place or copied in
            auto ring = std::make_unique<RingBuffer<ActivityRecord, 4>>();
            // Four old records fill every slot of the size-4 ring, by whichever path; consuming
            // them all then makes the next push reuse the first slot on its second lap.
            for (uint32_t i = 0; i < 4; ++i) {
                ActivityRecord old{};
                old.corr_id = i;
                set(old);
                if (inPlace)
                    ASSERT_TRUE(ring->tryPushWith([&](ActivityRecord& rec) {
                        rec.corr_id = i;
                        set(rec);
                    }));
                else
                    ASSERT_TRUE(ring->tryPush(old));
            }
            ActivityRecord out{};
            for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring->tryConsume([](const ActivityRecord&) {}));

            // The new filler sets only corr_id. Every check below expects the fields the old
            // record set in that slot to read as zero or empty, type included.
            ASSERT_TRUE(ring->tryPushWith([](ActivityRecord& rec) { rec.corr_id = 77; }));
            ASSERT_TRUE(ring->tryPop(out));
            EXPECT_EQ(out.corr_id, 77u);
            EXPECT_EQ(out.type, 0);
            EXPECT_EQ(out.grid_x, 0);
            EXPECT_EQ(out.address, 0u);
            EXPECT_EQ(out.scope_name_id, 0u);
            EXPECT_EQ(FixedText(out.name), "");
            EXPECT_EQ(FixedText(out.user_scope), "");
            EXPECT_EQ(FixedText(out.limiting_resource), "");
            EXPECT_TRUE(out.reason_name.empty());
            EXPECT_EQ(out.source_line, 0u);
            EXPECT_EQ(out.sample_count, 0u);
            EXPECT_EQ(out.stall_reason, 0u);
            EXPECT_EQ(out.pc_offset, 0u);
            EXPECT_EQ(out.metric_value, 0u);
            EXPECT_EQ(FixedText(out.sample_source), "");
            EXPECT_EQ(FixedText(out.metric_name), "");
            EXPECT_EQ(FixedText(out.source_file), "");
            EXPECT_EQ(FixedText(out.function_name), "");
        }
    }
}

// A filler that throws after writing part of its record makes tryPushWith return false and count a
// drop; record 3 must still follow record 1.
TEST(RingBuffer, InPlaceFillThatThrowsIsCountedAndSteppedOver) {
    auto ring = std::make_unique<RingBuffer<ActivityRecord, 8>>();
    EXPECT_TRUE(ring->tryPushWith([](ActivityRecord& rec) { rec.corr_id = 1; }));
    EXPECT_FALSE(ring->tryPushWith([](ActivityRecord& rec) {
        rec.corr_id = 2;
        throw std::bad_alloc();
    }));
    EXPECT_TRUE(ring->tryPushWith([](ActivityRecord& rec) { rec.corr_id = 3; }));
    EXPECT_EQ(ring->dropped(), 1u);

    std::vector<uint32_t> got;
    // tryConsume returns false once nothing is pending, which ends the drain; record 2 must never
    // reach the callback.
    while (ring->tryConsume([&](const ActivityRecord& rec) { got.push_back(rec.corr_id); })) {
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(ring->pending(), 0u);
}

// A consumer that fails on a record still frees its slot: the ring does not stall.
TEST(RingBuffer, ConsumeFreesTheSlotWhenTheUserThrows) {
    auto ring = std::make_unique<RingBuffer<ActivityRecord, 4>>();
    ASSERT_TRUE(ring->tryPush(RecordWithCorr(1)));
    ASSERT_TRUE(ring->tryPush(RecordWithCorr(2)));
    // The callback throws on the first record, and the exception reaches this caller.
    EXPECT_THROW(ring->tryConsume([](const ActivityRecord&) { throw std::runtime_error("route failed"); }),
                 std::runtime_error);
    // The read index still moved past that record, so the next pop yields record 2.
    EXPECT_EQ(ring->readIndex(), 1u);
    ActivityRecord out{};
    ASSERT_TRUE(ring->tryPop(out));
    EXPECT_EQ(out.corr_id, 2u);
}

// Set by the bypass function to whether the record it saw is tagged 42; the test resets it between
// checks.
bool g_bypassSaw = false;
bool RecordBypass(const ActivityRecord& rec) {
    g_bypassSaw = rec.corr_id == 42;
    return true;
}

TEST(RingBuffer, PushesOnTheBypassThreadSkipTheRing) {
    auto ring = std::make_unique<RingBuffer<ActivityRecord, 16>>();
    // Registers the test's own thread, so its pushes go to RecordBypass instead of into a slot.
    ring->setConsumerBypass(pthread_self(), &RecordBypass);
    EXPECT_TRUE(ring->tryPush(RecordWithCorr(42)));
    EXPECT_TRUE(g_bypassSaw);
    // writeIndex staying at 0 shows that no slot was claimed.
    EXPECT_EQ(ring->writeIndex(), 0u);

    // A push from another thread is not diverted and claims index 0.
    std::thread other([&] { EXPECT_TRUE(ring->tryPush(RecordWithCorr(5))); });
    other.join();
    EXPECT_EQ(ring->writeIndex(), 1u);  // other threads still use the ring

    g_bypassSaw = false;
    EXPECT_TRUE(ring->tryPushWith([](ActivityRecord& rec) { rec.corr_id = 42; }));  // filled in place: the same
    EXPECT_TRUE(g_bypassSaw);
    EXPECT_EQ(ring->writeIndex(), 1u);

    // After clearing, this thread's pushes claim indices again.
    ring->clearConsumerBypass();
    EXPECT_TRUE(ring->tryPush(RecordWithCorr(6)));
    EXPECT_EQ(ring->writeIndex(), 2u);
}

// Producers race a live consumer on a small ring: every record arrives exactly once
// and in push order per producer, or its push reported false and was counted.
TEST(RingBuffer, ConcurrentProducersLoseNothingUncounted) {
    constexpr int kProducers = 4;
    constexpr uint32_t kPerProducer = 20000;
    // 64 slots are few against 80000 pushes, so producers can outrun the consumer and some pushes
    // are refused.
    auto ring = std::make_unique<RingBuffer<ActivityRecord, 64>>();

    // accepted[p] lists, in push order, the corr_ids whose pushes reported stored; only producer p
    // writes to it.
    std::vector<std::vector<uint32_t>> accepted(kProducers);
    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPerProducer; ++i) {
                ActivityRecord rec{};
                // device_id carries the producer number, so the consumer can sort what it receives
                // by producer.
                rec.device_id = static_cast<uint32_t>(p);
                rec.corr_id = i;
                // Every seventh record carries owned text; its exact content is checked on
                // arrival, so a record that was half written or mixed with another would fail.
                if (i % 7 == 0) rec.reason_name = "owned text that needs a heap block " + std::to_string(i);
                // Half the pushes fill their slot in place.
                const bool stored =
                    i % 2 == 0 ? ring->tryPush(rec) : ring->tryPushWith([&](ActivityRecord& slot) { slot = rec; });
                if (stored) accepted[p].push_back(i);
            }
            running.fetch_sub(1);
        });
    }

    std::vector<std::vector<uint32_t>> received(kProducers);
    ActivityRecord out{};
    uint64_t slow_pops = 0;
    for (;;) {
        // done is read before the pop. If it was already true, every push had finished, so a
        // failed pop with pending() at zero means nothing more can arrive.
        const bool done = running.load() == 0;
        if (ring->tryPop(out)) {
            ASSERT_LT(out.device_id, static_cast<uint32_t>(kProducers));
            if (out.corr_id % 7 == 0) {
                ASSERT_EQ(out.reason_name, "owned text that needs a heap block " + std::to_string(out.corr_id));
            } else {
                ASSERT_TRUE(out.reason_name.empty());
            }
            received[out.device_id].push_back(out.corr_id);
            if (++slow_pops % 512 == 0) std::this_thread::yield();  // let the ring fill now and then
        } else if (done && ring->pending() == 0) {
            break;
        }
    }
    // The producers are joined only after the drain; they may keep pushing until running reaches
    // zero.
    for (auto& t : producers) t.join();

    uint64_t total_accepted = 0;
    for (int p = 0; p < kProducers; ++p) {
        EXPECT_EQ(received[p], accepted[p]) << "producer " << p;
        total_accepted += accepted[p].size();
    }
    // Every push is either received or counted as a drop: the two add up to 4 × 20000 = 80000.
    EXPECT_EQ(total_accepted + ring->dropped(), uint64_t{kProducers} * kPerProducer);
}

}  // namespace
}  // namespace mervo
