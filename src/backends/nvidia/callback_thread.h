#pragma once
// What the CUPTI callbacks keep per thread, in one thread-local block. A
// kernel launch passes through four callbacks (the runtime call and the driver
// call inside it, each entered and left), and in a shared library every
// thread-local lookup is a call into the dynamic linker: the backend looks the
// block up once per callback and hands it to the handler.
//
// Trivially destructible, like every thread-local of the client (see
// core/util/per_thread.h): it stays readable while its thread ends.

#include <cuda.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mervo {

struct CallbackThread {
    static constexpr uint32_t kNoSlot = UINT32_MAX;
    static constexpr size_t kScopeField = 62;  // LaunchMeta::kInlineScope

    // The callbacks in flight: this thread's counter (taken at its first
    // callback) and its depth in callbacks.
    std::atomic<int64_t>* callsInFlight = nullptr;
    bool ownsCallSlot = false;  // no other thread counts in it
    int64_t depth = 0;

    // The runtime launch open on this thread. A driver launch made inside it is
    // the runtime's own: its geometry goes to the runtime call's entry, which
    // this thread wrote and whose table slot it remembers.
    bool runtimeOpen = false;
    bool runtimeHasDims = false;  // its entry has geometry: a nested call adds none
    bool driverMerged = false;    // a driver launch was merged into it
    uint32_t runtimeCorrId = 0;
    uint32_t runtimeSlot = kNoSlot;  // its entry's slot when it began one; only a hint
    uint32_t mergedDriverCorrId = 0;
    uint64_t mergedEpoch = 0;  // the active backend's epoch when the callback last settled a driver launch
    uint64_t runtimeSession = 0;  // the launch table's session its entry began in
    CUcontext runtimeContext = nullptr;  // the context whose device its entry noted, if any

    // The kernel name launched last (KernelNameId): its address, which only
    // picks it, the name table's copy of its text, which is compared (a name of
    // any length, never copied here), and its id.
    const char* lastName = nullptr;
    const char* lastNameKept = nullptr;
    uint32_t lastNameId = 0;

    // The scope path noted last (NoteScope), as a launch entry takes it: it
    // holds while ThreadScopesVersion() stays at scopeVersion (0: none noted).
    uint64_t scopeVersion = 0;
    const uint64_t* scopesVersion = nullptr;  // ThreadScopesVersionAt(), once asked: no look-up per launch
    uint32_t scopeId = 0;
    int16_t scopeDepth = 0;
    char scope[kScopeField] = {};

    // The device of the last context seen (DeviceOfContext).
    CUcontext lastContext = nullptr;
    int32_t lastDevice = -1;
};

__attribute__((visibility("hidden"))) inline thread_local CallbackThread tl_callbackThread;

// The calling thread's block, looked up once: the compiler would otherwise look
// it up again (a call into the dynamic linker) wherever it ran short of registers.
[[gnu::always_inline]] inline CallbackThread& ThisThreadBlock() {
    CallbackThread* block = &tl_callbackThread;
    asm("" : "+r"(block));
    return *block;
}

}  // namespace mervo
