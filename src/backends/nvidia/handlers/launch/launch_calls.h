#pragma once
// The callbacks the kernel launch handler takes and what each id is to it:
// tables made when the library loads and read by every launch callback.

#include <cupti.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace mervo::launch_calls {

using Pair = std::pair<CUpti_CallbackDomain, uint32_t>;
inline constexpr CUpti_CallbackDomain kDriver = CUPTI_CB_DOMAIN_DRIVER_API;
inline constexpr CUpti_CallbackDomain kRuntime = CUPTI_CB_DOMAIN_RUNTIME_API;

// The launch entry points of both APIs. 505/506 are what nvcc 13 emits for <<<>>>.
inline constexpr Pair kLaunchCallbacks[] = {
    {kRuntime, 13},  {kRuntime, 211}, {kRuntime, 213}, {kRuntime, 214}, {kDriver, 115},
    {kDriver, 116},  {kDriver, 117},  {kDriver, 307},  {kDriver, 442},  {kRuntime, 269},
    {kRuntime, 270}, {kRuntime, 272}, {kDriver, 477},  {kDriver, 478},  {kDriver, 480},
    {kRuntime, 430}, {kRuntime, 431}, {kDriver, 652},  {kDriver, 653},  {kRuntime, 505},
    {kRuntime, 506},
};

// Graph launches: their node records carry the launch's correlation id.
inline constexpr Pair kGraphLaunchCallbacks[] = {
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphLaunch_ptsz_v10000},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuGraphLaunch},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuGraphLaunch_ptsz},
};

// Instantiations: what a graph holds is known only here, so whether its
// launches are followed by node records is decided at their exit.
inline constexpr Pair kGraphInstantiateCallbacks[] = {
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiate_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiate_v12000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiateWithFlags_v11040},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiateWithParams_v12000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaGraphInstantiateWithParams_ptsz_v12000},
};

// Captures beginning and ending. While one is open, every launch asks whether
// its stream is being captured (a captured launch runs nothing and gets no
// record); the driver's answer also covers streams drawn into a capture by an
// event wait, which these callbacks never name.
inline constexpr Pair kCaptureBeginCallbacks[] = {
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_ptsz_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCaptureToGraph_v12030},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCaptureToGraph_ptsz_v12030},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_ptsz},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2_ptsz},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCaptureToGraph},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCaptureToGraph_ptsz},
};
inline constexpr Pair kCaptureEndCallbacks[] = {
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_v10000},
    {kRuntime, CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_ptsz_v10000},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture},
    {kDriver, CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture_ptsz},
};

inline bool IsPerThreadCaptureCall(uint32_t cbid) {
    return cbid == CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCapture_ptsz_v10000 ||
           cbid == CUPTI_RUNTIME_TRACE_CBID_cudaStreamBeginCaptureToGraph_ptsz_v12030 ||
           cbid == CUPTI_RUNTIME_TRACE_CBID_cudaStreamEndCapture_ptsz_v10000 ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCapture_v2_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuStreamBeginCaptureToGraph_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuStreamEndCapture_ptsz;
}

inline constexpr size_t kMaxCbid = 1024;
struct CallbackSet {
    std::bitset<kMaxCbid> driver, runtime;
    // Inline, as set below: the tables made at load then touch no page of code elsewhere.
    template <size_t N>
    [[gnu::always_inline]] void add(const Pair (&pairs)[N]) {
        for (const auto& [d, cbid] : pairs) (d == kDriver ? driver : runtime).set(cbid);
    }
    bool has(CUpti_CallbackDomain d, uint32_t cbid) const {
        if (cbid >= kMaxCbid) return false;
        if (d == kDriver) return driver.test(cbid);
        if (d == kRuntime) return runtime.test(cbid);
        return false;
    }
};

template <size_t N>
[[gnu::always_inline]] inline CallbackSet SetOf(const Pair (&pairs)[N]) {
    CallbackSet s;
    s.add(pairs);
    return s;
}

// What a callback id is to this handler, one byte per id and domain: built
// when the library loads, read by every callback with one load.
enum class CallKind : uint8_t { Launch = 0, GraphLaunch = 1, Capture = 2, GraphInstantiate = 3 };
struct CallKinds {
    CallKind of[2][kMaxCbid] = {};  // [driver, runtime]: Launch for ids that are not ours
    template <size_t N>
    [[gnu::always_inline]] void set(const Pair (&pairs)[N], CallKind kind) {
        for (const auto& [d, cbid] : pairs) of[d == kDriver ? 0 : 1][cbid] = kind;
    }
    CallKind at(CUpti_CallbackDomain d, uint32_t cbid) const {
        if (cbid >= kMaxCbid || (d != kDriver && d != kRuntime)) return CallKind::Launch;
        return of[d == kDriver ? 0 : 1][cbid];
    }
};
inline const CallKinds kCallKinds = [] {
    CallKinds k;
    k.set(kGraphLaunchCallbacks, CallKind::GraphLaunch);
    k.set(kGraphInstantiateCallbacks, CallKind::GraphInstantiate);
    k.set(kCaptureBeginCallbacks, CallKind::Capture);
    k.set(kCaptureEndCallbacks, CallKind::Capture);
    return k;
}();
inline const CallbackSet kAllSet = [] {
    CallbackSet s = SetOf(kLaunchCallbacks);
    s.add(kGraphLaunchCallbacks);
    s.add(kGraphInstantiateCallbacks);
    s.add(kCaptureBeginCallbacks);
    s.add(kCaptureEndCallbacks);
    return s;
}();

}  // namespace mervo::launch_calls
