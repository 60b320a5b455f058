#pragma once
// Module loads: copies each new cubin on the loading thread and hands it to a
// worker that computes its CRC, stores it in the backend's cubin store for the
// profiling engines and queues it for disassembly.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "core/util/client_thread.h"
#include <vector>

#include "backends/nvidia/handlers/cupti_handler.h"

namespace mervo {

struct BackendState;

// CRC of a cubin: CUPTI's, or zlib's CRC-32 when CUPTI cannot give one.
uint64_t CubinCrc(const uint8_t* data, size_t size);
// zlib's CRC-32 over any number of bytes, fed to zlib in pieces of at most `piece`.
uint32_t Crc32Of(const uint8_t* data, size_t size, size_t piece = size_t{1} << 30);

class ResourceHandler : public ICuptiHandler {
public:
    explicit ResourceHandler(BackendState* backend);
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
    void finishQueuedWork(std::chrono::milliseconds bound) override;
    std::vector<CUpti_CallbackDomain> requiredDomains() const override { return {CUPTI_CB_DOMAIN_RESOURCE}; }
    std::vector<std::pair<CUpti_CallbackDomain, uint32_t>> requiredCallbacks() const override {
        return {{CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED},
                {CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_PROFILED},
                {CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING}};
    }

private:
    void workerLoop();

    BackendState* backend_;
    std::deque<std::vector<uint8_t>> queue_;
    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::condition_variable idleCv_;
    bool busy_ = false;  // the worker holds a cubin taken off the queue
    bool stop_ = false;
    ClientThread worker_;
    bool working_ = false;  // the worker started: without it no cubin is kept
    bool lostTold_ = false;  // the worker's: a cubin it could not keep was said
    void keep_(std::vector<uint8_t> cubin);
};

}  // namespace mervo
