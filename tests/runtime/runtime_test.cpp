/*
 * Checks that NewSessionId yields distinct version-4 UUID text, and that set_runtime installs,
 * replaces and clears the process-wide Runtime returned by runtime(). The holder test expects no
 * runtime installed when it starts.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/logger/logger.h"

namespace mervo {
namespace {

TEST(SessionId, RandomVersion4TextEveryTime) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = NewSessionId();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        // Index 19 is the variant digit, the first character of the fourth group; over 2000 ids
        // all four of 8, 9, a and b are expected.
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants.size(), 4u);  // 8, 9, a and b all occur
}

TEST(RuntimeHolder, InstallReplaceAndClear) {
    EXPECT_EQ(runtime(), nullptr);
    auto first = std::make_unique<Runtime>();
    first->session_id = "one";
    first->logger = std::make_shared<Logger>();
    Runtime* p1 = first.get();
    set_runtime(std::move(first));
    EXPECT_EQ(runtime(), p1);
    auto second = std::make_unique<Runtime>();
    second->session_id = "two";
    set_runtime(std::move(second));
    ASSERT_NE(runtime(), nullptr);
    EXPECT_EQ(runtime()->session_id, "two");
    set_runtime(nullptr);
    EXPECT_EQ(runtime(), nullptr);
}

}  // namespace
}  // namespace mervo
