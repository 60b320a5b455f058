#pragma once
// Readable names of mangled C++ and CUDA symbols.

#include <string>

namespace mervo {
namespace core {

// Demangled Itanium-ABI name with every "[abi:...]" tag removed; the input
// unchanged when it is not a mangled name; "" for null or empty input. A name
// nvcc gave a function of internal linkage ("__nv_static_..._Z...") demangles
// from its "_Z" part, followed by " [<file>]" with the file part nvcc put in it
// (the file's name, dots as underscores), which tells same-named static
// kernels of two files apart.
std::string DemangleName(const char* name);

}  // namespace core
}  // namespace mervo
