// NVTX is pointed at the loaded CUPTI library unless the variable is already
// set. Runs twice: with NVTX_INJECTION64_PATH preset and without it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "backends/nvidia/cupti_backend.h"
#include "core/util/debug_logger.h"
#include "core/options.h"

namespace mervo {
namespace {

// The variable as the process started, before any test changed it.
const std::string kPresetAtStart = [] {
    const char* v = std::getenv("NVTX_INJECTION64_PATH");
    return std::string(v ? v : "");
}();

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
    setenv("NVTX_INJECTION64_PATH", path.c_str(), 1);
}

// The search runs before debug output is configured; the backend reports what
// it set once it is. Nothing is reported when the variable was preset.
TEST(NvtxInjection, PathLineComesWithDebugOutput) {
    PrepareNvtxInjection();  // as init does, debug output still off
    const char* after = std::getenv("NVTX_INJECTION64_PATH");
    ASSERT_NE(after, nullptr);
    const std::string path = after;
    MonitorOptions options;
    options.enable_debug_output = true;
    testing::internal::CaptureStdout();
    {
        CuptiBackend backend;
        backend.initialize(options);
        backend.shutdown();
    }
    DebugLogger::setEnabled(false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "[CuptiBackend] NVTX injection path: " + path;
    if (kPresetAtStart.empty())
        EXPECT_NE(out.find(line), std::string::npos) << out;
    else
        EXPECT_EQ(out.find("NVTX injection path"), std::string::npos) << out;
}

}  // namespace
}  // namespace mervo
