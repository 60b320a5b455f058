// The profile / SASS analysis: per GPU function its stall reasons,
// instruction counts, memory efficiency and hints, then the other SASS
// metrics summed over the session.

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "report/format.h"
#include "report/kernel_names.h"
#include "report/hints.h"
#include "report/sections.h"

namespace mervo::report {

namespace {

// PC-sampling stall reasons, by number.
// Made when first asked for, not when the library loads: most programs never write a report.
const std::map<int, std::string>& StallReasonNames() {
    // Numbers missing from the table, 0 and 1 among them, are shown by stallName as "Stall_<n>".
    // As a function-local static, the table is built once, on the first call, even with several
    // threads.
    static const std::map<int, std::string> names = {
    {2, "Instruction Fetch"}, {3, "Execution Dependency"}, {4, "Memory Dependency"},
    {5, "Texture"},           {6, "Sync"},                 {7, "Constant Memory"},
    {8, "Pipe Busy"},         {9, "Memory Throttle"},      {10, "Not Selected"},
    {11, "Other"},            {12, "Sleeping"},
};
    return names;
}

// These are exact metric names that have their own place in a function's tables. Any other name
// lands in the Other SASS Metrics table.
const char* const kWarpInst = "smsp__sass_inst_executed";
const char* const kThreadInst = "smsp__sass_thread_inst_executed";
const char* const kGlobalSectors = "smsp__sass_sectors_mem_global";
const char* const kIdealSectors = "smsp__sass_sectors_mem_global_ideal";
const char* const kLdIdeal = "smsp__sass_sectors_mem_global_op_ld_ideal";
const char* const kStIdeal = "smsp__sass_sectors_mem_global_op_st_ideal";

// The counter of a known metric, or null.
uint64_t* knownCounter(FuncProfile& p, const std::string& metric) {
  // Returns null for any other name, and functionProfiles then adds that sample to no counter.
  if (metric == kWarpInst) return &p.warp_inst_count;
  if (metric == kThreadInst) return &p.thread_inst_count;
  if (metric == kGlobalSectors) return &p.global_sector_count;
  if (metric == kIdealSectors) return &p.ideal_sector_count;
  if (metric == kLdIdeal) return &p.ld_ideal_sector_count;
  if (metric == kStIdeal) return &p.st_ideal_sector_count;
  return nullptr;
}

// Must name the same six metrics as knownCounter. Otherwise a metric would be counted in a
// function's table and again in the session's Other table, or in neither.
bool isKnownMetric(const std::string& metric) {
  for (const char* known : {kWarpInst, kThreadInst, kGlobalSectors, kIdealSectors, kLdIdeal, kStIdeal})
    if (metric == known) return true;
  return false;
}

// A stall sample's reason as shown: its own reason name, else the number's
// name (PC sampling) or the metric's (SASS stall metrics).
std::string stallName(const ReportModel& model, const ProfileSampleRecord& s, const std::string& metric) {
  // A named reason wins when its entry is non-empty. PC-sampling samples (kind not 0) and samples
  // with no metric name fall to the number table: reason 4 gives "Memory Dependency" and 20 gives
  // "Stall_20". The rest show their metric name.
  if (s.reason_name >= 0 && !model.reason_names[s.reason_name].empty())
    return stallDisplayForm(model.reason_names[s.reason_name]);
  if (s.sample_kind != 0 || metric.empty()) {
    auto it = StallReasonNames().find(s.stall_reason);
    return it != StallReasonNames().end() ? it->second : "Stall_" + std::to_string(s.stall_reason);
  }
  return stallDisplayForm(metric);
}

using Functions = std::map<std::string, FuncProfile>;

// The most a told-apart function heading takes.
constexpr size_t kFunctionHeading = 60;

Functions functionProfiles(const ReportModel& model) {
  Functions functions;
  for (const ProfileSampleRecord& s : model.profile_samples) {
    // "name@file", "name@" and "name" are one GPU function.
    const std::string& fn = model.functionName(s.function_id);
    std::string key = fn.substr(0, fn.find('@'));
    if (key.empty()) key = "(unknown)";
    FuncProfile& p = functions[key];
    const std::string& metric = model.metricName(s.metric_id);
    // Only reasons above 1 count as stalls. The value goes to both the reason's count and the
    // total, so the counts of a profile add up to its total.
    if (s.stall_reason > 1) {
      p.stall_counts[stallName(model, s, metric)] += s.metric_value;
      p.total_stall_samples += s.metric_value;
    }
    // This is independent of the stall branch: a sample is also added to a known counter when its
    // metric name matches one.
    if (uint64_t* counter = knownCounter(p, metric)) *counter += s.metric_value;
  }
  return functions;
}

// Most stall samples first, equal counts in name order.
std::vector<std::pair<const std::string*, const FuncProfile*>> rankedFunctions(const Functions& functions,
                                                                               int32_t top_n) {
  // Holds pointers into functions, so that map must outlive the ranking. stable_sort over the
  // map's name order keeps equal totals alphabetical.
  std::vector<std::pair<const std::string*, const FuncProfile*>> ranking;
  for (const auto& [name, p] : functions) ranking.emplace_back(&name, &p);
  std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
    return a.second->total_stall_samples > b.second->total_stall_samples;
  });
  if (!keepAll(top_n, ranking.size())) ranking.resize(static_cast<size_t>(top_n));
  return ranking;
}

