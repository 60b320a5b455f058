#pragma once
// Device collectors behind small interfaces, picked once per session by
// CreateBackendCollectors from the configured BackendKind.

#include <memory>
#include <string>
#include <vector>

#include "core/options.h"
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

// No AMD back end exists; the slot stays empty.
struct AmdBackendPlaceholder {};

struct BackendCollectors {
    std::shared_ptr<AmdBackendPlaceholder> amd_backend;
    std::shared_ptr<ISystemCollector<DeviceSample>> device_collector;
    std::shared_ptr<IGpuStaticInfoCollector> static_info_collector;
};

// Never fails. `error` may be null; it is cleared first and receives at most the
// first message.
BackendCollectors CreateBackendCollectors(BackendKind kind, std::string* error);

}  // namespace mervo
