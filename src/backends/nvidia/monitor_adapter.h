#pragma once
// The monitor drives its GPU back end through a platform adapter, chosen by
// CreateMonitorAdapter from the configured BackendKind. The adapter owns the
// backend (IMonitorBackend) and forwards the monitor's life-cycle to it.

#include <cstdint>
#include <memory>
#include <string>

#include "backends/nvidia/monitor_backend.h"
#include "core/options.h"

namespace mervo {

class CuptiBackend;

// Null for Amd and None; the CUDA adapter (holding no backend yet) otherwise.
std::unique_ptr<IMonitorAdapter> CreateMonitorAdapter(const MonitorOptions& options);
// What the adapter CreateMonitorAdapter makes does once per process before it
// initializes; its initialize repeats what is not done yet.
void PrepareMonitorAdapter(const MonitorOptions& options);

namespace nvidia {

class NvidiaMonitorAdapter : public IMonitorAdapter {
public:
    NvidiaMonitorAdapter();
    ~NvidiaMonitorAdapter() override;
    NvidiaMonitorAdapter(const NvidiaMonitorAdapter&) = delete;
    NvidiaMonitorAdapter& operator=(const NvidiaMonitorAdapter&) = delete;

    void initialize(const MonitorOptions& options) override;
    void shutdown() override;
    void start() override;
    void stop() override;
    const char* platformName() const override { return "cuda"; }
    std::string memcpyKindToString(uint32_t kind) const override;
    std::string memoryKindToString(uint32_t kind) const override;
    IMonitorBackend* backend() override;

private:
    std::unique_ptr<CuptiBackend> backend_;
};

}  // namespace nvidia
}  // namespace mervo
