#include "core/util/demangle.h"

#include <gtest/gtest.h>

#include <string>

namespace mervo {
namespace {

TEST(DemangleName, Names) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"main", "main"},
      {"_Z", "_Z"},  // broken mangling comes back as is
      {"_Z9vectorAddPKfS0_Pfi", "vectorAdd(float const*, float const*, float*, int)"},
      // ABI tags stay: names that differ only in one are different functions.
      {"_ZN5mervo3fooB5cxx11Ev", "mervo::foo[abi:cxx11]()"},
      {"_ZN1a1fB2t1B2t2Ev", "a::f[abi:t1][abi:t2]()"},
      {"_ZN5mervo6detail3barB5cxx11IiEEvT_", "void mervo::detail::bar[abi:cxx11]<int>(int)"},
      {"_ZN6cudapy8__main__3fooB2v1E5ArrayIdLi1E1C7mutable7alignedE",
       "cudapy::__main__::foo[abi:v1](Array<double, 1, C, mutable, aligned>)"},
      {"_ZN6cudapy8__main__3fooB2v2E5ArrayIdLi1E1C7mutable7alignedE",
       "cudapy::__main__::foo[abi:v2](Array<double, 1, C, mutable, aligned>)"},
      {"_ZZ4mainENKUlPfE_clES_", "main::{lambda(float*)#1}::operator()(float*) const"},
      {"x[abi:y", "x[abi:y"},
      // Internal linkage in an nvcc -rdc=true build: the mangled part, and the file it came from.
      {"__nv_static_30__0d2f08a7_9_jacobi_cu_3dc991e0__Z12JacobiMethodPKfPKdfPdS3_S3_",
       "JacobiMethod(float const*, double const*, float, double*, double*, double*) [jacobi_cu]"},
      {"__nv_static_25__5e0bcea5_4_b_cu_50330816__ZN36_GLOBAL__N__5e0bcea5_4_b_cu_503308164anonEi",
       "(anonymous namespace)::anon(int) [b_cu]"},
      {"__nv_static_25__5e0bcea5_4_b_cu_50330816__Z5scaleIfEvPT_i", "void scale<float>(float*, int) [b_cu]"},
      // A tag whose file part does not parse: the name alone.
      {"__nv_static_6__abcdef_Z5scalePfi", "scale(float*, int)"},
      // Not of that form, or a mangled part that does not demangle: whole.
      {"__nv_static_25__5e0bcea5_4_b_cu_50330816_", "__nv_static_25__5e0bcea5_4_b_cu_50330816_"},
      {"__nv_static_25__5e0bcea5_4_b_cu_50330816__Zxyz", "__nv_static_25__5e0bcea5_4_b_cu_50330816__Zxyz"},
      {"__nv_static_99__5e0bcea5_4_b_cu_50330816__Z5scalePfi", "__nv_static_99__5e0bcea5_4_b_cu_50330816__Z5scalePfi"},
      {"__nv_static_x__a_Z1fv", "__nv_static_x__a_Z1fv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_EQ(core::DemangleName(c.in), c.out);
  }
}

// Frames of a call stack go without their tags, every tag of a name.
TEST(DemangleName, FrameNamesDropTheTags) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"_ZN5mervo3fooB5cxx11Ev", "mervo::foo()"},
      {"_ZN1a1fB2t1B2t2Ev", "a::f()"},
      {"_ZN5mervo6detail3barB5cxx11IiEEvT_", "void mervo::detail::bar<int>(int)"},
      {"x[abi:y", "x[abi:y"},  // no closing bracket: kept as is
      {"__nv_static_25__5e0bcea5_4_b_cu_50330816__ZN1a1fB2t1Ev", "a::f() [b_cu]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(core::DemangleName(c.in, core::AbiTags::Drop), c.out);
  }
}

}  // namespace
}  // namespace mervo
