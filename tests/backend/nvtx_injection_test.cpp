// NVTX is pointed at the loaded CUPTI library unless the variable is already
// set. Runs twice: with NVTX_INJECTION64_PATH preset and without it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "backends/nvidia/cupti_backend.h"

namespace mervo {
namespace {

TEST(NvtxInjection, PointsAtLoadedCuptiUnlessAlreadySet) {
    const char* before = std::getenv("NVTX_INJECTION64_PATH");
    const std::string preset = before ? before : "";
    PrepareNvtxInjection();
    const char* after = std::getenv("NVTX_INJECTION64_PATH");
    if (before) {
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after, preset);
        return;
    }
    ASSERT_NE(after, nullptr);
    const std::string path = after;
    EXPECT_NE(path.find("libcupti.so"), std::string::npos) << path;
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Only the first call searches; a later one leaves the variable alone.
    unsetenv("NVTX_INJECTION64_PATH");
    PrepareNvtxInjection();
    EXPECT_EQ(std::getenv("NVTX_INJECTION64_PATH"), nullptr);
}

}  // namespace
}  // namespace mervo
