/*
 * Tests that pythonVersionMismatch accepts only runtime version strings whose minor number is
 * exactly 13, and otherwise returns a fixed message naming the string.
 */
#include <gtest/gtest.h>

#include "python/version_check.h"

namespace {

// One table row: a runtime version string and whether it should pass, which means an empty
// message.
struct VersionCase {
    const char* runtime;
    bool accepted;
};

TEST(PythonVersionCheck, AcceptsOnly313) {
    // "3.130" and "3.1" rule out prefix matching, while "3.13+" shows any non-digit may follow.
    const VersionCase cases[] = {
        {"3.13.0 (main, Dec 1 2024, 10:00:00) [GCC 12.2.0]", true},
        {"3.13.1", true},
        {"3.13", true},
        {"3.13+", true},
        {"3.12.4 (main)", false},
        {"3.14.0", false},
        {"3.130", false},
        {"3.1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const std::string msg = mervo::python::pythonVersionMismatch(c.runtime);
        EXPECT_EQ(msg.empty(), c.accepted) << c.runtime;
        if (!c.accepted) {
            // The refused string, even an empty one, is echoed verbatim before the final period.
            EXPECT_EQ(msg, std::string("Python version mismatch: module was compiled for Python 3.13, "
                                       "but the interpreter version is incompatible: ") +
                               c.runtime + ".");
        }
    }
}

// A null pointer gets a non-empty message, the same outcome as a mismatch.
TEST(PythonVersionCheck, NullVersionIsRefused) {
    EXPECT_FALSE(mervo::python::pythonVersionMismatch(nullptr).empty());
}

}  // namespace
