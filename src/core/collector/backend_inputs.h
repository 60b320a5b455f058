#pragma once
// What a back end hands the collector besides the ring: SASS and PC samples,
// appended to the profile-sample batch, and cubins for the disassembly queue.
// Monitor::PushProfileSamples and Monitor::EnqueueCubinForDisassembly are these;
// back ends call them here, so that they need nothing of the monitor that
// drives them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/disasm/cubin_spill.h"

namespace mervo {

// One SASS metric sample handed to Monitor::PushProfileSamples.
struct ProfileSampleInput {
    int64_t timestamp_ns = 0;
    uint32_t corr_id = 0;
    uint32_t device_id = 0;
    std::string function_name;  // function-dictionary key, used unchanged
    uint32_t pc_offset = 0;
    std::string metric_name;  // empty: metric id 0
    uint64_t metric_value = 0;
    uint32_t stall_reason = 0;
    uint8_t sample_kind = 0;  // 0 stall sample, 1 metric sample
    std::string source_file;  // empty: file id 0
    uint32_t source_line = 0;
};

void PushProfileSamples(const std::vector<ProfileSampleInput>& samples);
void EnqueueCubinForDisassembly(uint64_t crc, const uint8_t* data, size_t size);
// A cubin in a spill file: only its place is queued.
void EnqueueCubinForDisassembly(uint64_t crc, SpilledCubin spilled);

}  // namespace mervo
