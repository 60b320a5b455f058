/*
 * Reads a kernel launch's grid, block, dynamic shared memory size and launched function out of a
 * CUPTI callback's parameter block into a LaunchGeometry. ReadGeometry picks the parameter struct
 * by domain and then by callback id, and hands it to one of two field readers: FromDim3 for
 * runtime structs carrying dim3 values, FromDriverFields for driver structs with one field per
 * axis. Only those readers, or the config branch, set hasDims, so an id not listed leaves the
 * geometry as the caller made it.
 */
#pragma once
// A launch's grid, block and shared memory, and its launched function, read
// from the callback's parameter block. Inline: a launch entry reads only the
// half of its domain.

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>

#include <cstdint>

#include "backends/nvidia/handlers/launch/launch_calls.h"
#include "backends/nvidia/handlers/launch_table.h"

namespace mervo::launch_calls {

// The parameter block of the __cudaLaunchKernel ids is read through this layout. FromDim3 uses
// gridDim, blockDim and sharedMem, and ReadGeometry takes kernel as the launched function.
struct CompilerLaunchParams {
    const void* kernel;
    dim3 gridDim;
    dim3 blockDim;
    void** args;
    size_t sharedMem;
    cudaStream_t stream;
};

// Fits any struct with dim3 gridDim and blockDim and an integer sharedMem. Casting through
// uint32_t keeps the low 32 bits of the byte count, so 49152 stays 49152.
template <typename P>
inline void FromDim3(LaunchGeometry& m, const P* p) {
    m.gridX = static_cast<int32_t>(p->gridDim.x);
    m.gridY = static_cast<int32_t>(p->gridDim.y);
    m.gridZ = static_cast<int32_t>(p->gridDim.z);
    m.blockX = static_cast<int32_t>(p->blockDim.x);
    m.blockY = static_cast<int32_t>(p->blockDim.y);
    m.blockZ = static_cast<int32_t>(p->blockDim.z);
    m.dynSharedBytes = static_cast<int32_t>(static_cast<uint32_t>(p->sharedMem));
    m.hasDims = true;
}

// Fits both the driver's launch parameter structs and a CUlaunchConfig, since they share these
// field names.
template <typename P>
inline void FromDriverFields(LaunchGeometry& m, const P* p) {
    m.gridX = static_cast<int32_t>(p->gridDimX);
    m.gridY = static_cast<int32_t>(p->gridDimY);
    m.gridZ = static_cast<int32_t>(p->gridDimZ);
    m.blockX = static_cast<int32_t>(p->blockDimX);
    m.blockY = static_cast<int32_t>(p->blockDimY);
    m.blockZ = static_cast<int32_t>(p->blockDimZ);
    m.dynSharedBytes = static_cast<int32_t>(p->sharedMemBytes);
    m.hasDims = true;
}

// Inline: a runtime launch's entry, its domain known, reads only its own half.
// `function`, when given, gets the launched function (the runtime's host
// function or kernel handle, the driver's function handle), null when unknown.
[[gnu::always_inline]] inline void ReadGeometry(CUpti_CallbackDomain domain, uint32_t cbid, const void* params,
                                                LaunchGeometry& m, const void** function = nullptr) {
    // With no parameter block, neither m nor *function is written.
    if (params == nullptr) return;
    // Any other domain value goes on to the driver switch below, where only driver launch ids
    // match.
    if (domain == kRuntime) {
        switch (cbid) {
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000:
                FromDim3(m, static_cast<const cudaLaunchKernel_v7000_params*>(params));
                if (function != nullptr) *function = static_cast<const cudaLaunchKernel_v7000_params*>(params)->func;
                return;
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000:
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000:
                FromDim3(m, static_cast<const cudaLaunchCooperativeKernel_v9000_params*>(params));
                if (function != nullptr)
                    *function = static_cast<const cudaLaunchCooperativeKernel_v9000_params*>(params)->func;
                return;
            case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000:
            case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000:
                FromDim3(m, static_cast<const CompilerLaunchParams*>(params));
                if (function != nullptr) *function = static_cast<const CompilerLaunchParams*>(params)->kernel;
                return;
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060:
            // The function is set before the config is checked. A null config still names the
            // kernel, but leaves hasDims false.
            case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060: {
                if (function != nullptr) *function = static_cast<const cudaLaunchKernelExC_v11060_params*>(params)->func;
                const cudaLaunchConfig_t* c = static_cast<const cudaLaunchKernelExC_v11060_params*>(params)->config;
                if (c == nullptr) return;
                m.gridX = static_cast<int32_t>(c->gridDim.x);
                m.gridY = static_cast<int32_t>(c->gridDim.y);
                m.gridZ = static_cast<int32_t>(c->gridDim.z);
                m.blockX = static_cast<int32_t>(c->blockDim.x);
                m.blockY = static_cast<int32_t>(c->blockDim.y);
                m.blockZ = static_cast<int32_t>(c->blockDim.z);
                // dynamicSmemBytes is size_t and is cut to 32 bits in the same way as in FromDim3.
                m.dynSharedBytes = static_cast<int32_t>(static_cast<uint32_t>(c->dynamicSmemBytes));
                m.hasDims = true;
                return;
            }
            // Other runtime ids in the launch tables give neither dims nor a function here. The
            // caller's defaults stand.
            default:
                return;
        }
    }
    switch (cbid) {
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz:
            FromDriverFields(m, static_cast<const cuLaunchKernel_params*>(params));
            if (function != nullptr) *function = static_cast<const cuLaunchKernel_params*>(params)->f;
            return;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz:
            FromDriverFields(m, static_cast<const cuLaunchCooperativeKernel_params*>(params));
            if (function != nullptr) *function = static_cast<const cuLaunchCooperativeKernel_params*>(params)->f;
            return;
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx:
        case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz: {
            if (function != nullptr) *function = static_cast<const cuLaunchKernelEx_params*>(params)->f;
            const CUlaunchConfig* c = static_cast<const cuLaunchKernelEx_params*>(params)->config;
            // A null config gives the function alone, with no dims.
            if (c != nullptr) FromDriverFields(m, c);
            return;
        }
        // Driver ids that are not launches, including graph and capture callbacks, leave
        // everything untouched.
        default:
            return;
    }
}


}  // namespace mervo::launch_calls
