// The kernel durations' median and percentiles, exact whatever their spread:
// read off the buckets kept near each rank, or over further readings when a
// rank ends elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "report/reading/kernel_join.h"

namespace mervo::report {
namespace {

struct Ranks {
  KernelFigures figures;
  int passes = 0;
};

// The selection fed as the report feeds it: the values once as read, then
// again for every pass it asks for.
Ranks select(const std::vector<int64_t>& values) {
  DurationCounts counts;
  for (int64_t v : values) counts.add(v);
  RankSelection ranks(counts, values.size());
  Ranks out;
  while (ranks.needsPass() && out.passes < 10) {
    ++out.passes;
    for (int64_t v : values) ranks.note(v);
    ranks.endPass();
  }
  ranks.finish(out.figures);
  return out;
}

TEST(DurationRanks, ExactWhereverTheRanksFall) {
  std::mt19937_64 rng(11);
  auto uniform = [&](size_t n, int64_t lo, int64_t span) {
    std::vector<int64_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(span)));
    return v;
  };
  struct Case {
    std::string name;
    std::vector<int64_t> values;
    bool reread;  // whether a rank lies outside the buckets kept
  };
  std::vector<Case> cases;
  cases.push_back({"fewer than the first kept", uniform(1000, 2000, 5'000'000), false});
  cases.push_back({"steady, under a millisecond", uniform(300000, 2000, 200000), false});
  cases.push_back({"steady, seconds long", uniform(300000, 1'000'000'000, 2'000'000'000), false});
  {
    // Slow kernels first, then many fast ones: the first durations place the
    // ranks where they do not end.
    std::vector<int64_t> v = uniform(70000, 5'000'000, 1'000'000);
    const std::vector<int64_t> fast = uniform(400000, 3000, 6000);
    v.insert(v.end(), fast.begin(), fast.end());
    cases.push_back({"drifting", v, true});
  }
  {
    // More values than are ever kept share one wide bucket: counted in
    // narrower ranges first.
    std::vector<int64_t> v = uniform(100000, 9000, 9000);
    const std::vector<int64_t> wide = uniform(400000, int64_t{1} << 33, int64_t{1} << 25);
    v.insert(v.end(), wide.begin(), wide.end());
    cases.push_back({"crowded wide bucket after a fast start", v, true});
  }
  {
    std::vector<int64_t> v = uniform(100000, 1, 1000);
    for (int i = 0; i < 5000; ++i) v.push_back(std::numeric_limits<int64_t>::min() + i);
    for (int i = 0; i < 200000; ++i) v.push_back(-static_cast<int64_t>(rng() % 7) - 1);
    cases.push_back({"negatives after positives", v, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ranks got = select(c.values);
    std::vector<int64_t> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    auto ms = [](int64_t v) { return static_cast<double>(v) / 1e6; };
    auto at = [&](double q) { return ms(sorted[static_cast<size_t>(static_cast<double>(n - 1) * q)]); };
    EXPECT_EQ(got.figures.median_ms, ms(sorted[n / 2]));
    EXPECT_EQ(got.figures.p90_ms, at(0.9));
    EXPECT_EQ(got.figures.p99_ms, at(0.99));
    EXPECT_EQ(got.figures.min_ms, ms(sorted.front()));
    EXPECT_EQ(got.figures.max_ms, ms(sorted.back()));
    EXPECT_EQ(got.passes > 0, c.reread);
    EXPECT_LE(got.passes, 5);
  }
}

}  // namespace
}  // namespace mervo::report
