/*
 * Plain row structs, one per kind of batch line: kernel launches (with a separate detail row),
 * memory copies, scope begin and end marks, profile samples, synchronization events, memory
 * allocations, and device and host metric samples. Every numeric member defaults to zero, so a
 * default-constructed row is all zeros. The structs hold values only, with no methods or shared
 * state.
 */
#pragma once

// Rows of the batch lines. ts_ns is absolute wall-clock time; lines carry it
// relative to the batch's first row as "dt_ns".

#include <cstdint>
#include <string>

namespace mervo {

// One row per kernel launch, holding only fixed-width numbers so it stays cheap to copy;
// KernelDetailRow carries the same corr_id member as the key that pairs the two rows.
struct KernelBatchRow {
    int64_t ts_ns = 0;
    uint32_t kernel_id = 0;
    uint32_t stream_id = 0;
    int64_t duration_ns = 0;
    uint32_t corr_id = 0;
    int32_t dyn_shared = 0;
    int32_t num_regs = 0;
    uint8_t has_details = 0;
    uint8_t external_kind = 0;
    uint64_t external_id = 0;
};

// Unlike the batch rows, this one owns several std::string members, so copying or moving it
// touches heap storage.
struct KernelDetailRow {
    uint32_t corr_id = 0;
    std::string session_id;
    int32_t pid = 0;
    std::string app;
    int32_t grid_x = 0;
    int32_t grid_y = 0;
    int32_t grid_z = 0;
    int32_t block_x = 0;
    int32_t block_y = 0;
    int32_t block_z = 0;
    int32_t static_shared = 0;
    int32_t local_bytes = 0;
    int32_t const_bytes = 0;
    float occupancy = 0.0f;
    float reg_occupancy = 0.0f;
    float smem_occupancy = 0.0f;
    float warp_occupancy = 0.0f;
    float block_occupancy = 0.0f;
    // Because the array has a fixed 16 bytes, a longer name has to be cut to fit before it is
    // stored here.
    char limiting_resource[16] = {};  // may lack a terminating NUL; read with a bound
    int32_t max_active_blocks = 0;
    uint32_t local_mem_total_bytes = 0;
    uint32_t local_mem_per_thread_bytes = 0;
    uint8_t cache_config_requested = 0;
    uint8_t cache_config_executed = 0;
    uint32_t shared_mem_executed_bytes = 0;
    std::string user_scope;
    std::string stack_trace;
};

struct MemcpyBatchRow {
    int64_t ts_ns = 0;
    uint32_t stream_id = 0;
    int64_t duration_ns = 0;
    uint64_t bytes = 0;
    uint32_t copy_kind = 0;
    uint32_t corr_id = 0;
};

struct ScopeBatchRow {
    int64_t ts_ns = 0;
    uint64_t scope_instance_id = 0;
    uint32_t name_id = 0;
    uint8_t event_type = 0;  // 0 begin, 1 end
    int32_t depth = 0;
};

struct ProfileSampleBatchRow {
    int64_t ts_ns = 0;
    uint32_t corr_id = 0;
    uint32_t device_id = 0;
    uint32_t function_id = 0;
    uint32_t pc_offset = 0;
    uint32_t metric_id = 0;
    uint64_t metric_value = 0;
    uint32_t stall_reason = 0;
    uint8_t sample_kind = 0;  // 0 stall, 1 metric, 2 instruction presence
    uint32_t scope_name_id = 0;
    uint32_t source_file_id = 0;
    uint32_t source_line = 0;
};

struct SynchronizationEventBatchRow {
    int64_t ts_ns = 0;
    int64_t duration_ns = 0;
    uint8_t sync_type = 0;
    uint32_t stream_id = 0;
    uint32_t event_id = 0;
    uint32_t context_id = 0;
    uint32_t corr_id = 0;
    uint32_t function_id = 0;
};

struct MemoryAllocEventBatchRow {
    int64_t ts_ns = 0;
    int64_t duration_ns = 0;
    uint8_t memory_op = 0;
    uint8_t memory_kind = 0;
    uint64_t address = 0;
    uint64_t bytes = 0;
    uint32_t device_id = 0;
    uint32_t stream_id = 0;
    uint32_t corr_id = 0;
};

struct DeviceMetricBatchRow {
    int64_t ts_ns = 0;
    // This device_id is signed, while ProfileSampleBatchRow and MemoryAllocEventBatchRow use
    // uint32_t for theirs, so code that joins the two kinds needs a cast.
    int32_t device_id = 0;
    uint32_t gpu_util = 0;
    uint32_t mem_util = 0;
    uint32_t temp_c = 0;
    uint32_t power_mw = 0;
    uint64_t used_mib = 0;
    uint64_t total_mib = 0;
    uint32_t clock_sm = 0;
    // Extended fields: a batch lists them only when one of its rows has one non-zero.
    uint32_t fan_speed_pct = 0;
    uint32_t temp_mem_c = 0;
    uint32_t temp_junction_c = 0;
    uint32_t voltage_mv = 0;
    uint64_t energy_uj = 0;
    uint32_t clock_mem = 0;
    uint64_t pcie_bw_bps = 0;
    uint64_t ecc_corrected = 0;
    uint64_t ecc_uncorrected = 0;
};

struct HostMetricBatchRow {
    int64_t ts_ns = 0;
    uint32_t cpu_pct_x100 = 0;
    uint64_t ram_used_mib = 0;
    uint64_t ram_total_mib = 0;
};

}  // namespace mervo
