#include "backends/nvidia/handlers/resource_handler.h"

#include <cupti_pcsampling.h>
#include <zlib.h>

#include <algorithm>

#include "backends/nvidia/handlers/backend_state.h"
#include "backends/nvidia/handlers/external_correlation.h"
#include "backends/nvidia/handlers/kernel_launch_handler.h"
#include "core/util/debug_logger.h"
#include "core/collector/backend_inputs.h"
#include "core/util/client_thread.h"

namespace mervo {

namespace {

bool WantsCubins(ProfilingEngine e) {
    return e == ProfilingEngine::PcSampling || e == ProfilingEngine::SassMetrics ||
           e == ProfilingEngine::PcSamplingWithSass;
}

}  // namespace

uint32_t Crc32Of(const uint8_t* data, size_t size, size_t piece) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes 32-bit lengths: feed larger cubins in pieces.
    if (piece == 0 || piece > (size_t{1} << 31)) piece = size_t{1} << 30;
    while (size > 0) {
        const size_t n = std::min(size, piece);
        crc = crc32(crc, data, static_cast<uInt>(n));
        data += n;
        size -= n;
    }
    return static_cast<uint32_t>(crc);
}

uint64_t CubinCrc(const uint8_t* data, size_t size) {
    CUpti_GetCubinCrcParams params{};
    params.size = CUpti_GetCubinCrcParamsSize;
    params.cubinSize = size;
    params.cubin = data;
    params.cubinCrc = 0;
    if (cuptiGetCubinCrc(&params) == CUPTI_SUCCESS) return params.cubinCrc;
    MERVO_LOG_INFO("cuptiGetCubinCrc failed, falling back to zlib crc32");
    return Crc32Of(data, size);
}

ResourceHandler::ResourceHandler(BackendState* backend) : backend_(backend) {
    try {
        worker_ = StartClientThread(ClientStack::Deep, [this] { workerLoop(); });
        working_ = true;
    } catch (const std::system_error& e) {
        // Kernels are still traced; only what needs the cubins is missing.
        DebugLogger::tell("no thread could be started for keeping cubins (", e.what(), "): this session writes no ",
                          "disassembly or source lines for its kernels; kernels and the engine's samples are ",
                          "written. The process may be at its thread limit (ulimit -u, a container's pids limit).");
    }
}

ResourceHandler::~ResourceHandler() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stop_ = true;
    }
    queueCv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void ResourceHandler::handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) {
    (void)domain;
    const auto* rd = static_cast<const CUpti_ResourceData*>(cbdata);
    // Code came or goes: a launched function's address may name another kernel.
    if (cbid == CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING || cbid == CUPTI_CBID_RESOURCE_MODULE_LOADED ||
        cbid == CUPTI_CBID_RESOURCE_CONTEXT_DESTROY_STARTING)
        NoteCodeMayHaveGone();
    if (cbid == CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING) {
        // Only to bound the set: a module id is never given to another module.
        if (rd == nullptr || rd->resourceDescriptor == nullptr) return;
        const auto* mod = static_cast<const CUpti_ModuleResourceData*>(rd->resourceDescriptor);
        std::lock_guard<std::mutex> lock(backend_->cubinMutex_);
        backend_->queuedCubins_.erase(mod->moduleId);
        return;
    }
    if (cbid != CUPTI_CBID_RESOURCE_MODULE_LOADED && cbid != CUPTI_CBID_RESOURCE_MODULE_PROFILED) return;
    if (!WantsCubins(backend_->options_.profiling_engine) || !working_) return;
    if (rd == nullptr || rd->resourceDescriptor == nullptr) return;
    const auto* mod = static_cast<const CUpti_ModuleResourceData*>(rd->resourceDescriptor);
    if (mod->pCubin == nullptr || mod->cubinSize == 0) return;
    {
        // Keyed by the module, not the buffer: the image is valid only during
        // this callback and its address may next hold another module's. The
        // same image loaded twice is stored once, by its CRC, in the worker.
        std::lock_guard<std::mutex> lock(backend_->cubinMutex_);
        if (!backend_->queuedCubins_.insert(mod->moduleId).second) return;
    }
    MERVO_LOG_INFO("Queuing Cubin for CRC at ", static_cast<const void*>(mod->pCubin), " Size: ", mod->cubinSize);
    const auto* bytes = reinterpret_cast<const uint8_t*>(mod->pCubin);
    std::vector<uint8_t> copy(bytes, bytes + mod->cubinSize);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(copy));
    }
    queueCv_.notify_one();
}

void ResourceHandler::finishQueuedWork(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (!idleCv_.wait_for(lock, bound, [this] { return queue_.empty() && !busy_; }))
        MERVO_LOG_ERROR("[ResourceHandler] cubins still queued at stop: ", queue_.size() + (busy_ ? 1 : 0));
}

void ResourceHandler::workerLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            busy_ = false;
        }
        idleCv_.notify_all();
        std::vector<uint8_t> cubin;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stop_ is set and everything queued is done
            cubin = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        try {
            keep_(std::move(cubin));
        } catch (const std::exception& e) {
            // That cubin alone goes: its kernels have no disassembly or source lines.
            if (!lostTold_) {
                lostTold_ = true;
                DebugLogger::tell("a cubin could not be kept (", e.what(), "): its kernels have no disassembly or ",
                                  "source lines in this session; the kernels themselves are written.");
            }
        }
    }
}

void ResourceHandler::keep_(std::vector<uint8_t> cubin) {
    MERVO_LOG_INFO("Computing CRC for cubin copy, size=", cubin.size());
    const uint64_t crc = CubinCrc(cubin.data(), cubin.size());
    const uint8_t* data = nullptr;
    size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(backend_->cubinMutex_);
        if (backend_->cubinsByCrc_.count(crc) != 0) return;
        CubinInfo& stored = backend_->cubinsByCrc_[crc];
        stored.data = std::move(cubin);
        stored.crc = crc;
        data = stored.data.data();
        size = stored.data.size();
    }
    EnqueueCubinForDisassembly(crc, data, size);
}

}  // namespace mervo
