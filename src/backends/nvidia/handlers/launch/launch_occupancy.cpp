#include "backends/nvidia/handlers/launch/launch_occupancy.h"

#include <algorithm>

#include "core/util/time_utils.h"

namespace mervo {

namespace {

// 64-bit throughout: block sizes and per-block figures come from records and
// calls we do not control, and their products overflow 32 bits.
float Ratio(int64_t blocks, int64_t warpsPerBlock, int64_t maxWarpsPerSM) {
    const float v = static_cast<float>(blocks * warpsPerBlock) / static_cast<float>(maxWarpsPerSM);
    return std::min(v, 1.0f);
}

}  // namespace

KernelOccupancy ComputeOccupancy(int32_t blockX, int32_t blockY, int32_t blockZ, int32_t regsPerThread,
                                 int32_t sharedPerBlock, const SmProps& sm) {
    KernelOccupancy o;
    if (sm.warpSize <= 0) return o;  // a device reporting no warps: nothing to divide by
    const int64_t warpSize = sm.warpSize;
    const int64_t threadsPerBlock = int64_t{blockX} * blockY * blockZ;
    const int64_t warpsPerBlock = (threadsPerBlock + warpSize - 1) / warpSize;
    const int64_t maxWarpsPerSM = sm.maxThreadsPerSM / warpSize;
    const int64_t byWarps = warpsPerBlock > 0 ? maxWarpsPerSM / warpsPerBlock : 0;
    const int64_t regsPerBlock = ((int64_t{regsPerThread} * warpSize + 255) / 256) * warpsPerBlock * 256;
    const int64_t byRegs = (regsPerThread > 0 && regsPerBlock > 0) ? sm.regsPerSM / regsPerBlock : byWarps;
    const int64_t bySmem = sharedPerBlock > 0 ? sm.sharedMemPerSM / sharedPerBlock : byWarps;
    o.maxActiveBlocks = static_cast<int32_t>(std::min<int64_t>({byWarps, byRegs, bySmem, sm.maxBlocksPerSM}));
    if (warpsPerBlock <= 0 || maxWarpsPerSM <= 0) return o;

    o.occupancy = Ratio(o.maxActiveBlocks, warpsPerBlock, maxWarpsPerSM);
    o.regOccupancy = Ratio(byRegs, warpsPerBlock, maxWarpsPerSM);
    o.smemOccupancy = Ratio(bySmem, warpsPerBlock, maxWarpsPerSM);
    o.warpOccupancy = Ratio(byWarps, warpsPerBlock, maxWarpsPerSM);
    o.blockOccupancy = Ratio(sm.maxBlocksPerSM, warpsPerBlock, maxWarpsPerSM);

    float least = o.warpOccupancy;
    if (o.regOccupancy < least) {
        least = o.regOccupancy;
        o.limitingResource = "registers";
    }
    if (o.smemOccupancy < least) {
        least = o.smemOccupancy;
        o.limitingResource = "shared_mem";
    }
    if (o.blockOccupancy < least) o.limitingResource = "blocks";
    return o;
}

namespace {

// Returns `memo`: the caller then reads it without finding the thread's block again.
[[gnu::noinline]] const OccupancyMemo& ComputeOccupancyMemo(OccupancyMemo& memo, const LaunchShape& shape) {
    memo.valid = false;
    const KernelOccupancy o = ComputeOccupancy(shape.blockX, shape.blockY, shape.blockZ, shape.regsPerThread,
                                               shape.sharedPerBlock, GetSMProps(shape.device));
    memo.value = {o.occupancy, o.regOccupancy, o.smemOccupancy, o.warpOccupancy, o.blockOccupancy, o.maxActiveBlocks};
    CopyFixedText(memo.limiting, o.limitingResource);
    memo.shape = shape;
    memo.valid = true;
    return memo;
}

}  // namespace

// A shape the memo does not hold. `memos`: the calling thread's (null: none,
// the occupancy is worked out anew). The fields one by one: the hit's caller
// then builds no shape in memory.
[[gnu::noinline]] void SetNewOccupancy(ActivityRecord& rec, NameMemos* memos, int32_t device, int32_t blockX,
                                       int32_t blockY, int32_t blockZ, int32_t regsPerThread, int32_t sharedPerBlock) {
    const LaunchShape shape{device, blockX, blockY, blockZ, regsPerThread, sharedPerBlock};
    OccupancyMemo scratch;
    WriteOccupancy(rec, ComputeOccupancyMemo(memos != nullptr ? memos->occupancy : scratch, shape));
}

}  // namespace mervo
