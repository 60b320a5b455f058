/*
 * Replaces the CUPTI and CUDA runtime entry points the backend calls with scripted versions that
 * share one mutex-guarded State. Each replacement logs its call, returns the result a test
 * programmed, and keeps the subscriber and buffer callbacks it was given. Tests build activity
 * buffers with Buffer, whose layout puts a 64-bit padded size before each record. deliver() runs
 * the registered request and complete callbacks at once, while queue() parks the bytes until
 * cuptiActivityFlushAll hands them over. cuptiActivityGetNextRecord walks the same layout, and
 * Reset must run between tests because the State is one process-wide static.
 */
#include "backend/fake_cupti.h"

#include <cuda_runtime_api.h>
#include <cupti_target.h>

#include <cstdlib>

namespace fake {

// A function-local static, so the mutex is constructed on first use whatever order other statics
// start up in.
std::mutex& Mutex() {
    static std::mutex m;
    return m;
}
// The fake's own entry points read and write this State only while holding Mutex().
State& Get() {
    static State s;
    return s;
}
// Every field returns to its default, including the call log, both sets of callbacks, the queued
// buffers and the clock base, which restarts at now.
void Reset() {
    std::lock_guard<std::mutex> lock(Mutex());
    Get() = State{};
}
// Rebases the clock, so cuptiGetTimestamp returns ts plus the steady-clock time elapsed since this
// call.
void SetCuptiClock(uint64_t ts) {
    std::lock_guard<std::mutex> lock(Mutex());
    Get().timestamp = ts;
    Get().since = std::chrono::steady_clock::now();
}
// Returns a copy taken under the lock, so callers can iterate while other threads keep logging.
std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Get().calls;
}
// rfind(prefix, 0) can match only at position 0, which makes this a prefix test: "enable " keeps
// "enable 10" but not "disable 10".
std::vector<std::string> CallsStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& c : Calls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

void Note(std::string call) {
    std::lock_guard<std::mutex> lock(Mutex());
    Get().calls.push_back(std::move(call));
}

namespace {
// Size word marking a record the parser rejects; addBroken writes it and
// cuptiActivityGetNextRecord checks for it.
constexpr uint64_t kBroken = ~uint64_t{0};

// Runs CUPTI's buffer cycle: ask the backend for a buffer, copy the bytes in, then complete it
// with the scripted length as the valid size. The callbacks are copied out under the lock and
// called without it, because the backend's callbacks call back into the fake, which takes the same
// non-recursive mutex.
void Complete(const std::vector<uint8_t>& bytes) {
    CUpti_BuffersCallbackRequestFunc req;
    CUpti_BuffersCallbackCompleteFunc done;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        req = Get().requested;
        done = Get().completed;
    }
    // With no callbacks registered the bytes are discarded silently.
    if (!req || !done) return;
    uint8_t* buf = nullptr;
    size_t size = 0, maxRecords = 0;
    req(&buf, &size, &maxRecords);
    // A buffer too small for the scripted bytes aborts the process rather than truncating records.
    if (!buf || size < bytes.size()) std::abort();
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    // The valid size is the scripted length, so parsing stops after the scripted records even when
    // the backend's buffer is larger.
    done(nullptr, 0, buf, size, bytes.size());
}

CUresult FakeCtxGetCurrent(CUcontext* ctx) {
    std::lock_guard<std::mutex> lock(Mutex());
    *ctx = Get().haveContext ? reinterpret_cast<CUcontext>(0x1234) : nullptr;
    return CUDA_SUCCESS;
}
CUresult FakeCtxPushPop(CUcontext) { return CUDA_SUCCESS; }
CUresult FakeCtxPop(CUcontext* ctx) {
    *ctx = nullptr;
    return CUDA_SUCCESS;
}
CUresult FakeDeviceGet(CUdevice* dev, int ordinal) {
    *dev = ordinal;
    return CUDA_SUCCESS;
}
// Every device's primary context exists: the end of a session waits on it.
CUresult FakePrimaryCtxGetState(CUdevice, unsigned int* flags, int* active) {
    *flags = 0;
    *active = 1;
    return CUDA_SUCCESS;
}
}  // namespace

// Appends the payload rounded up to a multiple of 8 after an 8-byte size word. For n = 13, padded
// is 16 and 24 bytes are added, so the next size word stays 8-byte aligned. The stored size
// excludes the header, which is how the parser steps from record to record.
Buffer& Buffer::addRaw(const void* p, size_t n) {
    const size_t padded = (n + 7) & ~size_t{7};
    const uint64_t size = padded;
    const size_t at = bytes_.size();
    // resize zero-fills, so the padding after the payload is zero.
    bytes_.resize(at + 8 + padded, 0);
    std::memcpy(bytes_.data() + at, &size, 8);
    std::memcpy(bytes_.data() + at + 8, p, n);
    return *this;
}

