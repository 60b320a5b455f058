/*
 * Derives tuning hints for one function from its aggregated sample counts: a memory-efficiency
 * test (or, without ideal counts, a Long Scoreboard test), stall-category shares and a
 * warp-efficiency ratio, each pushed only when its percentage crosses a fixed threshold.
 */
#include "report/hints.h"

#include <cctype>

#include "report/format.h"

namespace mervo::report {

namespace {

// Percent text through clampToInt32, so a NaN share reads as 0%.
std::string pct(double value) { return std::to_string(clampToInt32(value)) + "%"; }

std::string lowered(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

}  // namespace

std::vector<std::string> computeHints(const FuncProfile& p) {
  std::vector<std::string> hints;
  const double total = static_cast<double>(p.total_stall_samples);

  if (p.global_sector_count != 0) {
    const double global = static_cast<double>(p.global_sector_count);
    // With no combined ideal count, loads and stores are summed: ideal 30 + 10 over 100 global
    // sectors gives 40%, below 50, so the hint is added.
    uint64_t ideal = p.ideal_sector_count != 0 ? p.ideal_sector_count
                                               : p.ld_ideal_sector_count + p.st_ideal_sector_count;
    if (ideal != 0) {
      double e = static_cast<double>(ideal) / global * 100.0;
      if (e < 50.0)
        hints.push_back("Low memory efficiency (" + pct(e) +
                        ") - consider coalesced access patterns or shared memory tiling.");
    } else {
      // Reached only when no ideal count exists at all; the key must match the stall name exactly.
      auto it = p.stall_counts.find("Long Scoreboard");
      if (it != p.stall_counts.end() && p.total_stall_samples != 0) {
        double s = static_cast<double>(it->second) * 100.0 / total;
        if (s > 20.0)
          hints.push_back("High Long Scoreboard stalls (" + pct(s) +
                          ") suggest memory latency; check global access coalescing (memory efficiency "
                          "metric unavailable on this GPU).");
      }
    }
  }

  // Categories match substrings of the lowered name, so one stall can count toward several of them
  // and the three shares can sum past 100.
  if (p.total_stall_samples != 0 && !p.stall_counts.empty()) {
    uint64_t memory = 0, pipe = 0, exec = 0;
    for (const auto& [name, count] : p.stall_counts) {
      std::string l = lowered(name);
      if (has(l, "memory") || has(l, "mem")) memory += count;
      if (has(l, "pipe")) pipe += count;
      if (has(l, "execution") || has(l, "exec")) exec += count;
    }
    double m = static_cast<double>(memory) * 100.0 / total;
    double pp = static_cast<double>(pipe) * 100.0 / total;
    double x = static_cast<double>(exec) * 100.0 / total;
    if (m > 30.0) hints.push_back("Memory stalls dominate (" + pct(m) + ") - optimize memory access patterns.");
    if (pp > 20.0)
      hints.push_back("Pipe busy stalls (" + pct(pp) +
                      ") - arithmetic unit contention; consider reducing instruction intensity.");
    if (x > 30.0)
      hints.push_back("Execution dependency stalls (" + pct(x) + ") - increase instruction-level parallelism.");
  }

  if (p.warp_inst_count != 0 && p.thread_inst_count != 0) {
    // For 3200 thread and 200 warp instructions: 3200 / 200 * 0.03125 * 100 = 50, under 90, so the
    // hint is added.
    double w = (static_cast<double>(p.thread_inst_count) / static_cast<double>(p.warp_inst_count)) * 0.03125 * 100.0;
    if (w < 90.0) hints.push_back("Low warp efficiency (" + pct(w) + ") - reduce branch divergence within warps.");
  }
  return hints;
}

}  // namespace mervo::report
