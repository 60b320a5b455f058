// The scope summary: wall-clock time of the program's scopes, and the GPU
// time of the kernels launched inside them.

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "report/format.h"
#include "report/sections.h"

namespace mervo::report {

namespace {

using ScopeTable = std::map<std::string, AggStats>;

// Largest total first, equal totals in name order.
std::vector<std::pair<std::string, AggStats>> byTotal(const ScopeTable& table) {
  // Copies the map's rows, which come out in ascending name order. The stable sort keeps that
  // order among equal totals. For example, {"a": 5, "b": 9, "c": 5} becomes b, a, c.
  std::vector<std::pair<std::string, AggStats>> rows(table.begin(), table.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.total_ms > b.second.total_ms; });
  return rows;
}

// Lists every scope from byTotal, largest total first. Names are cut to 28 characters inside a
// 30-wide column, so at least two spaces always come before Calls. The 72-dash rule matches the
// column widths 30+6+12+12+12.
void writeScopeTiming(std::ostringstream& out, const ScopeTable& timing) {
  out << "  Scope Timing (wall clock - CPU + GPU + sync + JIT):\n";
  out << "  " << padRight("Scope", 30) << padLeft("Calls", 6) << padLeft("Total", 12) << padLeft("Avg", 12)
      << padLeft("Max", 12) << "\n";
  out << "  " << std::string(72, '-') << "\n";
  for (const auto& [name, s] : byTotal(timing)) {
    // A scope with no calls shows an average of 0 instead of dividing by zero. For example, 30 ms
    // over 4 calls gives 7.5 ms.
    double avg = s.count >= 1 ? s.total_ms / s.count : 0.0;
    out << "  " << padRight(truncateText(name, 28), 30) << padLeft(std::to_string(s.count), 6)
        << padLeft(formatDuration(s.total_ms), 12) << padLeft(formatDuration(avg), 12)
        << padLeft(formatDuration(s.max_ms), 12) << "\n";
  }
}

// Uses the same row layout as the timing table, with columns 30+8+14+12 = 64 to match its rule.
// `gpu` holds the kernels attributed to a named scope, and `unknown` holds the rest, which get a
// row only when there is at least one.
void writeGpuByScope(std::ostringstream& out, const ScopeTable& gpu, const AggStats& unknown) {
  out << "\n  GPU Time by Scope (kernel execution only - SM time from CUPTI):\n";
  out << "  " << padRight("Scope", 30) << padLeft("Kernels", 8) << padLeft("GPU Time", 14) << padLeft("Avg", 12)
      << "\n";
  out << "  " << std::string(64, '-') << "\n";
  for (const auto& [name, s] : byTotal(gpu)) {
    double avg = s.count >= 1 ? s.total_ms / s.count : 0.0;
    out << "  " << padRight(truncateText(name, 28), 30) << padLeft(std::to_string(s.count), 8)
        << padLeft(formatDuration(s.total_ms), 14) << padLeft(formatDuration(avg), 12) << "\n";
  }
  // The rest of the kernels, so the rows add up to them all.
  if (unknown.count > 0)
    out << "  " << padRight("(no scope recorded)", 30) << padLeft(std::to_string(unknown.count), 8)
        << padLeft(formatDuration(unknown.total_ms), 14) << padLeft(formatDuration(unknown.total_ms / unknown.count), 12)
        << "\n";
  out << "\n  Note: Scope Timing is what your CPU thread saw (includes JIT, sync, launch overhead).\n";
  out << "        GPU Time is pure kernel execution on the SM. Use GPU Time to compare kernel perf.\n";
}

}  // namespace

// Prints two independent tables: wall-clock timing when scope events were seen, and GPU time per
// scope when any kernel carried a scope. Either can appear without the other, and the placeholder
// line appears only when both are absent.
void writeScopeSummary(std::ostringstream& out, const ReportModel& model) {
  frame(out, "Scope Summary");
  const bool any_scoped = model.kernel_figures.any_scoped;
  if (model.scope_event_count == 0 && !any_scoped) {
    out << "  (No scope data)\n";
    return;
  }
  if (model.scope_event_count != 0) {
    const ScopeTable& timing = model.scope_timing;
    // Scope events can still leave an empty timing table. In that case no timing header is printed
    // at all.
    if (!timing.empty()) writeScopeTiming(out, timing);
  }
  // The GPU table opens with its own blank line, which separates it from the timing table above.
  if (any_scoped) writeGpuByScope(out, model.kernel_figures.gpu_by_scope, model.kernel_figures.gpu_scope_unknown);
}

}  // namespace mervo::report
