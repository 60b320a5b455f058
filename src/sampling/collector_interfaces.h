#pragma once
// The interfaces a device collector implements. Apart from the factory in
// collectors.h so that the collectors it creates need not include it back.

#include <vector>

#include "model/device_info.h"

namespace mervo {

template <typename T>
class ISystemCollector {
public:
    virtual ~ISystemCollector() = default;
    // One element per device that could be read; may be empty.
    virtual std::vector<T> sampleAll() = 0;
};

class IGpuStaticInfoCollector {
public:
    virtual ~IGpuStaticInfoCollector() = default;
    virtual std::vector<GpuStaticDeviceInfo> sampleStaticInfo() = 0;
};

}  // namespace mervo