// A 16-byte entry: an all-ones size word and 8 zero bytes.
Buffer& Buffer::addBroken() {
    const size_t at = bytes_.size();
    bytes_.resize(at + 16, 0);
    std::memcpy(bytes_.data() + at, &kBroken, 8);
    return *this;
}

// Runs on the calling thread, so the backend's completion callback has finished when this returns.
void Buffer::deliver() const { Complete(bytes_); }

// The next cuptiActivityFlushAll delivers queued buffers in the order they were queued.
void Buffer::queue() const {
    std::lock_guard<std::mutex> lock(Mutex());
    Get().queued.push_back(bytes_);
}

// Does nothing unless subscribed. The callback runs outside the lock so that it can call back into
// the fake.
void Fire(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata) {
    CUpti_CallbackFunc cb;
    void* user;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        if (!Get().subscribed) return;
        cb = Get().callback;
        user = Get().userdata;
    }
    cb(user, domain, cbid, cbdata);
}

}  // namespace fake

using fake::Get;
using fake::Mutex;

extern "C" {

CUptiResult CUPTIAPI cuptiSubscribe(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                                    void* userdata) {
    // Logged before the lock is taken, because Note locks the same mutex.
    fake::Note("subscribe");
    std::lock_guard<std::mutex> lock(Mutex());
    // A programmed failure wins even over the multiple-subscriber check.
    if (Get().subscribeResult != CUPTI_SUCCESS) return Get().subscribeResult;
    if (Get().subscribed) return CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED;
    Get().subscribed = true;
    Get().callback = callback;
    Get().userdata = userdata;
    *subscriber = reinterpret_cast<CUpti_SubscriberHandle>(0x5151);
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiUnsubscribe(CUpti_SubscriberHandle) {
    fake::Note("unsubscribe");
    std::lock_guard<std::mutex> lock(Mutex());
    // Only the flag is cleared. callback and userdata keep their values, and Fire stays silent
    // because it checks the flag.
    Get().subscribed = false;
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiEnableDomain(uint32_t enable, CUpti_SubscriberHandle, CUpti_CallbackDomain domain) {
    fake::Note("domain " + std::to_string(domain) + (enable ? "" : " off"));
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Get().domainResult.find(domain);
    return it == Get().domainResult.end() ? CUPTI_SUCCESS : it->second;
}

CUptiResult CUPTIAPI cuptiEnableCallback(uint32_t enable, CUpti_SubscriberHandle, CUpti_CallbackDomain domain,
                                         CUpti_CallbackId cbid) {
    fake::Note("callback " + std::to_string(domain) + " " + std::to_string(cbid) + (enable ? "" : " off"));
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiActivityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc requested,
                                                    CUpti_BuffersCallbackCompleteFunc completed) {
    fake::Note("register");
    std::lock_guard<std::mutex> lock(Mutex());
    // On a programmed failure no callbacks are stored, so later deliveries and flushes find
    // nothing registered.
    if (Get().registerResult != CUPTI_SUCCESS) return Get().registerResult;
    Get().requested = requested;
    Get().completed = completed;
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiActivityEnable(CUpti_ActivityKind kind) {
    // Logged before the result is looked up, so refused kinds also show in the log.
    fake::Note("enable " + std::to_string(kind));
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Get().enableResult.find(kind);
    return it == Get().enableResult.end() ? CUPTI_SUCCESS : it->second;
}

CUptiResult CUPTIAPI cuptiActivityDisable(CUpti_ActivityKind kind) {
    fake::Note("disable " + std::to_string(kind));
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiActivityFlushAll(uint32_t) {
    fake::Note("flush");
    std::vector<std::vector<uint8_t>> queued;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        // As CUPTI: refused while no buffer callbacks were registered.
        if (Get().completed == nullptr) return CUPTI_ERROR_INVALID_OPERATION;
        // Buffers queued while these completions run wait for the next flush.
        queued.swap(Get().queued);
    }
    // Completed after the lock is released, since Complete and the backend's callbacks take the
    // same mutex.
    for (auto& b : queued) fake::Complete(b);
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetTimestamp(uint64_t* timestamp) {
    std::lock_guard<std::mutex> lock(Mutex());
    // The base plus the elapsed steady-clock nanoseconds, so successive reads never go backwards.
    // On a programmed failure, 0 is written and the failure is returned.
    const auto ran = std::chrono::steady_clock::now() - Get().since;
    *timestamp = Get().timestampResult == CUPTI_SUCCESS
                     ? Get().timestamp + static_cast<uint64_t>(std::chrono::nanoseconds(ran).count())
                     : 0;
    return Get().timestampResult;
}

// A null *record starts at offset 0. Otherwise the size word sits 8 bytes before the current
// record and the next entry begins at that record's offset plus size. After a 24-byte entry at 0,
// the record is at 8 with size 16, so the next entry starts at 24. Fewer than 8 valid bytes left
// ends the walk, and the all-ones size word fails with *record left unchanged.
CUptiResult CUPTIAPI cuptiActivityGetNextRecord(uint8_t* buffer, size_t validBufferSizeBytes,
                                                CUpti_Activity** record) {
    size_t at = 0;
    if (*record) {
        const uint8_t* cur = reinterpret_cast<const uint8_t*>(*record);
        uint64_t size = 0;
        std::memcpy(&size, cur - 8, 8);
        at = static_cast<size_t>(cur - buffer) + size;
    }
    if (at + 8 > validBufferSizeBytes) return CUPTI_ERROR_MAX_LIMIT_REACHED;
    uint64_t size = 0;
    std::memcpy(&size, buffer + at, 8);
    if (size == ~uint64_t{0}) return CUPTI_ERROR_INVALID_KIND;
    *record = reinterpret_cast<CUpti_Activity*>(buffer + at + 8);
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiActivityGetNumDroppedRecords(CUcontext, uint32_t, size_t* dropped) {
    std::lock_guard<std::mutex> lock(Mutex());
    *dropped = Get().droppedPerBuffer;
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiGetDeviceId(CUcontext, uint32_t* deviceId) {
    fake::Note("deviceId");
    std::lock_guard<std::mutex> lock(Mutex());
    *deviceId = Get().deviceId;
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiDeviceGetChipName(CUpti_Device_GetChipName_Params* params) {
    params->pChipName = "GA100";
    return CUPTI_SUCCESS;
}

CUptiResult CUPTIAPI cuptiActivityPushExternalCorrelationId(CUpti_ExternalCorrelationKind, uint64_t) {
    std::lock_guard<std::mutex> lock(Mutex());
    return Get().pushResult;
}

CUptiResult CUPTIAPI cuptiActivityPopExternalCorrelationId(CUpti_ExternalCorrelationKind, uint64_t* lastId) {
    *lastId = 0;
    return CUPTI_ERROR_QUEUE_EMPTY;
}

}  // extern "C"

// The CUDA runtime calls the backend makes (C++ linkage, as the runtime header declares them).
cudaError_t CUDARTAPI cudaDeviceSynchronize(void) {
    fake::Note("sync");
    return cudaSuccess;
}

cudaError_t CUDARTAPI cudaFree(void*) { return cudaSuccess; }

cudaError_t CUDARTAPI cudaGetDeviceCount(int* count) {
    *count = 4;
    return cudaSuccess;
}

// Maps five driver symbol names to the fake functions above. Any other name yields a null pointer
// and not-found, and status may be null.
cudaError_t CUDARTAPI cudaGetDriverEntryPointByVersion(const char* symbol, void** funcPtr, unsigned int,
                                                       unsigned long long, cudaDriverEntryPointQueryResult* status) {
    void* fn = nullptr;
    if (std::strcmp(symbol, "cuCtxGetCurrent") == 0) fn = reinterpret_cast<void*>(&fake::FakeCtxGetCurrent);
    if (std::strcmp(symbol, "cuDeviceGet") == 0) fn = reinterpret_cast<void*>(&fake::FakeDeviceGet);
    if (std::strcmp(symbol, "cuCtxPushCurrent") == 0) fn = reinterpret_cast<void*>(&fake::FakeCtxPushPop);
    if (std::strcmp(symbol, "cuCtxPopCurrent") == 0) fn = reinterpret_cast<void*>(&fake::FakeCtxPop);
    if (std::strcmp(symbol, "cuDevicePrimaryCtxGetState") == 0) fn = reinterpret_cast<void*>(&fake::FakePrimaryCtxGetState);
    if (fn) {
        *funcPtr = fn;
        if (status) *status = cudaDriverEntryPointSuccess;
        return cudaSuccess;
    }
    *funcPtr = nullptr;
    if (status) *status = cudaDriverEntryPointSymbolNotFound;
    return cudaErrorSymbolNotFound;
}
