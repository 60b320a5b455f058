#pragma once
// Cubin bytes kept for the disassembler outside memory: appended to one
// temporary file, removed from the directory at once, and read back one cubin
// at a time when its turn comes. What the client holds in memory of a spilled
// cubin is its place in the file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mervo {

class CubinSpill {
public:
    // Bytes one file takes at most: a cubin past it is not kept.
    static constexpr uint64_t kMaxBytes = uint64_t{4} << 30;

    CubinSpill() = default;
    ~CubinSpill();
    CubinSpill(const CubinSpill&) = delete;
    CubinSpill& operator=(const CubinSpill&) = delete;

    // Writes `size` bytes at the end of the file (made in /tmp at the first
    // call); false when it cannot be made or written, or past kMaxBytes.
    bool append(const void* data, size_t size, uint64_t* offset);
    // The bytes of one appended cubin; false when they cannot be read back.
    bool read(uint64_t offset, size_t size, std::vector<uint8_t>* out) const;

private:
    mutable std::mutex mu_;
    int fd_ = -1;
    bool failed_ = false;  // the file could not be made: no other try this session
    uint64_t end_ = 0;
};

// A cubin in a spill file.
struct SpilledCubin {
    std::shared_ptr<const CubinSpill> spill;
    uint64_t offset = 0;
    size_t size = 0;
};

}  // namespace mervo
