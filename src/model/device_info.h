/*
 * Two plain GPU value types. DeviceSample holds readings that change between samples, and
 * GpuStaticDeviceInfo holds properties that stay fixed for a device. event_models.cpp writes both
 * field by field into JSON arrays, and it compares vendor as an exact string to split the static
 * list by vendor.
 */
#pragma once

#include <cstdint>
#include <string>

namespace mervo {

// One sample of one GPU's changing state. A value the collector cannot read stays 0 / empty.
struct DeviceSample {
    int32_t id = 0;
    std::string name;
    std::string uuid;
    std::string vendor;
    int32_t pci_bus = 0;
    uint64_t free_mib = 0;
    uint64_t total_mib = 0;
    uint64_t used_mib = 0;
    uint32_t util_gpu_pct = 0;
    uint32_t util_mem_pct = 0;
    uint32_t temp_c = 0;
    uint32_t power_mw = 0;
    uint32_t clk_gfx_mhz = 0;
    uint32_t clk_sm_mhz = 0;
    uint32_t clk_mem_mhz = 0;
    uint32_t fan_speed_pct = 0;
    uint32_t temp_mem_c = 0;
    uint32_t temp_junction_c = 0;
    uint32_t voltage_mv = 0;
    uint64_t energy_uj = 0;
    uint64_t ecc_corrected = 0;
    uint64_t ecc_uncorrected = 0;
    bool throttle_pwr = false;
    bool throttle_therm = false;
    uint64_t pcie_rx_bw_bps = 0;
    uint64_t pcie_tx_bw_bps = 0;
};

// A GPU's fixed properties.
struct GpuStaticDeviceInfo {
    int32_t id = 0;
    std::string name;
    std::string uuid;
    // This is compared case-sensitively against "NVIDIA" and "AMD" when the job_start line builds
    // its per-vendor lists, so any other spelling lands only in the full list.
    std::string vendor;
    std::string architecture;
    int32_t compute_major = 0;
    int32_t compute_minor = 0;
    int32_t l2_cache_size_bytes = 0;
    int32_t shared_mem_per_block_bytes = 0;
    int32_t regs_per_block = 0;
    int32_t multi_processor_count = 0;
    int32_t warp_size = 0;
};

}  // namespace mervo
