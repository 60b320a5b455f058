#pragma once
// Tuning hints of the profile section, from one GPU function's samples.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mervo::report {

// Aggregate of the profile samples of one GPU function.
struct FuncProfile {
  std::map<std::string, uint64_t> stall_counts;
  uint64_t total_stall_samples = 0;
  uint64_t warp_inst_count = 0;
  uint64_t thread_inst_count = 0;
  uint64_t global_sector_count = 0;
  uint64_t ideal_sector_count = 0;
  uint64_t ld_ideal_sector_count = 0;
  uint64_t st_ideal_sector_count = 0;
};

// One-sentence tuning hints for one function, in a fixed order.
std::vector<std::string> computeHints(const FuncProfile& profile);

}  // namespace mervo::report
