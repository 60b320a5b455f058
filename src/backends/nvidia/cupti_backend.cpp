#include "backends/nvidia/cupti_backend.h"

namespace mervo {

std::atomic<CuptiBackend*> g_activeBackend{nullptr};

CuptiBackend::CuptiBackend() = default;
CuptiBackend::~CuptiBackend() = default;

// Set-up and tracing come with the next change; until then the backend is idle.
void CuptiBackend::initialize(const MonitorOptions& options) { options_ = options; }
void CuptiBackend::shutdown() {}
void CuptiBackend::start() {}
void CuptiBackend::stop() {}
void CuptiBackend::OnScopeStart(const char*) {}
void CuptiBackend::OnScopeStop(const char*) {}
void CuptiBackend::DrainProfilingData() {
    if (engine_) engine_->drainData();
}
void CuptiBackend::OnPerfScopeStart(const char* name) {
    if (engine_) engine_->onPerfScopeStart(name);
}
void CuptiBackend::OnPerfScopeStop(const char* name) {
    if (engine_) engine_->onPerfScopeStop(name);
}
void CuptiBackend::RegisterHandler(const std::shared_ptr<ICuptiHandler>& handler) {
    if (!handler) return;
    std::lock_guard<std::mutex> lock(handlersMutex_);
    handlers_.push_back(handler);
}
void CuptiBackend::FlushPendingKernels() {}
bool CuptiBackend::ConsumeFlushedCorrelation(uint64_t corrId) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return flushedCorrIds_.erase(corrId) > 0;
}
void CUPTIAPI CuptiBackend::MvoCallback(void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}
void CUPTIAPI CuptiBackend::BufferRequested(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
    *buffer = nullptr;
    *size = 0;
    *maxNumRecords = 0;
}
void CUPTIAPI CuptiBackend::BufferCompleted(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t) {
    free(buffer);
}
std::vector<std::shared_ptr<ICuptiHandler>> CuptiBackend::snapshotHandlers_() {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    return handlers_;
}

void PrepareNvtxInjection() {}
void pushExternalCorrelation(uint32_t, uint64_t) {}
void popExternalCorrelation(uint32_t) {}
bool LookupAndPopExternalCorrelation(uint32_t, uint8_t*, uint64_t*) { return false; }

}  // namespace mervo