void writeStalls(std::ostringstream& out, const FuncProfile& p) {
  if (p.stall_counts.empty()) return;
  out << "    Stalls:\n";
  std::vector<std::pair<std::string, uint64_t>> stalls(p.stall_counts.begin(), p.stall_counts.end());
  std::stable_sort(stalls.begin(), stalls.end(), [](const auto& a, const auto& b) {
    return static_cast<double>(a.second) > static_cast<double>(b.second);
  });
  for (const auto& [name, count] : stalls) {
    // The share is of the function's stall samples: 30 of 120 gives 25.0%. A zero total prints 0.0
    // rather than dividing.
    double share = p.total_stall_samples != 0
                       ? 100.0 * static_cast<double>(count) / static_cast<double>(p.total_stall_samples)
                       : 0.0;
    out << "      " << padRight(truncateText(name, 26), 28) << padLeft(formatCount(count), 8)
        << padLeft(fixed(share, 1), 7) << "%  " << shareBar(share) << "\n";
  }
}

void writeInstructions(std::ostringstream& out, const FuncProfile& p) {
  if (p.warp_inst_count != 0 || p.thread_inst_count != 0) out << "    Instructions:\n";
  if (p.warp_inst_count != 0)
    out << "      Warp Insts:           " << padLeft(formatCount(p.warp_inst_count), 16) << "\n";
  if (p.thread_inst_count != 0)
    out << "      Thread Insts:         " << padLeft(formatCount(p.thread_inst_count), 16) << "\n";
  if (p.warp_inst_count != 0 && p.thread_inst_count != 0) {
    // Gives threads per warp instruction. Tenths are taken by integer division, so 27.46 becomes
    // 274 and prints "27.4", truncated rather than rounded. The percentage is r / 32, so 27.46
    // gives 85.8%.
    double r = static_cast<double>(p.thread_inst_count) / static_cast<double>(p.warp_inst_count);
    int32_t t = clampToInt32(r * 10.0);
    std::string tpi = std::to_string(t / 10) + "." + std::to_string(t % 10);
    out << "      Warp Efficiency:      " << padLeft(tpi, 15) << " / 32 (" << fixed(r * 0.03125 * 100.0, 1) << "%)\n";
  }
}

