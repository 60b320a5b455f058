/*
 * Checks the report's text helpers against fixed tables: durations, byte sizes, power and counts
 * in their units, text cut to a byte width without splitting UTF-8, kernel names shortened and
 * then told apart within one session, stall counter names, share bars, occupancy lines, and
 * conversions from double that clamp. Each test feeds a table of inputs through one helper and
 * compares exact strings, putting the input into the failure message so a failing row names
 * itself. Kernel names are tested two ways: shortKernelName on one name, then shownKernelNames on
 * a whole list, where the column a name gets depends on the other names in that list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "report/format.h"
#include "report/kernel_names.h"

namespace mervo::report {
namespace {

// The unit is chosen on the unrounded value, so 999.999 ms stays in ms and only then rounds to
// 1000.00, and 1 ms is the first value shown in ms. Anything under 1 ms, zero and negatives
// included, is shown in usec, so -2 ms reads -2000.00 usec.
TEST(ReportFormat, Durations) {
  struct Case {
    double ms;
    const char* text;
  } cases[] = {
      {1500, "1.50 s"},        {1000, "1.00 s"},         {999.999, "1000.00 ms"}, {12.5, "12.50 ms"},
      {1, "1.00 ms"},          {0.9999, "999.90 usec"},  {0.5, "500.00 usec"},  {0, "0.00 usec"},
      {-2, "-2000.00 usec"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.ms), c.text) << c.ms;
}

// Sizes switch unit at 1024 and at 1024*1024 bytes, with nothing above MB: 8 GiB reads 8192.0 MB
// and the largest uint64_t still prints in MB. As with durations, the unit comes before rounding:
// 1048575 bytes is 1023.999 KB, kept in KB and shown as 1024.0.
TEST(ReportFormat, BytesPowerCounts) {
  struct B {
    uint64_t bytes;
    const char* text;
  } bytes[] = {{0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},
               {1024, "1.0 KB"},     {49152, "48.0 KB"},      {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},  {8ull << 30, "8192.0 MB"}, {UINT64_MAX, "17592186044416.0 MB"}};
  for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;

  // Power under 1000 mW prints whole milliwatts, so 999.6 rounds up to 1000 mW without moving to
  // watts. From 1000 mW on it is watts with one decimal, so 245300 mW is 245.3 W.
  struct P {
    double mw;
    const char* text;
  } power[] = {{850, "850 mW"}, {999.6, "1000 mW"}, {1000, "1.0 W"}, {245300, "245.3 W"}};
  for (const auto& c : power) EXPECT_EQ(formatPower(c.mw), c.text) << c.mw;

  // Counts take a comma every three digits across the whole uint64_t range, with no separator
  // below 1000.
  struct C {
    uint64_t n;
    const char* text;
  } counts[] = {{0, "0"},           {999, "999"},         {1000, "1,000"},
                {100000, "100,000"}, {1234567, "1,234,567"}, {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for (const auto& c : counts) EXPECT_EQ(formatCount(c.n), c.text) << c.n;
}

// Widths are counted in bytes. A text at the width is kept whole. A longer one keeps the width
// minus three bytes and ends in three dots, so 39 bytes at width 38 become 35 letters and the
// dots.
TEST(ReportFormat, Truncation) {
  const std::string t38(38, 'a');
  EXPECT_EQ(truncateText(t38, 38), t38);
  EXPECT_EQ(truncateText(t38 + "b", 38), std::string(35, 'a') + "...");
  // An empty text stays empty; there is nothing to cut and no dots are added.
  EXPECT_EQ(truncateText("", 26), "");
  EXPECT_EQ(truncateText("abcdef", 2), "ab");  // no room for dots: never longer than asked
  // Names in UTF-8 are cut before the character that would be split.
  const std::string e = "\xc3\xa9";
  // The two-byte é sits at bytes 4 and 5 of a 9-byte text. Keeping 5 bytes would cut it in half,
  // so the cut falls back to 4 and the result is 7 bytes, one short of the width.
  EXPECT_EQ(truncateText("abcd" + e + "fgh", 8), "abcd...");
  // Here é ends at byte 5, so all five bytes are kept and the result fills the 8 bytes exactly.
  EXPECT_EQ(truncateText("abc" + e + "fghi", 8), "abc" + e + "...");
  // With no room for dots, the plain cut at 2 would split é, so only the a remains.
  EXPECT_EQ(truncateText("a" + e, 2), "a");
}

// A short name keeps the function name and at most the one scope just before it. It drops the
// parameters, a leading return type, anything from @ on and ABI tags, and shows template arguments
// only as <...>. Single colons separate scopes as double ones do. Angle brackets inside the
// parameters still give <...>. An unnamed namespace counts as one scope. A second leading word
// stays, as __global__ void kern() shows. An ABI tag with no closing bracket is left as it stands.
TEST(ReportFormat, ShortKernelNames) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"void kern(float*, int)", "kern"},
      {"void ns1::ns2::kern<float, 4>(float*, int)", "ns2::kern<...>"},
      {"void scale<float>(float*, float, int)", "scale<...>"},  // the README's example
      {"ns::kern(int)", "ns::kern"},
      {"int a::b::c::d(int)", "c::d"},
      {"kern(std::vector<int>)", "kern<...>"},
      {"__global__ void kern()", "void kern"},
      {"kernel_42", "kernel_42"},
      {"void ", ""},
      {"a:b:c", "b::c"},
      {"void relu(float*)@relu.cu", "relu"},
      {"relu@", "relu"},
      {"", ""},
      // Kernels in an unnamed namespace keep their name.
      {"(anonymous namespace)::saxpy(float, float const*, float*, int)", "(anonymous namespace)::saxpy"},
      {"void ns::(anonymous namespace)::k<int>(int)", "(anonymous namespace)::k<...>"},
      {"(anonymous namespace)::(anonymous namespace)::k()", "(anonymous namespace)::k"},
      // ABI tags tell kernels apart in the files; the column shows the short name.
      {"cudapy::__main__::foo[abi:v1](Array<double, 1, C, mutable, aligned>)", "__main__::foo<...>"},
      {"void ns::k[abi:v2]<int>(int)", "ns::k<...>"},
      {"a::b::f[abi:t1][abi:t2]()", "b::f"},
      {"f[abi:v1]()", "f"},
      {"f[abi:v1", "f[abi:v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortKernelName(c.name), c.shown) << c.name;
}

// One session's kernels: where short names would read the same in the
// column, what tells them apart; elsewhere the short name.
TEST(ReportFormat, KernelsToldApart) {
  // Most names here share a short name with another in the list. Each row shows what is added to
  // tell them apart: the template argument or lambda that differs, a file tag or ABI tag in
  // brackets, the parameters, a numbered lambda, or the scope further out.
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {R"(void at::native::vectorized_elementwise_kernel<4, at::native::CUDAFunctorOnSelf_add<float>, std::array<char*, 2ul> >(int, at::native::CUDAFunctorOnSelf_add<float>, std::array<char*, 2ul>))",
       "vectorized_e...<CUDAFunctorOnSelf_add>"},
      {R"(void at::native::vectorized_elementwise_kernel<4, at::native::FillFunctor<float>, std::array<char*, 1ul> >(int, at::native::FillFunctor<float>, std::array<char*, 1ul>))",
       "vectorized_elem...<FillFunctor<float>>"},
      {R"(void at::native::vectorized_elementwise_kernel<4, at::native::FillFunctor<c10::Half>, std::array<char*, 1ul> >(int, at::native::FillFunctor<c10::Half>, std::array<char*, 1ul>))",
       "vectorized_eleme...<FillFunctor<Half>>"},
      {R"(void at::native::vectorized_elementwise_kernel<4, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> >, std::array<char*, 3ul> >(int, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> >, std::array<char*, 3ul>))",
       "vectoriz...<BinaryFunctor<MulFunctor>>"},
      {R"(void at::native::vectorized_elementwise_kernel<4, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::DivFunctor<float> >, std::array<char*, 3ul> >(int, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::DivFunctor<float> >, std::array<char*, 3ul>))",
       "vectoriz...<BinaryFunctor<DivFunctor>>"},
      {R"(void at::native::vectorized_elementwise_kernel<4, at::native::(anonymous namespace)::launch_clamp_scalar(at::TensorIteratorBase&, c10::Scalar, c10::Scalar, at::native::detail::ClampLimits)::{lambda()#1}::operator()() const::{lambda()#7}::operator()() const::{lambda(float)#1}, std::array<char*, 2ul> >(int, at::native::(anonymous namespace)::launch_clamp_scalar(at::TensorIteratorBase&, c10::Scalar, c10::Scalar, at::native::detail::ClampLimits)::{lambda()#1}::operator()() const::{lambda()#7}::operator()() const::{lambda(float)#1}, std::array<char*, 2ul>))",
       "vectorized_ele...<launch_clamp_scalar>"},
      {R"(void at::native::vectorized_elementwise_kernel<4, at::native::GeluCUDAKernelImpl(at::TensorIteratorBase&, at::native::GeluType)::{lambda()#2}::operator()() const::{lambda()#2}::operator()() const::{lambda(float)#1}, std::array<char*, 2ul> >(int, at::native::GeluCUDAKernelImpl(at::TensorIteratorBase&, at::native::GeluType)::{lambda()#2}::operator()() const::{lambda()#2}::operator()() const::{lambda(float)#1}, std::array<char*, 2ul>))",
       "vectoriz...<GeluCUDAKernelImpl(float)>"},
      {R"(void at::native::vectorized_elementwise_kernel<4, at::native::GeluCUDAKernelImpl(at::TensorIteratorBase&, at::native::GeluType)::{lambda()#2}::operator()() const::{lambda()#4}::operator()() const::{lambda(c10::Half)#1}, std::array<char*, 2ul> >(int, at::native::GeluCUDAKernelImpl(at::TensorIteratorBase&, at::native::GeluType)::{lambda()#2}::operator()() const::{lambda()#4}::operator()() const::{lambda(c10::Half)#1}, std::array<char*, 2ul>))",
       "vectorize...<GeluCUDAKernelImpl(Half)>"},
      {R"(void at::native::elementwise_kernel<128, 2, at::native::gpu_kernel_impl_nocast<at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> > >(at::TensorIteratorBase&, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> > const&)::{lambda(int)#1}>(int, at::native::gpu_kernel_impl_nocast<at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> > >(at::TensorIteratorBase&, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> > const&)::{lambda(int)#1}))",
       "native::elementwise_kernel<MulFunctor>"},
      {R"(void at::native::elementwise_kernel<128, 2, at::native::gpu_kernel_impl_nocast<at::native::CUDAFunctorOnOther_add<float> >(at::TensorIteratorBase&, at::native::CUDAFunctorOnOther_add<float> const&)::{lambda(int)#1}>(int, at::native::gpu_kernel_impl_nocast<at::native::CUDAFunctorOnOther_add<float> >(at::TensorIteratorBase&, at::native::CUDAFunctorOnOther_add<float> const&)::{lambda(int)#1}))",
       "elementwise...<CUDAFunctorOnOther_add>"},
      {R"(void at::native::reduce_kernel<512, 1, at::native::ReduceOp<float, at::native::func_wrapper_t<float, at::native::sum_functor<float, float, float>::operator()(at::TensorIterator&)::{lambda(float, float)#1}>, unsigned int, float, 4> >(at::native::ReduceOp<float, at::native::func_wrapper_t<float, at::native::sum_functor<float, float, float>::operator()(at::TensorIterator&)::{lambda(float, float)#1}>, unsigned int, float, 4>))",
       "native::reduce_kernel<sum_functor>"},
      {R"(void at::native::reduce_kernel<512, 1, at::native::ReduceOp<float, at::native::MeanOps<float, float, float, float>, unsigned int, float, 4> >(at::native::ReduceOp<float, at::native::MeanOps<float, float, float, float>, unsigned int, float, 4>))",
       "native::reduce_kernel<MeanOps>"},
      {R"(void at::native::reduce_kernel<128, 4, at::native::ReduceOp<float, at::native::MaxOps<float>, unsigned int, float, 4> >(at::native::ReduceOp<float, at::native::MaxOps<float>, unsigned int, float, 4>))",
       "native::reduce_kernel<MaxOps>"},
      {R"(void at::native::index_elementwise_kernel<128, 4, at::native::gpu_index_kernel<at::native::index_kernel_impl<at::native::OpaqueType<4> >(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1}>(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>, at::native::index_kernel_impl<at::native::OpaqueType<4> >(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1} const&)::{lambda(int)#1}>(long, at::native::gpu_index_kernel<at::native::index_kernel_impl<at::native::OpaqueType<4> >(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1}>(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>, at::native::index_kernel_impl<at::native::OpaqueType<4> >(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1} const&)::{lambda(int)#1}))",
       "index_elementwis...<index_kernel_impl>"},
      {R"(void at::native::index_elementwise_kernel<128, 4, at::native::gpu_index_kernel<at::native::index_put_kernel_impl<at::native::OpaqueType<4> >(at::TensorIterator&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1}>(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>, at::native::index_put_kernel_impl<at::native::OpaqueType<4> >(at::TensorIterator&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1} const&)::{lambda(int)#1}>(long, at::native::gpu_index_kernel<at::native::index_put_kernel_impl<at::native::OpaqueType<4> >(at::TensorIterator&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1}>(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>, at::native::index_put_kernel_impl<at::native::OpaqueType<4> >(at::TensorIterator&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1} const&)::{lambda(int)#1}))",
       "index_elemen...<index_put_kernel_impl>"},
      {R"(void thrust::cuda_cub::core::_kernel_agent<thrust::cuda_cub::__parallel_for::ParallelForAgent<thrust::cuda_cub::__fill::functor<thrust::device_ptr<int>, int>, unsigned long>, thrust::cuda_cub::__fill::functor<thrust::device_ptr<int>, int>, unsigned long>(thrust::cuda_cub::__fill::functor<thrust::device_ptr<int>, int>, unsigned long))",
       "_kernel_agent<functor<device_ptr>>"},
      {R"(void thrust::cuda_cub::core::_kernel_agent<thrust::cuda_cub::__parallel_for::ParallelForAgent<thrust::cuda_cub::__transform::unary_transform_f<thrust::device_ptr<float>, thrust::device_ptr<float>, thrust::cuda_cub::__transform::no_stencil_tag, square, thrust::cuda_cub::__transform::always_true_predicate>, long>, thrust::cuda_cub::__transform::unary_transform_f<thrust::device_ptr<float>, thrust::device_ptr<float>, thrust::cuda_cub::__transform::no_stencil_tag, square, thrust::cuda_cub::__transform::always_true_predicate>, long>(thrust::cuda_cub::__transform::unary_transform_f<thrust::device_ptr<float>, thrust::device_ptr<float>, thrust::cuda_cub::__transform::no_stencil_tag, square, thrust::cuda_cub::__transform::always_true_predicate>, long))",
       "core::_kernel_agent<unary_transform_f>"},
      {R"(void cub::CUB_200200_800_NS::DeviceReduceKernel<cub::CUB_200200_800_NS::DeviceReducePolicy<float, unsigned int, cub::CUB_200200_800_NS::Sum>::Policy600, float*, unsigned int, cub::CUB_200200_800_NS::Sum, float>(float*, float*, unsigned int, cub::CUB_200200_800_NS::GridEvenShare<unsigned int>, cub::CUB_200200_800_NS::Sum))",
       "DeviceReduceKernel<Sum>"},
      {R"(void cub::CUB_200200_800_NS::DeviceReduceKernel<cub::CUB_200200_800_NS::DeviceReducePolicy<int, unsigned int, cub::CUB_200200_800_NS::Max>::Policy600, int*, unsigned int, cub::CUB_200200_800_NS::Max, int>(int*, int*, unsigned int, cub::CUB_200200_800_NS::GridEvenShare<unsigned int>, cub::CUB_200200_800_NS::Max))",
       "DeviceReduceKernel<Max>"},
      {R"(void cub::CUB_200200_800_NS::DeviceRadixSortOnesweepKernel<cub::CUB_200200_800_NS::DeviceRadixSortPolicy<float, cub::CUB_200200_800_NS::NullType, unsigned int>::Policy800, false, float, cub::CUB_200200_800_NS::NullType, unsigned int, int, cub::CUB_200200_800_NS::detail::identity_decomposer_t>(int*, int*, unsigned int*, unsigned int const*, float*, float const*, cub::CUB_200200_800_NS::NullType*, cub::CUB_200200_800_NS::NullType const*, int, int, int, cub::CUB_200200_800_NS::detail::identity_decomposer_t))",
       "CUB_200200_800_NS::DeviceRadixSortO..."},
      {R"(void for_each_kernel<main::{lambda(int)#1}>(int, main::{lambda(int)#1}))",
       "for_each_kernel<main::lambda(int)#1>"},
      {R"(void for_each_kernel<main::{lambda(int)#2}>(int, main::{lambda(int)#2}))",
       "for_each_kernel<main::lambda(int)#2>"},
      {R"(void apply<__nv_dl_wrapper_t<__nv_dl_tag<void (*)(float*, int), &run, 1u>, float> >(__nv_dl_wrapper_t<__nv_dl_tag<void (*)(float*, int), &run, 1u>, float>))",
       "apply<run::lambda#1>"},
      {R"(void apply<__nv_dl_wrapper_t<__nv_dl_tag<void (*)(float*, int), &run, 2u>, float> >(__nv_dl_wrapper_t<__nv_dl_tag<void (*)(float*, int), &run, 2u>, float>))",
       "apply<run::lambda#2>"},
      {R"(void ns::k[abi:v1]<int>(int))",
       "k [abi:v1]"},
      {R"(void ns::k[abi:v2]<int>(int))",
       "k [abi:v2]"},
      {R"(void scale<float>(float*, float, int))",
       "scale<float>"},
      {R"(void scale<double>(double*, double, int))",
       "scale<double>"},
      {R"(void kern(float*, int))",
       "kern(float*, int)"},
      {R"(void kern(double*, int))",
       "kern(double*, int)"},
      {R"((anonymous namespace)::saxpy(float, float const*, float*, int) [a_cu])",
       "saxpy [a_cu]"},
      {R"((anonymous namespace)::saxpy(float, float const*, float*, int) [b_cu])",
       "saxpy [b_cu]"},
      {R"(void ns1::a::k(int))",
       "ns1::k"},
      {R"(void ns2::a::k(int))",
       "ns2::k"},
  };
  // All names go into one call because the column each one gets depends on the rest of the list;
  // 38 is the column width in bytes.
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  const std::vector<ShownName> shown = shownKernelNames(names, 38);
  // The result must hold one entry per input, in input order, before it is indexed alongside the
  // cases.
  ASSERT_EQ(shown.size(), names.size());
  std::set<std::string> columns;
  for (size_t i = 0; i < names.size(); ++i) {
    // Take vectorized_e...<CUDAFunctorOnSelf_add>. The part that tells it apart is 23 bytes with
    // its brackets and is kept whole. The head is cut to 12 bytes plus three dots, making exactly
    // 38.
    EXPECT_EQ(shown[i].column, cases[i].shown) << names[i];
    EXPECT_LE(shown[i].column.size(), 38u);
    columns.insert(shown[i].column);
    // A told-apart name heads its details as it reads in the column.
    if (truncateText(shortKernelName(names[i]), 38) != shown[i].column) {
      EXPECT_EQ(shown[i].heading, shown[i].column);
    }
  }
  // The set grows only for a text it has not seen, so equal sizes mean no two columns coincide.
  EXPECT_EQ(columns.size(), names.size());
}

TEST(ReportFormat, KernelsAloneKeepTheirShortName) {
  const std::string add =
      "void at::native::vectorized_elementwise_kernel<4, at::native::CUDAFunctorOnSelf_add<float>, "
      "std::array<char*, 2ul> >(int, at::native::CUDAFunctorOnSelf_add<float>, std::array<char*, 2ul>)";
  // The add kernel appears twice and scale once. Repeats of one name are not a clash, so neither
  // is told apart from anything.
  const std::vector<ShownName> alone = shownKernelNames({add, "void scale<float>(float*, float, int)", add}, 38);
  // The short name native::vectorized_elementwise_kernel<...> is 42 bytes. The column keeps 35 of
  // them and adds dots, while the heading keeps it whole.
  EXPECT_EQ(alone[0].column, "native::vectorized_elementwise_kern...");
  EXPECT_EQ(alone[0].heading, "native::vectorized_elementwise_kernel<...>");
  EXPECT_EQ(alone[1].column, "scale<...>");
  EXPECT_EQ(alone[2].column, alone[0].column);  // one name twice reads the same
  // Told apart by nothing but their return types: numbered, never the same.
  const std::vector<ShownName> numbered = shownKernelNames({"int k()", "float k()"}, 38);
  // The numbers follow the order of the input list.
  EXPECT_EQ(numbered[0].column, "k #1");
  EXPECT_EQ(numbered[1].column, "k #2");
  // Names nested past any compiler's, from a damaged file: bounded, still apart.
  std::string deep_a = "void k<", deep_b = "void k<";
  for (int i = 0; i < 5000; ++i) deep_a += "a<", deep_b += "a<";
  deep_a += "x", deep_b += "y";
  for (int i = 0; i < 5000; ++i) deep_a += ">", deep_b += ">";
  const std::vector<ShownName> deep = shownKernelNames({deep_a + ">()", deep_b + ">()"}, 38);
  // Despite the depth, the two columns must still differ and stay within the width.
  EXPECT_NE(deep[0].column, deep[1].column);
  EXPECT_LE(deep[0].column.size(), 38u);
}

// Display forms turn each underscore into a space and capitalise the first letter and the letter
// after each underscore. The counter prefix is dropped only when text follows it. A trailing
// _not_issued becomes (idle) only after a stall name. On their own, both go through the plain
// rule, which is why the bare prefix reads with a double space and a trailing space.
TEST(ReportFormat, StallDisplayNames) {
  const std::string p = "smsp__pcsamp_warps_issue_stalled_";
  struct Case {
    std::string raw;
    const char* shown;
  } cases[] = {
      {p + "long_scoreboard", "Long Scoreboard"},
      {p + "long_scoreboard_not_issued", "Long Scoreboard (idle)"},
      {p + "math_pipe_throttle", "Math Pipe Throttle"},
      {"mio_throttle", "Mio Throttle"},
      {p, "Smsp  Pcsamp Warps Issue Stalled "},
      {"_not_issued", " Not Issued"},
      {"a__b", "A  B"},
      {"_x", " X"},
      {"\xe9t\xe9", "\xe9t\xe9"},  // bytes above 0x7f pass through untouched
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stallDisplayForm(c.raw), c.shown) << c.raw;
}

// There is one # per 5 points of share, up to 20 at 100%. 2.5% gives one and 33.3% gives seven, so
// part of a step is not simply dropped. Negative shares and NaN give none, and anything at or past
// 100, infinity included, gives 20.
TEST(ReportFormat, BarsAndOccupancyLines) {
  struct Case {
    double share;
    size_t hashes;
  } cases[] = {{2.5, 1},  {100.0 / 3, 7}, {100, 20}, {0, 0},        {-50, 0},
               {1e300, 20}, {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 20}};
  for (const auto& c : cases) EXPECT_EQ(shareBar(c.share), std::string(c.hashes, '#')) << c.share;

  // Each line is four spaces, then the label and colon padded to 20 columns, then the fraction as
  // a percent with one decimal, so 0.75 is 75.0%. A 20-character label plus its colon is 21 and
  // runs straight into the value. Zero prints, while a negative or NaN fraction writes no line at
  // all.
  std::ostringstream out;
  writeOccupancyLine(out, "Reg Occupancy", 0.75f);
  writeOccupancyLine(out, "Zero", 0.f);
  writeOccupancyLine(out, "Missing", -1.f);
  writeOccupancyLine(out, "NaN", std::nanf(""));
  writeOccupancyLine(out, "A label of twenty ch", 0.5f);
  EXPECT_EQ(out.str(),
            "    Reg Occupancy:      75.0%\n"
            "    Zero:               0.0%\n"
            "    A label of twenty ch:50.0%\n");
}

// NaN becomes 0, values outside the range stop at its ends, and the rest truncate toward zero, so
// -2.7 gives -2.
TEST(ReportFormat, ClampsDoublesBeforeConversion) {
  EXPECT_EQ(clampToInt32(std::nan("")), 0);
  EXPECT_EQ(clampToInt32(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(clampToInt32(-1e20), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(clampToInt32(-2.7), -2);
  EXPECT_EQ(clampToInt64(1e30), std::numeric_limits<int64_t>::max());
  // 9.3e18 lies just above the int64_t maximum of about 9.22e18, so it saturates rather than
  // wrapping.
  EXPECT_EQ(clampToInt64(9.3e18), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace mervo::report
