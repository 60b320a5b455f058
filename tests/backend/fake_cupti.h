#pragma once
// Test-only stand-in for the CUPTI and CUDA runtime calls the backend makes.
// Linked into a test executable, its definitions take the place of the real
// libraries' for libmervo. It records every call, answers with programmed
// results, and delivers activity buffers built from CUPTI record structs.

#include <cuda.h>
#include <cupti.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

struct State {
    CUptiResult subscribeResult = CUPTI_SUCCESS;
    CUptiResult registerResult = CUPTI_SUCCESS;
    std::map<int, CUptiResult> enableResult;  // by activity kind; default success
    std::map<uint32_t, CUptiResult> domainResult;
    // CUPTI's clock read at `since`; it runs on with the host's steady clock, as
    // CUPTI's own clock does. SetCuptiClock sets both.
    uint64_t timestamp = 5000;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    CUptiResult timestampResult = CUPTI_SUCCESS;
    size_t droppedPerBuffer = 0;
    CUptiResult pushResult = CUPTI_SUCCESS;
    // Driver side: whether a context is (or can be made) current.
    bool haveContext = false;
    uint32_t deviceId = 0;

    // What happened, in order: "subscribe", "unsubscribe", "domain D", "callback D C",
    // "register", "enable K", "disable K", "sync", "flush", "deviceId".
    std::vector<std::string> calls;
    bool subscribed = false;
    CUpti_CallbackFunc callback = nullptr;
    void* userdata = nullptr;
    CUpti_BuffersCallbackRequestFunc requested = nullptr;
    CUpti_BuffersCallbackCompleteFunc completed = nullptr;
    // Buffers handed to the backend at the next cuptiActivityFlushAll.
    std::vector<std::vector<uint8_t>> queued;
};

// Serialises access to the state; the stand-in calls take it briefly.
std::mutex& Mutex();
State& Get();
void Reset();
std::vector<std::string> Calls();
// CUPTI's clock reads `ts` now.
void SetCuptiClock(uint64_t ts);
void Note(std::string call);
std::vector<std::string> CallsStartingWith(const std::string& prefix);

// Records in the stand-in's buffer layout: a 64-bit size, then the record.
class Buffer {
public:
    template <typename R>
    Buffer& add(const R& record) {
        return addRaw(&record, sizeof(R));
    }
    Buffer& addRaw(const void* p, size_t n);
    // A record the parser refuses (it reports CUPTI_ERROR_INVALID_KIND there).
    Buffer& addBroken();
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // Asks the backend for a buffer, fills it and completes it on this thread.
    void deliver() const;
    // Leaves it for the next forced flush.
    void queue() const;

private:
    std::vector<uint8_t> bytes_;
};

// Calls the subscriber callback as CUPTI would for an enabled callback.
void Fire(CUpti_CallbackDomain domain, uint32_t cbid, const void* cbdata);

}  // namespace fake
