// Collector factory, power rule and UUID text, without any GPU library present.

#include <gtest/gtest.h>

#include "backends/nvidia/collectors/cuda_collector.h"
#include "backends/nvidia/collectors/nvml_collector.h"
#include "sampling/collectors.h"

namespace mervo {
namespace {

// Kinds outside the enum (7 and -1) are covered too. The error string starts as "left over", so a
// case expecting "" shows that the call also clears it when nothing went wrong. Kind 3 leaves the
// text empty yet gives no collectors.
TEST(CreateBackendCollectors, ByKind) {
    struct Case {
        int kind;
        bool collectors;
        const char* message;
    };
    const Case cases[] = {
        {0, true, ""},
        {1, true, ""},
        {2, false, "the AMD back end is not available in this library (it supports NVIDIA GPUs only)."},
        {3, false, ""},
        {7, true, ""},
        {-1, true, ""},
    };
    for (const Case& c : cases) {
        std::string error = "left over";
        BackendCollectors r = CreateBackendCollectors(static_cast<BackendKind>(c.kind), &error);
        EXPECT_EQ(r.amd_backend, nullptr);
        EXPECT_EQ(r.device_collector != nullptr, c.collectors) << c.kind;
        EXPECT_EQ(r.static_info_collector != nullptr, c.collectors) << c.kind;
        EXPECT_EQ(error, c.message) << c.kind;
        // Passing a null error pointer must not change whether a device collector is built.
        BackendCollectors no_text = CreateBackendCollectors(static_cast<BackendKind>(c.kind), nullptr);
        EXPECT_EQ(no_text.device_collector != nullptr, c.collectors) << c.kind;
    }
}

// Each case feeds its readings to PowerFromReading in order, sharing one state. In counter_rate,
// the first reading gives 0, then 100,000 gained over 2 s gives 50,000. In counter_not_growing, a
// flat or falling counter gives 0, and 2,000 gained over 2 s then gives 1,000. Less than a full
// millisecond between readings gives 0.
TEST(NvmlPowerRule, DirectReadingsAndCounterRates) {
    using PS = nvidia::NvmlCollector::PowerState;
    constexpr int64_t kSec = 1000000000;
    struct Step {
        uint32_t reading;
        int64_t at_ns;
        uint32_t want;
    };
    struct Case {
        const char* title;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"direct", {{250000, kSec, 250000}, {1000000, 2 * kSec, 1000000}}},
        {"counter_rate", {{5000000, kSec, 0}, {5100000, 3 * kSec, 50000}}},
        {"counter_not_growing", {{5000000, kSec, 0}, {5000000, 3 * kSec, 0}, {4000000, 5 * kSec, 0},
                                 {4002000, 7 * kSec, 1000}}},
        {"within_a_millisecond", {{5000000, kSec, 0}, {5100000, kSec + 999999, 0}}},
        // 4e9 - 1.1e6 gained in 1 ms is far above 32 bits: clamped, not wrapped.
        {"huge_rate_clamped", {{1100000, kSec, 0}, {4000000000u, kSec + 1000000, 4294967295u}}},
    };
    for (const Case& c : cases) {
        // A fresh state per case keeps one case's previous counter out of the next case's rate.
        PS state;
        for (const Step& s : c.steps)
            EXPECT_EQ(nvidia::NvmlCollector::PowerFromReading(state, s.reading, s.at_ns), s.want)
                << c.title << " reading " << s.reading;
    }
}

// Sixteen bytes are written after "GPU-" as lower-case hex, grouped 8-4-4-4-12.
TEST(CudaCollectorUuid, LowerCaseGroupedText) {
    const unsigned char bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(nvidia::CudaCollector::FormatUuid(bytes), "GPU-00112233-4455-6677-8899-aabbccddeeff");
}

TEST(NvmlCollector, ToMiBRoundsDown) {
    // 8,589,934,591 bytes is one byte short of 8 GiB, so the 8191.99… MiB truncates to 8191.
    EXPECT_EQ(nvidia::NvmlCollector::ToMiB(8589934591ull), 8191u);
    EXPECT_EQ(nvidia::NvmlCollector::ToMiB(1048576ull), 1u);
}

}  // namespace
}  // namespace mervo
