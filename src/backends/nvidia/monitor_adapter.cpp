/*
 * Makes the CUDA adapter for every backend kind except Amd and None. The adapter creates a
 * CuptiBackend at initialize and passes start, stop and shutdown on to it. Shutdown destroys the
 * backend, so a later initialize makes a new one; start and stop do nothing while no backend
 * exists.
 */
#include "backends/nvidia/monitor_adapter.h"

#include "backends/nvidia/cupti_backend.h"

namespace mervo {

IMonitorBackend::~IMonitorBackend() = default;
IMonitorAdapter::~IMonitorAdapter() = default;

std::unique_ptr<IMonitorAdapter> CreateMonitorAdapter(const MonitorOptions& options) {
    // Any kind other than Amd and None, the default included, gets the CUDA adapter.
    switch (options.backend) {
        case BackendKind::Amd:
        case BackendKind::None:
            return nullptr;
        default:
            return std::make_unique<nvidia::NvidiaMonitorAdapter>();
    }
}

void PrepareMonitorAdapter(const MonitorOptions& options) {
    // The same kinds are excluded as in CreateMonitorAdapter, so preparation runs only where a
    // CUDA adapter would be made.
    if (options.backend == BackendKind::Amd || options.backend == BackendKind::None) return;
    CuptiBackend::PrepareProcess(options);
}

namespace nvidia {

NvidiaMonitorAdapter::NvidiaMonitorAdapter() = default;

// A backend still held here was never shut down; its own destructor releases
// its CUPTI subscription.
NvidiaMonitorAdapter::~NvidiaMonitorAdapter() = default;

void NvidiaMonitorAdapter::initialize(const MonitorOptions& options) {
    // A second initialize reuses the backend it already holds.
    if (!backend_) backend_ = std::make_unique<CuptiBackend>();
    backend_->initialize(options);
}

void NvidiaMonitorAdapter::shutdown() {
    if (!backend_) return;
    backend_->shutdown();
    // Releasing the backend after its shutdown lets start and stop do nothing until the next
    // initialize.
    backend_.reset();
}

void NvidiaMonitorAdapter::start() {
    if (backend_) backend_->start();
}

void NvidiaMonitorAdapter::stop() {
    if (backend_) backend_->stop();
}

IMonitorBackend* NvidiaMonitorAdapter::backend() { return backend_.get(); }

std::string NvidiaMonitorAdapter::memcpyKindToString(uint32_t kind) const {
    static const char* const kNames[] = {"Unknown", "HtoD", "DtoH", "HtoA", "AtoH", "AtoA",
                                         "AtoD",    "DtoA", "DtoD", "HtoH", "PtoP"};
    // The kind indexes the table directly: 8 gives "DtoD", and 11 or more gives "Unknown".
    return kind < std::size(kNames) ? kNames[kind] : "Unknown";
}

std::string NvidiaMonitorAdapter::memoryKindToString(uint32_t kind) const {
    static const char* const kNames[] = {"Unknown", "Pageable", "Pinned",       "Device",
                                         "Array",   "Managed",  "DeviceStatic", "ManagedStatic"};
    return kind < std::size(kNames) ? kNames[kind] : "Unknown";
}

}  // namespace nvidia
}  // namespace mervo
