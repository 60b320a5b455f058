#pragma once
// The kernel records after reading: their detail lines are joined by
// correlation id, their names resolved, and the kernel sections' figures
// (sums by name and by scope, median and percentiles) taken in one pass.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "report/report_model.h"

namespace mervo::report {

// Detail lines by correlation id, looked up once per kernel record when the
// details are joined: open addressing, so a look-up that finds nothing (most
// kernels have no detail line) reads one or two slots.
class CorrIndex {
 public:
  // The value kept for `corr`, and whether `value` was stored (there was none).
  std::pair<uint32_t, bool> tryEmplace(uint32_t corr, uint32_t value) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = slots_[probe(corr)];
    if (slot.value != kEmpty) return {slot.value, false};
    slot = {corr, value};
    ++used_;
    return {value, true};
  }
  // -1 when there is none.
  int64_t find(uint32_t corr) const {
    if (used_ == 0) return -1;
    const Slot& slot = slots_[probe(corr)];
    return slot.value == kEmpty ? -1 : static_cast<int64_t>(slot.value);
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    uint32_t key = 0;
    uint32_t value = kEmpty;
  };
  // The slot holding `corr`, or the empty one where it would go.
  size_t probe(uint32_t corr) const {
    const size_t mask = slots_.size() - 1;
    // Near ids near each other: the joining pass asks for them in rising order.
    size_t at = static_cast<size_t>(corr ^ (corr >> 16)) & mask;
    while (slots_[at].value != kEmpty && slots_[at].key != corr) at = (at + 1) & mask;
    return at;
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old)
      if (slot.value != kEmpty) slots_[probe(slot.key)] = slot;
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// Kernel durations counted as they are read, for the median and percentiles
// in linear time (sessions hold millions of launches): the counts by a rising
// function of the value, about 64 steps to each power of two, find the bucket
// of each rank, and only the values in those buckets are ordered afterwards.
class DurationCounts {
 public:
  static size_t bucket(int64_t x) {
    if (x < 0) return 0;
    const uint64_t v = static_cast<uint64_t>(x);
    if (v < 128) return 1 + static_cast<size_t>(v);
    const int bits = 64 - __builtin_clzll(v);  // 8 to 63
    const uint64_t top = v >> (bits - 7);      // 64 to 127
    return 129 + static_cast<size_t>(bits - 8) * 64 + static_cast<size_t>(top - 64);
  }
  void add(int64_t x) {
    ++counts_[bucket(x)];
    lo_ = std::min(lo_, x);
    hi_ = std::max(hi_, x);
  }
  int64_t lo() const { return lo_; }
  int64_t hi() const { return hi_; }

  // Each rank's bucket, and its rank among the values there.
  void locate(const size_t (&ranks)[3], size_t (&target)[3], size_t (&within)[3]) const {
    for (int r = 0; r < 3; ++r) {
      uint64_t below = 0;
      size_t b = 0;
      while (below + counts_[b] <= ranks[r]) below += counts_[b++];
      target[r] = b;
      within[r] = ranks[r] - static_cast<size_t>(below);
    }
  }
  uint64_t count(size_t bucket) const { return counts_[bucket]; }

 private:
  static constexpr size_t kBuckets = 129 + 56 * 64;
  std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets, 0);
  int64_t lo_ = std::numeric_limits<int64_t>::max(), hi_ = std::numeric_limits<int64_t>::min();
};

// Joins every kernel record of `model` with its detail line and name (the
// record's name becomes an index into kernel_names) and fills kernel_figures.
// `durations` counted every measured record's duration as it was read (the
// estimates, of duration 0, left out).
void joinKernels(ReportModel& model, const CorrIndex& details, const DurationCounts& durations);

}  // namespace mervo::report
