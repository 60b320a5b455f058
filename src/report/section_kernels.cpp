// The kernel sections: the execution summary, the top kernels by total GPU
// time and the launch details of those kernels.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/format.h"
#include "report/kernel_names.h"
#include "report/sections.h"

namespace mervo::report {

namespace {

// Kernel names by total time, largest first (shared by two sections).
using Ranked = std::vector<std::pair<uint32_t, AggStats>>;

// The Kernel column's width; its names and the detail headings come from one telling.
constexpr size_t kKernelColumn = 38;

// Looks up each ranked kernel's name in ranking order, so shown[row] belongs to ranked[row] in
// both kernel tables. The names are fitted to the 38-character column.
std::vector<ShownName> shownNames(const ReportModel& model, const Ranked& ranked) {
  std::vector<std::string> names;
  names.reserve(ranked.size());
  for (const auto& entry : ranked) names.push_back(model.kernel_names[entry.first]);
  return shownKernelNames(names, kKernelColumn);
}

// Takes the per-name figures from the kernel records that were read and leaves out names whose
// count is 0. It then sorts them and trims them to top_n, unless keepAll says the whole list
// stays.
Ranked rankedKernels(const ReportModel& model, int32_t top_n) {
  const std::vector<AggStats>& by_name = model.kernel_figures.by_name;
  Ranked ranked;
  ranked.reserve(by_name.size());
  for (uint32_t i = 0; i < by_name.size(); ++i)
    if (by_name[i].count > 0) ranked.emplace_back(i, by_name[i]);  // not a kernel only ever estimated
  // Largest total first; equal totals by name, so both kernel sections agree.
  std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    // Ties go by name, so the order is fixed: two kernels with 5.0 ms in total come out
    // alphabetically, whatever their index.
    if (a.second.total_ms != b.second.total_ms) return a.second.total_ms > b.second.total_ms;
    return model.kernel_names[a.first] < model.kernel_names[b.first];
  });
  if (!keepAll(top_n, ranked.size())) ranked.resize(static_cast<size_t>(top_n));
  return ranked;
}

// Prints the counts even when every row was estimated. The time lines need at least one measured
// kernel, since the average divides by that number.
void writeKernelSummary(std::ostringstream& out, const ReportModel& model) {
  frame(out, "Kernel Execution Summary");
  if (model.kernel_count == 0) {
    out << "  (No kernel data)\n";
    return;
  }
  const KernelFigures& f = model.kernel_figures;
  const SessionInfo& session = model.session;
  const uint64_t n = model.kernel_count;
  // Estimated rows are in kernel_count but not in total_ms, so the average uses only the measured
  // ones: 10 kernels, 2 of them estimated, with 16 ms in all, gives 2 ms each.
  const size_t measured = n - model.estimated_kernels;
  const double total = f.total_ms;

  out << "  Total Kernels:        " << n << "\n";
  if (model.estimated_kernels > 0)
    out << "  Estimated Kernels:    " << model.estimated_kernels << " (no record came; not in the times below)\n";
  out << "  Unique Kernels:       " << model.kernel_names.size() << "\n";
  if (measured == 0) return;
  out << "  Total GPU Time:       " << formatDuration(total) << "\n";
  if (session.start_ns > 0 && session.end_ns > 0) {
    // Gives the session length in ms from its ns bounds. Busy is GPU time over that length: 250 ms
    // of kernels in a 1000 ms session prints 25.0%.
    double wall = static_cast<double>(session.end_ns - session.start_ns) / 1e6;
    if (wall > 0)
      out << (model.sass_active ? "  GPU Busy (instrumented): " : "  GPU Busy:             ")
          << fixed(total / wall * 100.0, 1) << "%\n";
  }
  out << "  Avg Duration:         " << formatDuration(total / static_cast<double>(measured)) << "\n";
  out << "  Median Duration:      " << formatDuration(f.median_ms) << "\n";
  out << "  P90 Duration:         " << formatDuration(f.p90_ms) << "\n";
  out << "  P99 Duration:         " << formatDuration(f.p99_ms) << "\n";
  out << "  Min Duration:         " << formatDuration(f.min_ms) << "\n";
  out << "  Max Duration:         " << formatDuration(f.max_ms) << "\n";
  if (model.sass_active)
    out << "\n  Note: SASS metrics were active - kernel durations include instrumentation overhead.\n";
}

void writeTopKernels(std::ostringstream& out, const ReportModel& model, const Ranked& ranked,
                     const std::vector<ShownName>& shown, int32_t top_n) {
  frame(out, "Top " + std::to_string(top_n) + " Kernels by Total GPU Time");
  if (model.kernel_count == 0) {
    out << "  (No kernel data)\n";
    return;
  }
  out << "  " << padRight("#", 4) << padRight("Kernel", 40) << padLeft("Calls", 6) << padLeft("Total", 12)
      << padLeft("Avg", 12) << padLeft("Max", 12) << "\n";
  // The 86 dashes span the header: 4 + 40 + 6 + 3 × 12.
  out << "  " << std::string(86, '-') << "\n";
  for (size_t row = 0; row < ranked.size(); ++row) {
    const AggStats& s = ranked[row].second;
    // The guard keeps a zero count from being divided by; ranked holds only names with a count
    // above 0.
    double avg = s.count >= 1 ? s.total_ms / s.count : 0.0;
    // The name column is padded to 40 to match the header's Kernel column.
    out << "  " << padRight(std::to_string(row + 1), 4) << padRight(shown[row].column, kKernelColumn + 2)
        << padLeft(std::to_string(s.count), 6) << padLeft(formatDuration(s.total_ms), 12)
        << padLeft(formatDuration(avg), 12) << padLeft(formatDuration(s.max_ms), 12) << "\n";
  }
}

