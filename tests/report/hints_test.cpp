/*
 * Checks computeHints, which turns one FuncProfile's sector, stall and instruction counters into
 * advice strings. The table-driven test pins each rule's threshold: a value exactly at a threshold
 * gives no hint, a value just past it does, and the percentage in the text is cut to a whole
 * number (49.9% reads 49). The second test fixes that the memory-stall hint comes before the warp
 * hint, that efficiency far above 100% gives no hint, and that a huge stall percentage is shown
 * saturated.
 */
#include <gtest/gtest.h>

#include "report/text_report.h"

namespace mervo::report {
namespace {

// Builds a profile with only sector counters set. The "ld+st sectors" case (global 1000, ideal 0,
// ld 200, st 100) expects 30%, so the load and store counts are summed over global there.
FuncProfile sectors(uint64_t global, uint64_t ideal, uint64_t ld = 0, uint64_t st = 0) {
  FuncProfile p;
  p.global_sector_count = global;
  p.ideal_sector_count = ideal;
  p.ld_ideal_sector_count = ld;
  p.st_ideal_sector_count = st;
  return p;
}

// Builds a profile with only per-reason stall counts and the sample total; each stall hint's
// percentage is a count over that total.
FuncProfile stalls(std::map<std::string, uint64_t> counts, uint64_t total) {
  FuncProfile p;
  p.stall_counts = std::move(counts);
  p.total_stall_samples = total;
  return p;
}

const std::string kLowMem = " - consider coalesced access patterns or shared memory tiling.";
const std::string kLongSb =
    " suggest memory latency; check global access coalescing (memory efficiency metric unavailable on this GPU).";

TEST(ReportHints, RulesAndThresholds) {
  // 30 of 100 samples are Long Scoreboard, and global sectors are nonzero. The variants move one
  // condition each: 20% gives no hint, an "(idle)" reason counts as another stall, and zero global
  // sectors skip the check.
  FuncProfile long_sb = stalls({{"Long Scoreboard", 30}, {"Other", 70}}, 100);
  long_sb.global_sector_count = 1000;
  FuncProfile long_sb_edge = long_sb;
  long_sb_edge.stall_counts = {{"Long Scoreboard", 20}, {"Other", 80}};
  FuncProfile idle_sb = long_sb;
  idle_sb.stall_counts = {{"Long Scoreboard (idle)", 90}, {"Other", 10}};
  FuncProfile no_global = stalls({{"Long Scoreboard", 90}, {"Other", 10}}, 100);
  no_global.ideal_sector_count = 5;
  // Warp efficiency is thread instructions over warp instructions times 32: 200 / 320 = 62.5%,
  // shown as 62, while 288 / 320 = 90% is exactly at the threshold and gives no hint.
  FuncProfile warp_low, warp_edge;
  warp_low.warp_inst_count = warp_edge.warp_inst_count = 10;
  warp_low.thread_inst_count = 200;
  warp_edge.thread_inst_count = 288;
  // Thread instructions with zero warp instructions must give no hint rather than a division by
  // zero.
  FuncProfile thread_only;
  thread_only.thread_inst_count = 5;

  // Each case lists its hints in the order expected. In the lower-casing case, "Constant MEM" and
  // "Memory Throttle" add to 32% memory, and "Math Pipe Throttle (idle)" counts as pipe busy at
  // 21%.
  struct Case {
    const char* what;
    FuncProfile profile;
    std::vector<std::string> hints;
  } cases[] = {
      {"nothing counted", FuncProfile{}, {}},
      {"efficiency 25%", sectors(1000, 250), {"Low memory efficiency (25%)" + kLowMem}},
      {"efficiency exactly 50%", sectors(1000, 500), {}},
      {"efficiency 49.9%", sectors(1000, 499), {"Low memory efficiency (49%)" + kLowMem}},
      {"ld+st sectors", sectors(1000, 0, 200, 100), {"Low memory efficiency (30%)" + kLowMem}},
      {"ideal without global", sectors(0, 100), {}},
      {"long scoreboard 30%", long_sb, {"High Long Scoreboard stalls (30%)" + kLongSb}},
      {"long scoreboard exactly 20%", long_sb_edge, {}},
      {"idle long scoreboard is another stall", idle_sb, {}},
      {"no global sectors, no check", no_global, {}},
      {"categories",
       stalls({{"Memory Dependency", 40}, {"Pipe Busy", 25}, {"Execution Dependency", 35}}, 100),
       {"Memory stalls dominate (40%) - optimize memory access patterns.",
        "Pipe busy stalls (25%) - arithmetic unit contention; consider reducing instruction intensity.",
        "Execution dependency stalls (35%) - increase instruction-level parallelism."}},
      {"categories at their edges",
       stalls({{"Memory Dependency", 30}, {"Pipe Busy", 20}, {"Execution Dependency", 30}, {"Other", 20}}, 100),
       {}},
      {"substring matches after lower-casing",
       stalls({{"Constant MEM", 16}, {"Memory Throttle", 16}, {"Math Pipe Throttle (idle)", 21}, {"x", 47}}, 100),
       {"Memory stalls dominate (32%) - optimize memory access patterns.",
        "Pipe busy stalls (21%) - arithmetic unit contention; consider reducing instruction intensity."}},
      {"warp efficiency 62.5%", warp_low, {"Low warp efficiency (62%) - reduce branch divergence within warps."}},
      {"warp efficiency exactly 90%", warp_edge, {}},
      {"threads without warps", thread_only, {}},
  };
  // The case's label is attached to any failed comparison.
  for (const auto& c : cases) EXPECT_EQ(computeHints(c.profile), c.hints) << c.what;
}

TEST(ReportHints, OrderAndHugeRatios) {
  FuncProfile p = stalls({{"Memory Dependency", 90}, {"Pipe Busy", 10}}, 100);
  p.global_sector_count = 1;
  // With one global sector and UINT64_MAX ideal sectors, the ratio must not wrap into a low value.
  p.ideal_sector_count = UINT64_MAX;  // efficiency far above 100%: no hint
  p.warp_inst_count = 1;
  p.thread_inst_count = 1;
  auto hints = computeHints(p);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].rfind("Memory stalls dominate (90%)", 0), 0u);
  // 1 / (1 * 32) = 3.125% warp efficiency, shown as 3.
  EXPECT_EQ(hints[1].rfind("Low warp efficiency (3%)", 0), 0u);

  // A percentage beyond the int range is shown saturated, never undefined.
  FuncProfile big = stalls({{"Memory Dependency", UINT64_MAX}}, 1);
  // UINT64_MAX samples over a total of 1 is far beyond int range, so the text shows INT_MAX.
  ASSERT_EQ(computeHints(big).size(), 1u);
  EXPECT_EQ(computeHints(big)[0], "Memory stalls dominate (2147483647%) - optimize memory access patterns.");
}

}  // namespace
}  // namespace mervo::report
