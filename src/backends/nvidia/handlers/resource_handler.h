#pragma once
// Module loads: keeps of each new cubin only what the session can use. Its
// bytes stay in memory for the profiling engine only when it has line
// information (source correlation needs it), within a bound; they go to a
// spill file only when a disassembler is there, through a bounded stage. A
// worker computes the CRC, stores it in the backend's cubin store, writes the
// spill and queues the cubin's place in it for disassembly.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/util/client_thread.h"
#include <vector>

#include "backends/nvidia/handlers/cupti_handler.h"
#include "core/disasm/cubin_spill.h"

namespace mervo {

struct BackendState;

// CRC of a cubin: CUPTI's, or zlib's CRC-32 when CUPTI cannot give one.
uint64_t CubinCrc(const uint8_t* data, size_t size);
// zlib's CRC-32 over any number of bytes, fed to zlib in pieces of at most `piece`.
uint32_t Crc32Of(const uint8_t* data, size_t size, size_t piece = size_t{1} << 30);
// Whether a cubin (an ELF image) has a line table, which SASS-to-source
// correlation reads: a ".nv_debug_line_sass" or ".debug_line" section.
bool CubinHasLineInfo(const uint8_t* data, size_t size);

class ResourceHandler : public ICuptiHandler {
public:
    // Bytes of cubins kept in memory for the engine's source correlation, at most.
    static constexpr size_t kEngineBytes = size_t{64} << 20;
    // Bytes of cubins waiting to be written to the spill file, at most.
    static constexpr size_t kStagedBytes = size_t{64} << 20;
    // Cubins waiting for the worker, at most.
    static constexpr size_t kMaxQueued = 65536;

    explicit ResourceHandler(BackendState* backend);
    // What the worker has not taken is dropped: the session has ended.
    ~ResourceHandler() override;
    ResourceHandler(const ResourceHandler&) = delete;
    ResourceHandler& operator=(const ResourceHandler&) = delete;

    bool shouldHandle(CUpti_CallbackDomain domain, uint32_t cbid) const override {
        (void)cbid;
        return domain == CUPTI_CB_DOMAIN_RESOURCE;
    }
    void handle(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) override;
    const char* getName() const override { return "ResourceHandler"; }
    bool readsActivityKind(CUpti_ActivityKind) const override { return false; }  // callbacks only
    // Waits at most `bound`; what is left then is said with its count.
    void finishQueuedWork(std::chrono::milliseconds bound) override;
    std::vector<CUpti_CallbackDomain> requiredDomains() const override { return {CUPTI_CB_DOMAIN_RESOURCE}; }
    std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> requiredCallbacks() const override {
        return {{CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_CONTEXT_CREATED},
                {CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED},
                {CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_PROFILED},
                {CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING}};
    }

    // The spill file's bytes so far, and the cubins not kept for lack of room
    // (the engine's bound, the spill file's, the queue's).
    uint64_t spilledBytes() const;
    uint64_t cubinsNotKept() const;

private:
    // A cubin's copy on its way to the store, in the engine's room or the stage's.
    struct Captured {
        std::vector<uint8_t> bytes;
        bool forEngine = false;       // stays in the store: it has line information
        bool staged = false;          // in the stage's room, given back once spilled
        bool forDisassembly = false;  // spilled for the disassembler
    };
    void moduleLoaded_(const CUpti_ModuleResourceData& mod);
    bool disassemblerFound_();
    void workerLoop();
    void store_(Captured cubin);

    BackendState* backend_;
    std::shared_ptr<CubinSpill> spill_ = std::make_shared<CubinSpill>();
    std::deque<Captured> queue_;
    mutable std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::condition_variable idleCv_;
    size_t engineBytes_ = 0;     // under queueMutex_: kept for the engine, queued or stored
    size_t stagedBytes_ = 0;     // under queueMutex_: queued for the spill only
    uint64_t spilledBytes_ = 0;  // under queueMutex_
    uint64_t notKept_ = 0;       // under queueMutex_
    int disassembler_ = -1;      // under queueMutex_: -1 not looked for yet, then 0 or 1
    bool busy_ = false;  // the worker holds a cubin taken off the queue
    bool stop_ = false;
    ClientThread worker_;
    bool working_ = false;  // the worker started: without it no cubin is kept
    bool lostTold_ = false;  // the worker's: a cubin it could not keep was said
};

}  // namespace mervo
