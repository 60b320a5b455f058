#pragma once
// Device metrics of every NVIDIA GPU through NVML (loaded at run time).

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sampling/collector_interfaces.h"

namespace mervo {
namespace nvidia {

class NvmlCollector : public ISystemCollector<DeviceSample> {
public:
    NvmlCollector();
    ~NvmlCollector() override;
    NvmlCollector(const NvmlCollector&) = delete;
    NvmlCollector& operator=(const NvmlCollector&) = delete;

    std::vector<DeviceSample> sampleAll() override;

    static bool IsAvailable(std::string* error);
    static std::string NvmlErrorToString(int result);
    static uint64_t ToMiB(uint64_t bytes) { return bytes >> 20; }

    // Previous reading of a device whose power query returns a running counter.
    struct PowerState {
        uint64_t previous = 0;
        int64_t previous_ns = 0;
    };
    // Power in mW from one reading `p` taken at steady time `now_ns`: readings up
    // to 1,000,000 are taken as they are; larger ones are a running counter whose
    // rate against the previous reading is returned (0 when none can be formed).
    static uint32_t PowerFromReading(PowerState& state, uint32_t p, int64_t now_ns);

private:
    bool initialised_ = false;
    uint32_t device_count_ = 0;
    // Per device, guarded because the sampler thread and systemStart/init may
    // sample at the same time.
    std::mutex power_mutex_;
    std::unordered_map<uint32_t, PowerState> power_;
};

}  // namespace nvidia
}  // namespace mervo
