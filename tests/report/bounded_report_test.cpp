// The report keeps what its sections show, not the rows: its memory stays
// flat as a session grows, detail lines meet their records within a window,
// and a scope instance leaves the pairing table at its end.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "report/format.h"
#include "report/reading/kernel_join.h"
#include "report/text_report.h"
#include "report_test_util.h"

namespace mervo::report {
namespace {

using namespace mervo::report::testing;

std::string reportOf(const std::string& dir) {
  TextReport::Options o;
  o.log_dir = dir;
  o.file_prefix = "run";
  return TextReport(o).generate();
}

std::string detailLine(int corr, const std::string& grid, const std::string& scope) {
  return "{\"version\":1,\"type\":\"kernel_detail\",\"session_id\":\"A\",\"corr_id\":" + std::to_string(corr) +
         ",\"grid\":\"" + grid + "\",\"block\":\"(32,1,1)\",\"occupancy\":0.5,\"user_scope\":\"" + scope + "\"}";
}

// Rows of kernel 1 with correlation ids from `first`, 2048 to a line.
std::vector<std::string> kernelLines(int first, int count, long long ns = 1000) {
  std::vector<std::string> lines;
  for (int at = 0; at < count; at += 2048) {
    std::string rows;
    for (int i = at; i < std::min(count, at + 2048); ++i) rows += (i > at ? "," : "") + kernelRow(1, ns, first + i);
    lines.push_back(kernelBatch("A", rows));
  }
  return lines;
}

TEST(BoundedReport, DetailLinesMeetTheirRecordsWithinTheWindow) {
  const int window = static_cast<int>(kDetailWindow);
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string grid;  // the detail shown, "" for none
  };
  std::vector<Case> cases;
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  cases.push_back({"after its batch", with(kernelLines(1, 10), {detailLine(5, "(2,1,1)", "train|k")}), "(2,1,1)"});
  cases.push_back({"before its batch", with({detailLine(5, "(3,1,1)", "train|k")}, kernelLines(1, 10)), "(3,1,1)"});
  cases.push_back({"replaced by a later line",
                   with(kernelLines(1, 10), {detailLine(5, "(4,1,1)", "train|k"), detailLine(5, "(6,1,1)", "train|k")}),
                   "(6,1,1)"});
  cases.push_back({"within the window",
                   with(kernelLines(1, window), {detailLine(1, "(7,1,1)", "train|k")}), "(7,1,1)"});
  cases.push_back({"beyond the window",
                   with(kernelLines(1, window + 1), {detailLine(1, "(8,1,1)", "train|k")}), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> lines = {jobStart("a", "A", 1)};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    dir.write("run.device.log", lines);
    const std::string text = reportOf(dir.path());
    if (c.grid.empty()) {
      EXPECT_EQ(lineWith(text, "  (No kernel detail data)"), "  (No kernel detail data)");
      EXPECT_EQ(section(text, "Scope Summary"), "  (No scope data)\n");
    } else {
      EXPECT_EQ(lineWith(text, "    Grid:"), "    Grid:               " + c.grid);
      EXPECT_EQ(lineWith(text, "  train").substr(0, 40), "  " + padRight("train", 30) + padLeft("1", 8));
    }
  }
}

// Kernels of one graph launch share its correlation id: each row meets its
// own detail line, in order, and a repeated line of one kernel still wins.
TEST(BoundedReport, GraphKernelsMeetTheirOwnDetailLines) {
  struct Launch {
    std::vector<int> kernels;       // kernel ids of the rows, in order
    std::vector<long long> ns;      // their durations (0: an estimate)
    std::vector<std::string> grids; // the detail lines of the launch, in order
  };
  struct Case {
    std::string name;
    std::vector<Launch> launches;
    int repeat;
    std::vector<std::pair<std::string, std::string>> shown;  // kernel name, its detail's grid
    std::string scoped;                                      // the graphwork row's count
  };
  const std::vector<Case> cases = {
      {"two kernels captured",
       {{{1, 2}, {1000, 3000}, {"(32,1,1)", "(16,1,1)"}}},
       4,
       {{"scale", "(32,1,1)"}, {"shift", "(16,1,1)"}},
       "8"},
      {"one kernel twice in a graph launched many times",
       {{{1, 1}, {1000, 1000}, {"(32,1,1)", "(32,1,1)"}}},
       3000,
       {{"scale", "(32,1,1)"}},
       "6000"},
      {"a repeated line of one kernel: the later wins",
       {{{1}, {1000}, {"(4,1,1)", "(32,1,1)"}}, {{2}, {3000}, {"(16,1,1)"}}},
       2,
       {{"scale", "(32,1,1)"}, {"shift", "(16,1,1)"}},
       "4"},
      {"one line for two kernels: both take it",
       {{{2, 1}, {3000, 1000}, {"(16,1,1)"}}},
       2,
       {{"shift", "(16,1,1)"}, {"scale", "(16,1,1)"}},
       "4"},
      {"an estimated kernel takes its own line",
       {{{1, 2}, {1000, 0}, {"(32,1,1)", "(16,1,1)"}}},
       2,
       {{"scale", "(32,1,1)"}},
       "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> lines = {jobStart("a", "A", 1),
                                      dictLine("A", "\"kernel_dict\":{\"1\":\"scale\",\"2\":\"shift\"}")};
    int corr = 100;
    std::string rows;
    std::vector<std::string> details;
    for (int r = 0; r < c.repeat; ++r) {
      for (const Launch& l : c.launches) {
        ++corr;
        for (size_t i = 0; i < l.kernels.size(); ++i)
          rows += (rows.empty() ? "" : ",") + kernelRow(l.kernels[i], l.ns[i], corr);
        for (const std::string& grid : l.grids) details.push_back(detailLine(corr, grid, "graphwork|step"));
      }
      // A flush: the batch, then its detail lines.
      if (r % 500 == 499 || r + 1 == c.repeat) {
        lines.push_back(kernelBatch("A", rows));
        lines.insert(lines.end(), details.begin(), details.end());
        rows.clear();
        details.clear();
      }
    }
    dir.write("run.device.log", lines);
    const std::string text = reportOf(dir.path());
    const std::string details_text = section(text, "Kernel Details (Top 10)");
    for (const auto& [name, grid] : c.shown) {
      const size_t at = details_text.find("\n  " + name + "\n");
      if (at == std::string::npos) {
        ADD_FAILURE() << name << " not listed:\n" << details_text;
        continue;
      }
      EXPECT_EQ(lineWith(details_text.substr(at + 1), "    Grid:"), "    Grid:               " + grid) << name;
    }
    EXPECT_EQ(lineWith(text, "  graphwork").substr(0, 40), "  " + padRight("graphwork", 30) + padLeft(c.scoped, 8));
    EXPECT_EQ(lineWith(text, "  (no scope recorded)"), "") << text;
  }
}

// Correlation ids as a process takes them sit side by side in the join's
// index; ids that share their low bits (one index apart, or chosen so) clash
// there and must still each meet their own detail line, in batches as the
// writer flushes them, with lines leaving the window in between. The window
// keeps short texts packed and long ones whole: every field comes back as
// it was, whichever way it was kept.
TEST(BoundedReport, ClashingCorrelationIdsMeetTheirOwnLines) {
  constexpr uint32_t kApart = 4 * kDetailWindow;  // ids this far apart share a place
  struct Case {
    const char* name;
    uint32_t (*corr)(uint32_t i);
    uint32_t rows;
    size_t long_every;  // every n-th line with texts too long to pack; 0 for none
  };
  const Case cases[] = {
      {"taken in turn", [](uint32_t i) { return 1000 + i; }, 3 * kDetailWindow, 0},
      {"taken in turn, some texts long", [](uint32_t i) { return 1000 + i; }, 3 * kDetailWindow, 7},
      {"one index apart", [](uint32_t i) { return 5 + i * kApart; }, 3000, 0},
      {"every other one clashing", [](uint32_t i) { return 1000 + i + (i % 2) * kApart * (1 + i % 5); },
       3 * kDetailWindow, 3},
      {"ids sharing their low 20 bits too", [](uint32_t i) { return 77 + (i << 20); }, 3000, 1},
  };
  // Each line's own texts and figures, from its correlation id.
  auto detailOf = [](uint32_t corr, bool long_texts) {
    KernelDetail d;
    const std::string n = std::to_string(corr);
    d.grid = "(" + n + ",1,1)";
    d.block = long_texts ? "(" + std::string(30, '9') + ",1,1)" : "(" + n.substr(n.size() - 1) + ",2,1)";
    d.limiting_resource = n.size() % 2 ? "registers" : "";
    d.top_scope = long_texts ? "scope_" + n + std::string(20, 'x') : n;
    d.scoped = true;
    d.occupancy = static_cast<float>(corr % 97) / 97.f;
    d.reg_occupancy = 0.25f, d.smem_occupancy = 0.5f, d.warp_occupancy = 0.75f, d.block_occupancy = -1.f;
    d.static_shared = static_cast<int32_t>(corr % 4096);
    d.local_mem_per_thread_bytes = static_cast<int32_t>(corr % 13);
    d.max_active_blocks = static_cast<int32_t>(corr % 32);
    return d;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelJoin join;
    ReportModel model;
    constexpr uint32_t kBatch = 2048;
    for (uint32_t at = 0; at < c.rows; at += kBatch) {
      const uint32_t end = std::min(c.rows, at + kBatch);
      // Each row its own kernel id, so that each is the first detailed record of its id.
      for (uint32_t i = at; i < end; ++i) join.record({1000, 1 + i, c.corr(i), 0, 0});
      // The batch's lines, the last row's first.
      for (uint32_t i = end; i-- > at;)
        join.detail(c.corr(i), detailOf(c.corr(i), c.long_every != 0 && i % c.long_every == 0));
    }
    (void)join.finish(model);
    const KernelFigures& f = model.kernel_figures;
    EXPECT_EQ(f.gpu_scope_unknown.count, 0);
    ASSERT_EQ(f.gpu_by_scope.size(), c.rows);
    ASSERT_EQ(f.first_detailed.size(), c.rows);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < c.rows; ++i) {
      const bool long_texts = c.long_every != 0 && i % c.long_every == 0;
      const KernelDetail want = detailOf(c.corr(i), long_texts);
      auto it = f.gpu_by_scope.find(want.top_scope);
      if (it == f.gpu_by_scope.end() || it->second.count != 1) ++wrong;
      // Names are indexed in the order the ids were first seen: row i's is i.
      const KernelDetail& got = f.first_detailed[i].detail;
      if (!f.first_detailed[i].present || got.grid != want.grid || got.block != want.block ||
          got.limiting_resource != want.limiting_resource || got.top_scope != want.top_scope ||
          got.scoped != want.scoped || got.occupancy != want.occupancy || got.reg_occupancy != want.reg_occupancy ||
          got.smem_occupancy != want.smem_occupancy || got.warp_occupancy != want.warp_occupancy ||
          got.block_occupancy != want.block_occupancy || got.static_shared != want.static_shared ||
          got.local_mem_per_thread_bytes != want.local_mem_per_thread_bytes ||
          got.max_active_blocks != want.max_active_blocks)
        ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

std::string scopeBatch(const std::string& rows) {
  return "{\"version\":1,\"type\":\"scope_event_batch\",\"session_id\":\"A\",\"base_time_ns\":0,\"columns\":[\"dt_ns\","
         "\"scope_instance_id\",\"name_id\",\"event_type\"],\"rows\":[" +
         rows + "]}";
}

TEST(BoundedReport, AnEndRowEndsItsScopeInstance) {
  TempDir dir;
  dir.write("run.device.log", {jobStart("a", "A", 1)});
  // Instance 1 ends twice: a repeated end row has no begin left to measure from.
  dir.write("run.scope.log", {dictLine("A", "\"scope_name_dict\":{\"3\":\"step\"}"),
                              scopeBatch("[0,1,3,0],[2000000,1,3,1],[9000000,1,3,1],[10000000,2,3,0],[11000000,2,3,1]")});
  const std::string text = reportOf(dir.path());
  EXPECT_EQ(lineWith(text, "  step"), "  " + padRight("step", 30) + padLeft("2", 6) + padLeft("3.00 ms", 12) +
                                          padLeft("1.50 ms", 12) + padLeft("2.00 ms", 12));
}

// Two ids of one name share its row, summed in row order (read again).
TEST(BoundedReport, IdsSharingANameShareItsRow) {
  TempDir dir;
  std::string rows;
  for (int i = 0; i < 9; ++i) rows += (i ? "," : "") + kernelRow(1 + i % 2, 1000 + i, i + 1);
  dir.write("run.device.log", {jobStart("a", "A", 1), dictLine("A", "\"kernel_dict\":{\"1\":\"k\",\"2\":\"k\"}"),
                               kernelBatch("A", rows)});
  dir.write("run.scope.log", {dictLine("A", "\"scope_name_dict\":{\"3\":\"step\",\"4\":\"step\"}"),
                              scopeBatch("[0,1,3,0],[1000000,1,3,1],[1000000,2,4,0],[4000000,2,4,1]")});
  const std::string text = reportOf(dir.path());
  EXPECT_EQ(lineWith(text, "  Unique Kernels:"), "  Unique Kernels:       1");
  EXPECT_EQ(lineWith(text, "  1   k"), "  1   " + padRight("k", 40) + padLeft("9", 6) + padLeft("9.04 usec", 12) +
                                           padLeft("1.00 usec", 12) + padLeft("1.01 usec", 12));
  EXPECT_EQ(lineWith(text, "  step"), "  " + padRight("step", 30) + padLeft("2", 6) + padLeft("4.00 ms", 12) +
                                          padLeft("2.00 ms", 12) + padLeft("3.00 ms", 12));
}

// Durations whose ranks take more than one further reading (a fast start,
// then a crowded wide bucket): the shared name's row is summed once however
// many readings there are, as if its rows had one id.
TEST(BoundedReport, IdsSharingANameAreSummedOnceOverEveryReading) {
  auto write = [](const TempDir& dir, bool two_ids) {
    std::ofstream out(dir.file("run.device.log"), std::ios::binary);
    out << jobStart("a", "A", 1) << "\n" << dictLine("A", "\"kernel_dict\":{\"1\":\"k\",\"2\":\"k\"}") << "\n";
    uint64_t x = 7;
    const int rows = 500000;
    for (int at = 0; at < rows; at += 2048) {
      std::string line;
      for (int i = at; i < std::min(rows, at + 2048); ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const long long ns = i < 100000 ? 9000 + static_cast<long long>(x >> 51)
                                        : (1ll << 33) + static_cast<long long>(x >> 39);
        line += (i > at ? "," : "") + kernelRow(two_ids ? 1 + i % 2 : 1, ns, i + 1);
      }
      out << kernelBatch("A", line) << "\n";
    }
  };
  TempDir shared, single;
  write(shared, true);
  write(single, false);
  const std::string text = reportOf(shared.path());
  const std::string want = reportOf(single.path());
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        500000");
  EXPECT_EQ(lineWith(want, "  1   k").substr(0, 52), "  1   " + padRight("k", 40) + "500000");
  EXPECT_EQ(lineWith(text, "  1   k"), lineWith(want, "  1   k"));
  EXPECT_EQ(section(text, "Kernel Execution Summary"), section(want, "Kernel Execution Summary"));
}

// The growth of this process's peak memory while it builds the report, in
// KiB, measured in a child so that nothing before counts.
long reportPeakKiB(const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  mervo::testing::ChildProcess child = mervo::testing::ChildProcess::Fork();
  if (child.isChild()) {
    auto kib = [](const char* key) {
      std::ifstream in("/proc/self/status");
      for (std::string k; in >> k;) {
        if (k == key) {
          long v = 0;
          in >> v;
          return v;
        }
      }
      return 0L;
    };
    const long before = kib("VmRSS:");
    { const std::string text = reportOf(dir); }
    const long growth = kib("VmHWM:") - before;
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  ::close(fds[0]);
  (void)child.wait(std::chrono::seconds(120));
  return growth;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MERVO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(MERVO_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(BoundedReport, MemoryStaysFlatAsTheRowsGrow) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory hides the report's";
  // A session and one ten times its size, every row with its own duration
  // and every 16th with a detail line.
  auto write = [](const TempDir& dir, int rows) {
    std::ofstream out(dir.file("run.device.log"), std::ios::binary);
    out << jobStart("a", "A", 1) << "\n";
    for (int at = 0; at < rows; at += 2048) {
      std::string line;
      for (int i = at; i < std::min(rows, at + 2048); ++i)
        line += (i > at ? "," : "") + kernelRow(1 + i % 50, 1000 + (i * 7919LL) % 500000, i + 1);
      out << kernelBatch("A", line) << "\n";
      for (int i = at; i < std::min(rows, at + 2048); i += 16) out << detailLine(i + 1, "(9,1,1)", "s|k") << "\n";
    }
  };
  TempDir small, big;
  write(small, 200000);
  write(big, 2000000);
  const long small_kib = reportPeakKiB(small.path()), big_kib = reportPeakKiB(big.path());
  ASSERT_GE(small_kib, 0);
  ASSERT_GE(big_kib, 0);
  // Keeping the rows would take some 50 MiB more for the big one.
  EXPECT_LT(big_kib, small_kib + 12 * 1024) << "small " << small_kib << " KiB, big " << big_kib << " KiB";
}

}  // namespace
}  // namespace mervo::report