// Blocks of a launch: the product of the numbers in the grid text,
// saturating; 0 when the text holds no number.
uint64_t gridBlocks(const std::string& grid) {
  // Every run of digits is one factor: "(128, 4, 1)" gives 128 × 4 × 1 = 512. A 0 anywhere gives
  // 0, and text with no digits gives 0 through the digits flag.
  uint64_t blocks = 1;
  bool digits = false;
  for (size_t i = 0; i < grid.size();) {
    if (grid[i] < '0' || grid[i] > '9') {
      ++i;
      continue;
    }
    uint64_t v = 0;
    // v stops growing at UINT64_MAX once another digit could overflow v*10+9. The product below
    // saturates the same way.
    for (; i < grid.size() && grid[i] >= '0' && grid[i] <= '9'; ++i)
      v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(grid[i] - '0');
    digits = true;
    blocks = (v != 0 && blocks > UINT64_MAX / v) ? UINT64_MAX : blocks * v;
  }
  return digits ? blocks : 0;
}

void writeWaves(std::ostringstream& out, const KernelDetail& d, int32_t multi_processor_count) {
  // Without a positive block limit and SM count there is nothing to divide by, so no line is
  // printed.
  if (d.max_active_blocks <= 0 || multi_processor_count <= 0 || d.grid.empty()) return;
  const uint64_t blocks = gridBlocks(d.grid);
  if (blocks == 0) return;
  // Waves are the blocks over how many fit at once across the device: 512 blocks with 4 active per
  // SM on 80 SMs gives 512 / 320 = 1.60.
  double waves = static_cast<double>(blocks) /
                 (static_cast<double>(d.max_active_blocks) * static_cast<double>(multi_processor_count));
  out << "    Waves/SM:           " << fixed(waves, 2) << "\n";
}

// The first detailed launch of one kernel.
void writeKernelDetail(std::ostringstream& out, const ReportModel& model, const std::string& display,
                       const KernelRecord& k, const KernelDetail& d) {
  out << "\n  " << display << "\n  " << std::string(display.size(), '=') << "\n";
  out << "    Grid:               " << d.grid << "\n";
  out << "    Block:              " << d.block << "\n";
  // Occupancy is kept as a fraction, so 0.75 prints as 75.0%.
  out << "    Occupancy:          " << fixed(static_cast<double>(d.occupancy * 100.f), 1) << "%\n";
  writeOccupancyLine(out, "Reg Occupancy", d.reg_occupancy);
  writeOccupancyLine(out, "SMem Occupancy", d.smem_occupancy);
  writeOccupancyLine(out, "Warp Occupancy", d.warp_occupancy);
  writeOccupancyLine(out, "Block Occupancy", d.block_occupancy);
  if (!d.limiting_resource.empty()) out << "    Limiting Resource:  " << d.limiting_resource << "\n";
  if (k.num_regs > 0) out << "    Registers/Thread:   " << k.num_regs << "\n";
  out << "    Shared Memory:      " << formatBytes(static_cast<uint64_t>(int64_t{k.dyn_shared})) << " dyn + "
      << formatBytes(static_cast<uint64_t>(int64_t{d.static_shared})) << " static\n";
  // Any local memory per thread is shown as spilling; 0 prints "none".
  if (d.local_mem_per_thread_bytes >= 1)
    out << "    Register Spills:    " << d.local_mem_per_thread_bytes << " B/thread\n";
  else
    out << "    Register Spills:    none\n";
  writeWaves(out, d, model.session.multi_processor_count);
}

void writeKernelDetails(std::ostringstream& out, const ReportModel& model, const Ranked& ranked,
                        const std::vector<ShownName>& shown, int32_t top_n) {
  // first_detailed is indexed by name index, the same index ranked carries. Each ranked row
  // therefore finds its kernel's first launch that came with a detail line, and rows without one
  // are passed over.
  frame(out, "Kernel Details (Top " + std::to_string(top_n) + ")");
  const KernelFigures& f = model.kernel_figures;
  // The first detailed record of every name.
  if (!f.any_detailed) {
    out << "  (No kernel detail data)\n";
    return;
  }
  for (size_t row = 0; row < ranked.size(); ++row) {
    const KernelFigures::Detailed& first = f.first_detailed[ranked[row].first];
    if (!first.present) continue;
    writeKernelDetail(out, model, shown[row].heading, first.record, first.detail);
  }
}

}  // namespace

// The ranking and the shown names are made once and shared, so the Top table's row numbers and the
// detail headings name kernels the same way.
void writeKernelSections(std::ostringstream& out, const ReportModel& model, int32_t top_n) {
  writeKernelSummary(out, model);
  const Ranked ranked = rankedKernels(model, top_n);
  const std::vector<ShownName> shown = shownNames(model, ranked);
  writeTopKernels(out, model, ranked, shown, top_n);
  writeKernelDetails(out, model, ranked, shown, top_n);
}

}  // namespace mervo::report