void writeMemory(std::ostringstream& out, const FuncProfile& p) {
  if (p.global_sector_count == 0) return;
  out << "    Memory:\n";
  out << "      Global Sectors:       " << padLeft(formatCount(p.global_sector_count), 16) << "\n";
  // Without a combined ideal count, the load and store ideal counts are added and marked "
  // (ld+st)". Efficiency is ideal sectors over actual sectors, so 800 of 1000 gives 80.0%.
  uint64_t ideal = p.ideal_sector_count != 0 ? p.ideal_sector_count : p.ld_ideal_sector_count + p.st_ideal_sector_count;
  if (ideal != 0) {
    out << "      Ideal Sectors:        " << padLeft(formatCount(ideal), 16)
        << (p.ideal_sector_count == 0 ? " (ld+st)" : "") << "\n";
    double eff = static_cast<double>(ideal) / static_cast<double>(p.global_sector_count) * 100.0;
    out << "      Memory Efficiency:    " << padLeft(fixed(eff, 1), 15) << "%\n";
  } else {
    out << "      Memory Efficiency:    (not available on this GPU)\n";
  }
}

void writeFunction(std::ostringstream& out, const std::string& display, const FuncProfile& p) {
  out << "\n  " << display;
  if (p.total_stall_samples != 0) out << "  (" << formatCount(p.total_stall_samples) << " stall samples)";
  // The underline runs 30 characters past the heading, capped at 72: a 50-character heading gets
  // 72 dashes.
  out << "\n  " << std::string(std::min<size_t>(display.size() + 30, 72), '-') << "\n";
  writeStalls(out, p);
  writeInstructions(out, p);
  writeMemory(out, p);
  // Hints come after the tables, and their heading is printed only when computeHints returns any.
  std::vector<std::string> hints = computeHints(p);
  if (!hints.empty()) {
    out << "    Hints:\n";
    for (const std::string& h : hints) out << "      * " << h << "\n";
  }
}

// Metrics with no place in a function's tables, summed over the session.
void writeOtherMetrics(std::ostringstream& out, const ReportModel& model) {
  std::map<std::string, uint64_t> other;
  for (const ProfileSampleRecord& s : model.profile_samples) {
    const std::string& metric = model.metricName(s.metric_id);
    // Leaves out unnamed metrics, samples with a reason above 1 and kind 0, and the six known
    // metrics. Everything else is summed by metric name over every function.
    if (metric.empty() || (s.stall_reason > 1 && s.sample_kind == 0) || isKnownMetric(metric)) continue;
    other[metric] += s.metric_value;
  }
  if (other.empty()) return;
  std::vector<std::pair<std::string, uint64_t>> rows(other.begin(), other.end());
  // Largest total first; stable_sort over the map's name order keeps equal totals alphabetical.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return static_cast<double>(a.second) > static_cast<double>(b.second);
  });
  out << "\n  Other SASS Metrics:\n";
  out << "  " << padRight("Metric", 50) << padLeft("Total", 16) << "\n";
  out << "  " << std::string(66, '-') << "\n";
  for (const auto& [metric, sum] : rows)
    out << "  " << padRight(truncateText(metric, 48), 50) << padLeft(formatCount(sum), 16) << "\n";
}

}  // namespace

void writeProfileAnalysis(std::ostringstream& out, const ReportModel& model, int32_t top_n) {
  frame(out, "Profile / SASS Analysis");
  if (model.profile_samples.empty()) {
    out << "  (No profile sample data)\n";
    return;
  }
  // functions must stay alive while ranked is used, because ranked points into it.
  const Functions functions = functionProfiles(model);
  const auto ranked = rankedFunctions(functions, top_n);
  // Headings told apart as the kernel details' are.
  std::vector<std::string> keys;
  // Keys are listed in ranking order, so shown[i] matches ranked[i]. A heading may take at most 60
  // characters.
  for (const auto& entry : ranked) keys.push_back(*entry.first);
  const std::vector<ShownName> shown = shownKernelNames(keys, kFunctionHeading);
  // The "(unknown)" bucket keeps its own text rather than the shortened heading.
  for (size_t i = 0; i < ranked.size(); ++i)
    writeFunction(out, keys[i] == "(unknown)" ? keys[i] : shown[i].heading, *ranked[i].second);
  writeOtherMetrics(out, model);
}

}  // namespace mervo::report
