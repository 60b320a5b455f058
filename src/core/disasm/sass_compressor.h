#pragma once
// Shortens a function's instruction list: consecutive instructions that differ
// only in their numeric literals are written once, with a count.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mervo {

class SassCompressor {
public:
    struct CompressedEntry {
        uint32_t pc = 0;     // first instruction of the run
        std::string sass;    // its text
        uint32_t count = 1;  // instructions in the run, at least 1
    };

    // The instruction's shape: every numeric literal becomes "#". A digit right
    // after a letter is kept (register numbers: "R12" -> "R1#", "R2" stays).
    static std::string normalizeForCompare(const std::string& sass);

    // One entry per run of consecutive instructions of equal shape, in input order.
    static std::vector<CompressedEntry> compress(
        const std::vector<std::pair<uint32_t, std::string>>& instructions);
};

}  // namespace mervo
