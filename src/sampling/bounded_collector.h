#pragma once
// Device metrics from a library that may never answer. NVML sits on the
// driver, and a wedged driver can hold one of its calls for good; no call of
// the program (init, systemStart, systemStop, shutdown) may wait for that. So
// every call into the device library is made on one thread of the client's,
// the device reader, and whoever wants a sample waits for it a bounded time.
// A call that does not come back is left on that thread: counted, said once,
// and the session takes no more device samples; while it is stuck, a later
// session starts no second one and has no device metrics either.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sampling/collector_interfaces.h"

namespace mervo {

class DeviceReader;

class BoundedDeviceCollector final : public ISystemCollector<DeviceSample> {
public:
    using Factory = std::function<std::unique_ptr<ISystemCollector<DeviceSample>>()>;
    // Room for a device library's own start (nvmlInit reads every GPU) and a pass.
    static constexpr std::chrono::milliseconds kDefaultBound{5000};

    // The inner collector is made by `make` on the device reader, which also
    // destroys it; `library` names the device library in what is said.
    BoundedDeviceCollector(Factory make, std::string library, std::chrono::milliseconds bound = kDefaultBound);
    // Hands the inner collector's end to the reader; never waits.
    ~BoundedDeviceCollector() override;
    BoundedDeviceCollector(const BoundedDeviceCollector&) = delete;
    BoundedDeviceCollector& operator=(const BoundedDeviceCollector&) = delete;

    // The inner collector's samples, or none when they did not come within the
    // bound (then none for the rest of this collector's life).
    std::vector<DeviceSample> sampleAll() override;

    // Calls into a device library that did not come back within their bound,
    // in this process.
    static uint64_t CallsLeftBehind();

private:
    void giveUp_(bool earlier);

    std::shared_ptr<DeviceReader> reader_;
    uint64_t slot_ = 0;
    std::string library_;
    std::chrono::milliseconds bound_;
    std::atomic<bool> given_up_{false};
};

}  // namespace mervo
