#pragma once
// Readable names of mangled C++ and CUDA symbols.

#include <string>

namespace mervo {
namespace core {

// What a name's "[abi:...]" tags become. Kept, two names that differ only in
// a tag (numba gives each compiled variant of one function its own) stay two
// names; dropped, as for the frames of a call stack, where "[abi:cxx11]" on
// every function returning a string would only lengthen the text.
enum class AbiTags { Keep, Drop };

// Demangled Itanium-ABI name, its "[abi:...]" tags kept or removed; the input
// unchanged when it is not a mangled name; "" for null or empty input. A name
// nvcc gave a function of internal linkage ("__nv_static_..._Z...") demangles
// from its "_Z" part, followed by " [<file>]" with the file part nvcc put in it
// (the file's name, dots as underscores), which tells same-named static
// kernels of two files apart.
std::string DemangleName(const char* name, AbiTags tags = AbiTags::Keep);

}  // namespace core
}  // namespace mervo
