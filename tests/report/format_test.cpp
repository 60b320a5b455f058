#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "report/format.h"

namespace mervo::report {
namespace {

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

TEST(ReportFormat, BytesPowerCounts) {
  struct B {
    uint64_t bytes;
    const char* text;
  } bytes[] = {{0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},
               {1024, "1.0 KB"},     {49152, "48.0 KB"},      {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},  {8ull << 30, "8192.0 MB"}, {UINT64_MAX, "17592186044416.0 MB"}};
  for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;

  struct P {
    double mw;
    const char* text;
  } power[] = {{850, "850 mW"}, {999.6, "1000 mW"}, {1000, "1.0 W"}, {245300, "245.3 W"}};
  for (const auto& c : power) EXPECT_EQ(formatPower(c.mw), c.text) << c.mw;

  struct C {
    uint64_t n;
    const char* text;
  } counts[] = {{0, "0"},           {999, "999"},         {1000, "1,000"},
                {100000, "100,000"}, {1234567, "1,234,567"}, {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for (const auto& c : counts) EXPECT_EQ(formatCount(c.n), c.text) << c.n;
}

TEST(ReportFormat, Truncation) {
  const std::string t38(38, 'a');
  EXPECT_EQ(truncateText(t38, 38), t38);
  EXPECT_EQ(truncateText(t38 + "b", 38), std::string(35, 'a') + "...");
  EXPECT_EQ(truncateText("", 26), "");
  EXPECT_EQ(truncateText("abcdef", 2), "ab");  // no room for dots: never longer than asked
  // Names in UTF-8 are cut before the character that would be split.
  const std::string e = "\xc3\xa9";
  EXPECT_EQ(truncateText("abcd" + e + "fgh", 8), "abcd...");
  EXPECT_EQ(truncateText("abc" + e + "fghi", 8), "abc" + e + "...");
  EXPECT_EQ(truncateText("a" + e, 2), "a");
}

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

TEST(ReportFormat, BarsAndOccupancyLines) {
  struct Case {
    double share;
    size_t hashes;
  } cases[] = {{2.5, 1},  {100.0 / 3, 7}, {100, 20}, {0, 0},        {-50, 0},
               {1e300, 20}, {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 20}};
  for (const auto& c : cases) EXPECT_EQ(shareBar(c.share), std::string(c.hashes, '#')) << c.share;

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

TEST(ReportFormat, ClampsDoublesBeforeConversion) {
  EXPECT_EQ(clampToInt32(std::nan("")), 0);
  EXPECT_EQ(clampToInt32(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(clampToInt32(-1e20), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(clampToInt32(-2.7), -2);
  EXPECT_EQ(clampToInt64(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(clampToInt64(9.3e18), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace mervo::report
