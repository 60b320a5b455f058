/*
 * Builds a static description of each CUDA device from the runtime's device properties. sampleAll
 * gets the device count, reads each device's properties and copies its name, formatted UUID,
 * compute capability and a few per-block limits into a GpuStaticDeviceInfo. FormatUuid turns the
 * 16 raw UUID bytes into text, and NvidiaStaticInfoCollector passes the list through unchanged.
 */
#include "backends/nvidia/collectors/cuda_collector.h"

#include <cuda_runtime_api.h>

namespace mervo {
namespace nvidia {

std::string CudaCollector::FormatUuid(const unsigned char bytes[16]) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "GPU-";
    out.reserve(40);
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, so the 16 bytes split 4-2-2-2-6, which is
        // 8-4-4-4-12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

std::vector<GpuStaticDeviceInfo> CudaCollector::sampleAll() {
    std::vector<GpuStaticDeviceInfo> out;
    int count = 0;
    // A failed count query or zero devices gives an empty list.
    if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0) return out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        cudaDeviceProp prop{};
        // A device whose properties can't be read is skipped, so each id keeps the runtime's index
        // and the list may have gaps.
        if (cudaGetDeviceProperties(&prop, i) != cudaSuccess) continue;
        GpuStaticDeviceInfo info;
        info.id = i;
        // Forcing the last byte to zero bounds the copy into info.name even when the array is full
        // without a terminator.
        prop.name[sizeof(prop.name) - 1] = '\0';
        info.name = prop.name;
        info.uuid = FormatUuid(reinterpret_cast<const unsigned char*>(prop.uuid.bytes));
        info.vendor = "NVIDIA";
        info.compute_major = prop.major;
        info.compute_minor = prop.minor;
        info.l2_cache_size_bytes = prop.l2CacheSize;
        info.shared_mem_per_block_bytes = static_cast<int>(prop.sharedMemPerBlock);
        info.regs_per_block = prop.regsPerBlock;
        info.multi_processor_count = prop.multiProcessorCount;
        info.warp_size = prop.warpSize;
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace nvidia
}  // namespace mervo
