#pragma once
// Maps one instruction of a captured cubin (function name + PC offset inside
// the function) to the source file, directory and line of its line table.

#include <cstddef>
#include <cstdint>
#include <string>

namespace mervo::nvidia {

struct SourceCorrelation {
    std::string fileName;  // "" when unknown or on failure
    std::string dirName;   // "" when unknown or on failure
    uint32_t lineNumber = 0;
};

namespace CuptiSass {

// Stateless; any thread. The caller keeps the cubin bytes alive during the call.
// A failed look-up gives the empty record (and one error line with debug output).
SourceCorrelation sampleSourceCorrelation(const void* cubin, size_t cubinSize, const char* functionName,
                                          size_t pcOffset);

}  // namespace CuptiSass
}  // namespace mervo::nvidia
