#include "sampling/collectors.h"

#include "backends/nvidia/collectors/cuda_collector.h"
#include "backends/nvidia/collectors/nvml_collector.h"
#include "sampling/bounded_collector.h"

namespace mervo {

namespace {

void SetError(std::string* error, const char* text) {
    if (error && error->empty()) *error = text;
}

}  // namespace

BackendCollectors CreateBackendCollectors(BackendKind kind, std::string* error) {
    if (error) error->clear();
    BackendCollectors out;
    switch (kind) {
        case BackendKind::Amd:
            SetError(error, "the AMD back end is not available in this library (it supports NVIDIA GPUs only).");
            return out;
        case BackendKind::None:
            return out;
        default:  // Nvidia, Auto and any out-of-range value
            // NVML is called on the device reader only, each wait for it bounded.
            out.device_collector = std::make_shared<BoundedDeviceCollector>(
                [] { return std::make_unique<nvidia::NvmlCollector>(); }, "libnvidia-ml.so.1");
            out.static_info_collector = std::make_shared<NvidiaStaticInfoCollector>();
            return out;
    }
}

}  // namespace mervo
