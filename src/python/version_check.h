#pragma once
// The interpreter check made before the module is set up. Kept apart from the
// module body so the rule can be exercised without a second interpreter.

#include <cstring>
#include <string>

namespace mervo::python {

inline constexpr const char* kCompiledPythonVersion = "3.13";

// Empty when `runtimeVersion` is a 3.13 interpreter ("3.13", "3.13.1 ..."), else the
// ImportError text. "3.130" is refused: a digit may not follow the minor number.
inline std::string pythonVersionMismatch(const char* runtimeVersion) {
    const char* rt = runtimeVersion ? runtimeVersion : "";
    const size_t n = std::strlen(kCompiledPythonVersion);
    if (std::strncmp(rt, kCompiledPythonVersion, n) == 0 && !(rt[n] >= '0' && rt[n] <= '9')) {
        return {};
    }
    return std::string("Python version mismatch: module was compiled for Python ") +
           kCompiledPythonVersion + ", but the interpreter version is incompatible: " + rt + ".";
}

}  // namespace mervo::python
