#include "backends/nvidia/handlers/resource_handler.h"

#include <cupti_pcsampling.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "backends/nvidia/handlers/backend_state.h"
#include "backends/nvidia/handlers/external_correlation.h"
#include "backends/nvidia/handlers/launch/kernel_launch_handler.h"
#include "core/util/debug_logger.h"
#include "core/collector/backend_inputs.h"
#include "core/disasm/cubin_disassembly.h"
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

namespace {

template <typename T>
T ReadLe(const uint8_t* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);  // ELF images here are little-endian, as the host
    return v;
}

}  // namespace

bool CubinHasLineInfo(const uint8_t* data, size_t size) {
    // ELF64 only (cubins are); header fields at their ELF64 offsets.
    if (data == nullptr || size < 64 || std::memcmp(data, "\x7f" "ELF", 4) != 0 || data[4] != 2) return false;
    const uint64_t shoff = ReadLe<uint64_t>(data + 0x28);
    const uint16_t shentsize = ReadLe<uint16_t>(data + 0x3A);
    const uint16_t shnum = ReadLe<uint16_t>(data + 0x3C);
    const uint16_t shstrndx = ReadLe<uint16_t>(data + 0x3E);
    if (shentsize < 64 || shnum == 0 || shstrndx >= shnum || shoff > size ||
        uint64_t{shnum} * shentsize > size - shoff)
        return false;
    const uint8_t* names = data + shoff + uint64_t{shstrndx} * shentsize;
    const uint64_t strOff = ReadLe<uint64_t>(names + 0x18);
    const uint64_t strSize = ReadLe<uint64_t>(names + 0x20);
    if (strOff > size || strSize > size - strOff) return false;
    const char* strtab = reinterpret_cast<const char*>(data + strOff);
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint32_t name = ReadLe<uint32_t>(data + shoff + uint64_t{i} * shentsize);
        if (name >= strSize) continue;
        const std::string_view n(strtab + name, strnlen(strtab + name, strSize - name));
        if (n == ".nv_debug_line_sass" || n == ".debug_line") return true;
    }
    return false;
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
        queue_.clear();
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
    if (cbid == CUPTI_CBID_RESOURCE_CONTEXT_CREATED) {
        if (rd != nullptr) backend_->OfferContext(rd->context);
        return;
    }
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
    moduleLoaded_(*mod);
}

bool ResourceHandler::disassemblerFound_() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (disassembler_ >= 0) return disassembler_ == 1;
    }
    // Looked for once per session, at its first cubin; said once when missing.
    static std::atomic<uint64_t> sessions{0};
    const bool found = disasm::NvidiaDisassemblerFound("capture " + std::to_string(sessions.fetch_add(1)));
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (disassembler_ < 0) disassembler_ = found ? 1 : 0;
    return disassembler_ == 1;
}

// The image is valid only during this callback, and its address may next
// hold another module's: what is kept is copied here, into room set aside
// for it (the engine's, or the stage the worker spills from). Without room it
// is not kept: the program's thread never waits for the worker.
void ResourceHandler::moduleLoaded_(const CUpti_ModuleResourceData& mod) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(mod.pCubin);
    const size_t size = mod.cubinSize;
    const bool forEngine = CubinHasLineInfo(bytes, size);
    const bool forDisassembly = disassemblerFound_();
    if (!forEngine && !forDisassembly) return;  // nothing of it is of use to the session
    {
        // Keyed by the module: the same image loaded twice is stored once, by its CRC, in the worker.
        std::lock_guard<std::mutex> lock(backend_->cubinMutex_);
        if (!backend_->queuedCubins_.insert(mod.moduleId).second) return;
    }
    MERVO_LOG_INFO("Queuing Cubin for CRC at ", static_cast<const void*>(mod.pCubin), " Size: ", size);
    Captured captured;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        captured.forEngine = forEngine && size <= kEngineBytes - engineBytes_;
        captured.staged = !captured.forEngine && forDisassembly && size <= kStagedBytes - stagedBytes_;
        captured.forDisassembly = forDisassembly;
        if (queue_.size() >= kMaxQueued || (!captured.forEngine && !captured.staged)) {
            ++notKept_;
            return;
        }
        if (forEngine && !captured.forEngine) ++notKept_;  // kept for the disassembler only
        (captured.forEngine ? engineBytes_ : stagedBytes_) += size;
    }
    captured.bytes.assign(bytes, bytes + size);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(captured));
    }
    queueCv_.notify_one();
}

uint64_t ResourceHandler::spilledBytes() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return spilledBytes_;
}

uint64_t ResourceHandler::cubinsNotKept() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return notKept_;
}

void ResourceHandler::finishQueuedWork(std::chrono::milliseconds bound) {
    size_t left = 0;
    uint64_t notKept = 0;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        if (!idleCv_.wait_for(lock, bound, [this] { return queue_.empty() && !busy_; })) {
            // What the final flush cannot take anymore is left now, not worked through.
            left = queue_.size() + (busy_ ? 1 : 0);
            for (const Captured& c : queue_) (c.forEngine ? engineBytes_ : stagedBytes_) -= c.bytes.size();
            queue_.clear();
        }
        notKept = notKept_;
        notKept_ = 0;
    }
    if (left > 0)
        DebugLogger::tell(left, " cubins loaded late in the session are not disassembled and give no source lines: ",
                          "the end of the session waits ", bound.count(), " ms for them");
    if (notKept > 0)
        DebugLogger::tell(notKept, " cubins were not kept for the disassembler or the engine's source lines: they came "
                          "while ", kEngineBytes >> 20, " MiB of cubins with line information were kept, or ",
                          kStagedBytes >> 20, " MiB waited to be written to the spill file in /tmp, or past its ",
                          CubinSpill::kMaxBytes >> 30, " GiB, or it could not be written");
}

// CRC, store and spill, one cubin at a time: the engine keeps its copy, the
// disassembler gets the bytes' place in the spill file, and the stage's room
// is given back.
void ResourceHandler::store_(Captured cubin) {
    MERVO_LOG_INFO("Computing CRC for cubin copy, size=", cubin.bytes.size());
    const size_t size = cubin.bytes.size();
    const uint64_t crc = CubinCrc(cubin.bytes.data(), size);
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(backend_->cubinMutex_);
        known = backend_->cubinsByCrc_.count(crc) != 0;
    }
    SpilledCubin spilled;
    bool spillFailed = false;
    if (!known && cubin.forDisassembly) {
        uint64_t offset = 0;
        if (spill_->append(cubin.bytes.data(), size, &offset)) spilled = SpilledCubin{spill_, offset, size};
        spillFailed = spilled.spill == nullptr;
    }
    if (!known) {
        std::lock_guard<std::mutex> lock(backend_->cubinMutex_);
        CubinInfo& info = backend_->cubinsByCrc_[crc];
        info.crc = crc;
        if (cubin.forEngine) info.data = std::move(cubin.bytes);  // else the CRC alone
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (cubin.staged) stagedBytes_ -= size;
        if (cubin.forEngine && known) engineBytes_ -= size;
        if (spilled.spill) spilledBytes_ += size;
        if (spillFailed) ++notKept_;
    }
    cubin.bytes = {};
    if (spilled.spill) EnqueueCubinForDisassembly(crc, std::move(spilled));
}

void ResourceHandler::workerLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            busy_ = false;
        }
        idleCv_.notify_all();
        Captured cubin;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            cubin = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        try {
            store_(std::move(cubin));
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

}  // namespace mervo
