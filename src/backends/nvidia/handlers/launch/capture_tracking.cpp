#include "backends/nvidia/handlers/launch/capture_tracking.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <set>

#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/handlers/launch/launch_calls.h"
#include "backends/nvidia/handlers/launch/launch_geometry.h"

namespace mervo {

std::atomic<size_t> g_openCaptureStreams{0};

namespace {

using namespace launch_calls;

// Streams with a capture open, process-wide (a capture may outlive a stop and
// start). A set, not a count: the runtime's call and the driver call it makes
// inside name the same stream.
struct OpenCaptures {
    std::mutex mutex;
    std::set<CUstream> streams;
};

// Made when the library loads (no guard for callbacks to check), used by
// callbacks until the process ends.
OpenCaptures& g_captures = *new OpenCaptures();
OpenCaptures& Captures() { return g_captures; }

// A forked child has none of the parent's captures, and a parent thread may
// have held the lock at the fork: the set starts anew, the old one left behind.
void ForgetParentCaptures() {
    new (&g_captures) OpenCaptures();
    g_openCaptureStreams.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentCaptures);

bool IsPerThreadLaunch(CUpti_CallbackDomain domain, uint32_t cbid) {
    if (domain == kRuntime)
        return cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000 ||
               cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000 ||
               cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060 ||
               cbid == CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000;
    return cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz ||
           cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz;
}


bool ReadStream(CUpti_CallbackDomain domain, uint32_t cbid, const void* params, CUstream* stream) {
    if (params == nullptr) return false;
    if (domain == kRuntime) {
        switch (cbid) {
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000:
                *stream = static_cast<const cudaLaunchKernel_v7000_params*>(params)->stream;
                return true;
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000:
                *stream = static_cast<const cudaLaunchCooperativeKernel_v9000_params*>(params)->stream;
                return true;
            case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000:
            case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000:
                *stream = static_cast<const CompilerLaunchParams*>(params)->stream;
                return true;
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060: {
                const cudaLaunchConfig_t* c = static_cast<const cudaLaunchKernelExC_v11060_params*>(params)->config;
                if (c == nullptr) return false;
                *stream = c->stream;
                return true;
            }
            default:
                return false;
        }
    }
    switch (cbid) {
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz:
            *stream = static_cast<const cuLaunchKernel_params*>(params)->hStream;
            return true;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz:
            *stream = static_cast<const cuLaunchCooperativeKernel_params*>(params)->hStream;
            return true;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz: {
            const CUlaunchConfig* c = static_cast<const cuLaunchKernelEx_params*>(params)->config;
            if (c == nullptr) return false;
            *stream = c->hStream;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace


// Follows the begin and end of captures at their exits. Every begin and end
// call has the stream first in its parameter block.
void NoteCaptureCall(uint32_t cbid, const CUpti_CallbackData* cb, bool failed) {
    if (cb->callbackSite != CUPTI_API_EXIT || cb->functionParams == nullptr) return;
    CUstream stream = *static_cast<const CUstream*>(cb->functionParams);
    if (stream == nullptr && IsPerThreadCaptureCall(cbid)) stream = CU_STREAM_PER_THREAD;
    bool begin = false;
    for (const auto& [d, id] : kCaptureBeginCallbacks) begin = begin || id == cbid;
    OpenCaptures& open = Captures();
    std::lock_guard<std::mutex> lock(open.mutex);
    if (begin && !failed)
        open.streams.insert(stream);
    else if (!begin)
        open.streams.erase(stream);  // an end closes the capture whatever it returns
    g_openCaptureStreams.store(open.streams.size(), std::memory_order_relaxed);
}

bool LaunchWentToCapture(CUpti_CallbackDomain domain, uint32_t cbid, const void* params) {
    CUstream stream = nullptr;
    if (!ReadStream(domain, cbid, params, &stream)) return false;
    if (stream == nullptr && IsPerThreadLaunch(domain, cbid)) stream = CU_STREAM_PER_THREAD;
    CUstreamCaptureStatus status = CU_STREAM_CAPTURE_STATUS_NONE;
    return nvidia::DrvStreamIsCapturing(stream, &status) == CUDA_SUCCESS && status != CU_STREAM_CAPTURE_STATUS_NONE;
}

}  // namespace mervo
