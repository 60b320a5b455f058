// Stand-in libnvidia-ml.so.1 for a wedged driver: forwards every NVML call the
// client makes to the simulated NVML (loaded by its path), except that from
// the k-th call of one function on, that call never returns.
//   WEDGED_NVML_BLOCK=<function>:<k>   e.g. nvmlInit_v2:1, nvmlDeviceGetMemoryInfo:6
// Unset: nothing blocks.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backends/nvidia/collectors/nvml_api.h"

using namespace mervo::nvml;

namespace {

// Opens the simulated NVML once per process, on the first forwarded call; the static initialiser
// runs once even under concurrent callers. When dlopen fails, the error is printed once and every
// later call gets null.
void* Real() {
    static void* handle = [] {
        void* h = dlopen(WEDGED_NVML_REAL, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) std::fprintf(stderr, "wedged nvml: %s\n", dlerror());
        return h;
    }();
    return handle;
}

template <class F>
F Resolve(const char* name) {
    void* h = Real();
    // Null when the library did not load or lacks the symbol; the forwarders then return
    // NVML_ERROR_FUNCTION_NOT_FOUND.
    return h ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

struct Block {
    std::string function;
    // Position, counted from 1, of the first call that blocks; 0 or less disables blocking.
    long from = 0;
};

// Never destroyed: the stuck call reads it while the process exits.
const Block& Setting() {
    // Allocated and never freed, so it outlives static destruction; the environment is parsed only
    // once.
    static const Block& block = *[] {
        auto* b = new Block;
        const char* e = std::getenv("WEDGED_NVML_BLOCK");
        // The last colon splits name from count, so "a:b:3" gives function "a:b" and from 3. With
        // no colon, or the variable unset, from stays 0 and nothing blocks.
        const char* colon = e ? std::strrchr(e, ':') : nullptr;
        if (colon == nullptr) return b;
        b->function.assign(e, colon);
        b->from = std::atol(colon + 1);
        return b;
    }();
    return block;
}

// Counts the calls of `name`; the k-th and later ones of the named function never return.
void Gate(const char* name, std::atomic<long>& calls) {
    // Every call is counted, blocked or not. fetch_add hands each concurrent caller its own
    // number. For nvmlDeviceGetMemoryInfo:6, calls 1 to 5 pass and call 6 and each later one stops
    // here.
    const long n = calls.fetch_add(1) + 1;
    const Block& b = Setting();
    if (b.from <= 0 || b.function != name || n < b.from) return;
    std::fprintf(stderr, "wedged nvml: %s call %ld blocks\n", name, n);
    // pause returns after a handled signal, so the loop keeps the call stuck until the process
    // ends.
    for (;;) pause();
}

}  // namespace

// Each forwarder keeps its own call counter and resolved pointer. Gate runs before forwarding, so
// a blocked call never reaches the simulator.
#define WEDGED_FORWARD(name, params, args)                              \
    extern "C" nvmlReturn_t name params {                               \
        static std::atomic<long> calls{0};                              \
        static const auto real = Resolve<name##_fn>(#name);             \
        Gate(#name, calls);                                             \
        return real ? real args : NVML_ERROR_FUNCTION_NOT_FOUND;        \
    }

WEDGED_FORWARD(nvmlInit_v2, (), ())
WEDGED_FORWARD(nvmlShutdown, (), ())
WEDGED_FORWARD(nvmlDeviceGetCount_v2, (unsigned int* count), (count))
WEDGED_FORWARD(nvmlDeviceGetHandleByIndex_v2, (unsigned int i, nvmlDevice_t* d), (i, d))
WEDGED_FORWARD(nvmlDeviceGetName, (nvmlDevice_t d, char* s, unsigned int n), (d, s, n))
WEDGED_FORWARD(nvmlDeviceGetUUID, (nvmlDevice_t d, char* s, unsigned int n), (d, s, n))
WEDGED_FORWARD(nvmlDeviceGetPciInfo_v3, (nvmlDevice_t d, nvmlPciInfo_t* p), (d, p))
WEDGED_FORWARD(nvmlDeviceGetMemoryInfo, (nvmlDevice_t d, nvmlMemory_t* m), (d, m))
WEDGED_FORWARD(nvmlDeviceGetUtilizationRates, (nvmlDevice_t d, nvmlUtilization_t* u), (d, u))
WEDGED_FORWARD(nvmlDeviceGetTemperatureV, (nvmlDevice_t d, nvmlTemperature_t* t), (d, t))
WEDGED_FORWARD(nvmlDeviceGetPowerUsage, (nvmlDevice_t d, unsigned int* p), (d, p))
WEDGED_FORWARD(nvmlDeviceGetClockInfo, (nvmlDevice_t d, nvmlClockType_t t, unsigned int* c), (d, t, c))
WEDGED_FORWARD(nvmlDeviceGetCurrentClocksEventReasons, (nvmlDevice_t d, unsigned long long* r), (d, r))
WEDGED_FORWARD(nvmlDeviceGetFanSpeed_v2, (nvmlDevice_t d, unsigned int f, unsigned int* s), (d, f, s))
WEDGED_FORWARD(nvmlDeviceGetTotalEnergyConsumption, (nvmlDevice_t d, unsigned long long* e), (d, e))
WEDGED_FORWARD(nvmlDeviceGetMemoryErrorCounter,
               (nvmlDevice_t d, nvmlMemoryErrorType_t e, nvmlEccCounterType_t c, nvmlMemoryLocation_t l,
                unsigned long long* n),
               (d, e, c, l, n))
WEDGED_FORWARD(nvmlDeviceGetFieldValues, (nvmlDevice_t d, int n, nvmlFieldValue_t* v), (d, n, v))
WEDGED_FORWARD(nvmlDeviceGetPcieThroughput, (nvmlDevice_t d, nvmlPcieUtilCounter_t c, unsigned int* v), (d, c, v))

extern "C" const char* nvmlErrorString(nvmlReturn_t result) {
    // Not gated or counted: error strings always come straight from the simulator.
    static const auto real = Resolve<nvmlErrorString_fn>("nvmlErrorString");
    return real ? real(result) : nullptr;
}
