#include "core/util/demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string_view>

namespace mervo {
namespace core {

namespace {

// Reads the decimal number at the front of `s` and drops it; false when none.
bool takeCount(std::string_view& s, size_t* n) {
  size_t i = 0;
  size_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 9) v = v * 10 + static_cast<size_t>(s[i++] - '0');
  if (i == 0) return false;
  s.remove_prefix(i);
  *n = v;
  return true;
}

// nvcc gives a function of internal linkage in a relocatable-device-code build
// a device name "__nv_static_<n>__<tag>_Z...", where the <n> characters of
// <tag> are "<hash>_<len>_<file>_<hash>_" and <file> is the source file's name
// with its dots made underscores. Splits such a name into its mangled part and
// <file>; false for any other name.
bool splitInternalLinkage(std::string_view name, std::string_view* mangled, std::string_view* file) {
  static constexpr std::string_view kPrefix = "__nv_static_";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = name.substr(kPrefix.size());
  size_t tagLen = 0;
  if (!takeCount(rest, &tagLen) || rest.substr(0, 2) != "__") return false;
  rest.remove_prefix(2);
  if (rest.size() <= tagLen || rest.substr(tagLen, 2) != "_Z") return false;
  std::string_view tag = rest.substr(0, tagLen);
  *mangled = rest.substr(tagLen);
  *file = {};
  const size_t underscore = tag.find('_');
  if (underscore != std::string_view::npos) {
    tag.remove_prefix(underscore + 1);
    size_t fileLen = 0;
    if (takeCount(tag, &fileLen) && tag.size() > fileLen && tag[0] == '_') *file = tag.substr(1, fileLen);
  }
  return true;
}

}  // namespace

std::string DemangleName(const char* name, AbiTags tags) {
  if (name == nullptr || *name == '\0') return {};
  // A kernel of internal linkage: its own name, and the file it belongs to so
  // that same-named kernels of two files stay apart.
  std::string_view mangled;
  std::string_view file;
  if (splitInternalLinkage(name, &mangled, &file)) {
    const std::string inner(mangled);
    std::string out = DemangleName(inner.c_str(), tags);
    if (out == inner) return name;  // not a name the demangler reads: whole, as any other
    if (!file.empty()) out.append(" [").append(file).append("]");
    return out;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return name;
  }
  std::string out(demangled);
  std::free(demangled);

  while (tags == AbiTags::Drop) {
    const size_t open = out.find("[abi:");
    if (open == std::string::npos) break;
    const size_t close = out.find(']', open);
    if (close == std::string::npos) break;
    out.erase(open, close - open + 1);
  }
  return out;
}

}  // namespace core
}  // namespace mervo
