/*
 * Checks the process-wide stack registry and the per-thread scope stacks. Registering the same
 * text from two threads at once gives one nonzero id, equal to the one idOf derives from the text
 * alone, and it is listed once in the registry's order. Text lookups give "" for id 0 and
 * "unknown" for an unregistered id.
 */
#include "core/stacks/stack_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace mervo {
namespace {

TEST(StackRegistry, SameTextFromTwoThreadsIsOneEntry) {
    auto& reg = StackRegistry::instance();
    const std::string text = "main|train_step|launch_kernel#shared";
    uint64_t id_a = 0;
    uint64_t id_b = 0;
    std::thread a([&] { id_a = reg.registerStack(text); });
    std::thread b([&] { id_b = reg.registerStack(text); });
    a.join();
    b.join();

    EXPECT_EQ(id_a, id_b);
    EXPECT_NE(id_a, 0u);
    EXPECT_EQ(id_a, StackRegistry::idOf(text));
    EXPECT_EQ(reg.textFor(id_a), text);
    // The registry's mutex is held while order is scanned, so no concurrent registration can
    // change the list mid-count.
    std::lock_guard<std::mutex> lock(reg.mutex);
    EXPECT_EQ(std::count(reg.order.begin(), reg.order.end(), id_a), 1);
}

TEST(StackRegistry, CollectorRuleForMissingIds) {
    auto& reg = StackRegistry::instance();
    EXPECT_EQ(reg.textFor(0), "");
    const uint64_t never = StackRegistry::idOf("a stack nobody registered");
    EXPECT_FALSE(reg.lookup(never).has_value());
    EXPECT_EQ(reg.textFor(never), "unknown");
}

TEST(ThreadScopeStack, EachThreadHasItsOwn) {
    auto& mine = *getThreadScopeStack();
    mine.push_back("outer");
    mine.push_back("inner");
    std::thread other([] {
        EXPECT_TRUE(getThreadScopeStack()->empty());
        getThreadScopeStack()->push_back("theirs");
    });
    other.join();
    ASSERT_EQ(getThreadScopeStack()->size(), 2u);
    EXPECT_EQ(getThreadScopeStack()->front(), "outer");
    EXPECT_EQ(getThreadScopeStack()->back(), "inner");
    // The stack stays with this thread after the test, so it is emptied here to keep later tests
    // on this thread from starting with these entries.
    mine.clear();
}

}  // namespace
}  // namespace mervo
