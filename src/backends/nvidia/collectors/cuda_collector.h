#pragma once
// Static description of every CUDA device from the runtime's device properties.

#include <string>
#include <vector>

#include "sampling/collector_interfaces.h"

namespace mervo {
namespace nvidia {

class CudaCollector : public ISystemCollector<GpuStaticDeviceInfo> {
public:
    std::vector<GpuStaticDeviceInfo> sampleAll() override;

    // "GPU-" and the 16 bytes as lower-case hex in 8-4-4-4-12 groups.
    static std::string FormatUuid(const unsigned char bytes[16]);
};

}  // namespace nvidia

class NvidiaStaticInfoCollector : public IGpuStaticInfoCollector {
public:
    std::vector<GpuStaticDeviceInfo> sampleStaticInfo() override { return cuda_.sampleAll(); }

private:
    nvidia::CudaCollector cuda_;
};

}  // namespace mervo
