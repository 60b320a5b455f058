#pragma once
// The device collectors of a session, picked once by CreateBackendCollectors
// from the configured BackendKind.

#include <memory>
#include <string>
#include <vector>

#include "core/options.h"
#include "model/device_info.h"
#include "sampling/collector_interfaces.h"

namespace mervo {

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
