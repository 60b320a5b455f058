#pragma once
// The cubins the resource handler captures, kept by the backend under their
// CRC for the profiling engines' source correlation.

#include <cstdint>
#include <vector>

namespace mervo {

// A captured cubin, stored by the backend under its CRC.
struct CubinInfo {
    std::vector<uint8_t> data;
    uint64_t crc = 0;
};

}  // namespace mervo
