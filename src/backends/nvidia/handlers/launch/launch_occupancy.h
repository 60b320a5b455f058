#pragma once
// A launch's theoretical occupancy, and the per-thread memos a record's join
// reads: the occupancy of the shape met last and the kernel name met last.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backends/nvidia/cuda_utils.h"
#include "core/ring/activity_record.h"

namespace mervo {

// Theoretical occupancy of one launch on one SM.
struct KernelOccupancy {
    int32_t maxActiveBlocks = 0;
    float occupancy = 0.0f;
    float regOccupancy = 0.0f;
    float smemOccupancy = 0.0f;
    float warpOccupancy = 0.0f;
    float blockOccupancy = 0.0f;
    const char* limitingResource = "warps";  // "warps", "registers", "shared_mem" or "blocks"
};

KernelOccupancy ComputeOccupancy(int32_t blockX, int32_t blockY, int32_t blockZ, int32_t regsPerThread,
                                 int32_t sharedPerBlock, const SmProps& sm);

// What a record's occupancy depends on; the device's properties never change
// once read.
struct LaunchShape {
    int32_t device = -1;
    int32_t blockX = 0, blockY = 0, blockZ = 0;
    int32_t regsPerThread = 0;
    int32_t sharedPerBlock = 0;
    // Field by field: inlined, the fields are compared where they are read.
    bool operator==(const LaunchShape& o) const {
        return device == o.device && blockX == o.blockX && blockY == o.blockY && blockZ == o.blockZ &&
               regsPerThread == o.regsPerThread && sharedPerBlock == o.sharedPerBlock;
    }
};

// A record's occupancy numbers, in the order of its fields: written with one copy.
struct OccupancyFields {
    float occupancy = 0.0f;
    float regOccupancy = 0.0f;
    float smemOccupancy = 0.0f;
    float warpOccupancy = 0.0f;
    float blockOccupancy = 0.0f;
    int32_t maxActiveBlocks = 0;
};
constexpr size_t kOccupancyAt = offsetof(ActivityRecordCommonFields, occupancy);
static_assert(offsetof(ActivityRecordCommonFields, reg_occupancy) == kOccupancyAt + 4);
static_assert(offsetof(ActivityRecordCommonFields, smem_occupancy) == kOccupancyAt + 8);
static_assert(offsetof(ActivityRecordCommonFields, warp_occupancy) == kOccupancyAt + 12);
static_assert(offsetof(ActivityRecordCommonFields, block_occupancy) == kOccupancyAt + 16);
static_assert(offsetof(ActivityRecordCommonFields, max_active_blocks) == kOccupancyAt + 20);
static_assert(sizeof(OccupancyFields) == 24);

// The occupancy of the launch shape this thread met last, with its limiting
// resource padded to the record's field: a program launches few shapes, and
// the buffer thread meets the same one record after record.
struct OccupancyMemo {
    bool valid = false;
    LaunchShape shape;
    OccupancyFields value;
    char limiting[sizeof(ActivityRecord::limiting_resource)] = {};
};

// A thread's memos, in one thread-local: a record reads both, and each
// thread-local costs a look-up of its own.
struct NameMemos {
    OccupancyMemo occupancy;
    // The last kernel name's id: CUPTI gives a kernel's records one name pointer.
    const char* name = nullptr;
    const char* nameKept = nullptr;  // the name table's copy, to compare by content
    uint32_t nameId = 0;
};

inline void WriteOccupancy(ActivityRecord& rec, const OccupancyMemo& memo) {
    char* common = reinterpret_cast<char*>(static_cast<ActivityRecordCommonFields*>(&rec));
    std::memcpy(common + kOccupancyAt, &memo.value, sizeof memo.value);
    std::memcpy(rec.limiting_resource, memo.limiting, sizeof(rec.limiting_resource));
}

// A shape the memo does not hold. `memos`: the calling thread's (null: none,
// the occupancy is worked out anew). The fields one by one: the hit's caller
// then builds no shape in memory.
[[gnu::noinline]] void SetNewOccupancy(ActivityRecord& rec, NameMemos* memos, int32_t device, int32_t blockX,
                                       int32_t blockY, int32_t blockZ, int32_t regsPerThread, int32_t sharedPerBlock);

// Inline, the memo's hit: the record after record case.
inline void SetOccupancy(ActivityRecord& rec, const LaunchShape& shape, NameMemos* memos) {
    if (memos != nullptr && memos->occupancy.valid && memos->occupancy.shape == shape) [[likely]] {
        WriteOccupancy(rec, memos->occupancy);
        return;
    }
    SetNewOccupancy(rec, memos, shape.device, shape.blockX, shape.blockY, shape.blockZ, shape.regsPerThread,
                    shape.sharedPerBlock);
}

}  // namespace mervo
