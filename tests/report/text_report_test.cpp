/*
 * Tests TextReport end to end. Each test writes JSON log lines into channel files (device, scope
 * and system, some with rotation numbers) under a temporary directory, builds a report for the
 * prefix "run", and checks the text, mostly one labelled line at a time through lineWith or one
 * titled block through section. The cases cover which session is chosen and filtered by, how
 * concurrent sessions and rotation losses are told, kernel duration order statistics, dictionaries
 * and static device keys, top-N limits, energy integration, which channel each line type is read
 * from, and odd or corrupt input. The last case checks that two ways of reading detail lines
 * agree. Every report is built afresh from files the case has just written, so nothing carries
 * over between cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "report/format.h"
#include "report/text_report.h"
#include "report_test_util.h"

namespace mervo::report {
namespace {

using namespace mervo::report::testing;

// Builds a report over the prefix's files in dir and returns its text. top_n sets how many kernels
// the top table and the per-function stall blocks list; a later test asserts that zero or less
// lists them all.
std::string reportOf(const std::string& dir, int top_n = 10, const std::string& prefix = "run") {
  TextReport::Options o;
  o.log_dir = dir;
  o.file_prefix = prefix;
  o.top_n = top_n;
  // The TextReport here is a temporary, so its problems() cannot be read; tests that need it build
  // their own object.
  return TextReport(o).generate();
}

// Compares a whole report against a stored golden text, so any change to layout, rounding or
// ordering in any section shows up here first.
TEST(TextReport, GoldenSession) {
  // Two sessions interleaved in three files, bad lines, rotated names,
  // several devices, nested scopes, stall and SASS samples.
  const std::string expected = readFile(std::string(MERVO_REPORT_DATA) + "/golden_report.txt");
  // An empty expected text would make the comparison prove nothing, so the test stops at once if
  // the golden file reads as empty.
  ASSERT_FALSE(expected.empty());
  TextReport::Options o;
  o.log_dir = std::string(MERVO_REPORT_DATA) + "/golden";
  o.file_prefix = "run";
  TextReport report(o);
  // Checked before the first generate() call, so the golden input must leave no problems recorded
  // by construction alone.
  EXPECT_TRUE(report.problems().empty());
  const std::string text = report.generate();
  EXPECT_EQ(text, expected);
  EXPECT_EQ(report.generate(), text);  // generating twice changes nothing
}

// With no lines at all, every section still prints its framed title followed by its own no-data
// line. Only the Application line has a fallback value.
TEST(TextReport, EmptySessionShowsEveryNoDataText) {
  TempDir dir;
  const std::string rule(79, '=');
  // One section heading: a blank line, the rule, the title indented by two spaces, then the rule
  // again.
  auto frame = [&](const std::string& title) { return "\n" + rule + "\n  " + title + "\n" + rule + "\n"; };
  // The Top 10 titles come from reportOf's default top_n of 10, so the titles follow top_n even
  // when the sections are empty.
  const std::string expected = rule + "\n" + std::string(32, ' ') + "Mervo Session Report\n" + rule + "\n" +
                               frame("Session Summary") + "  Application:          unknown\n" +
                               frame("Kernel Execution Summary") + "  (No kernel data)\n" +
                               frame("Top 10 Kernels by Total GPU Time") + "  (No kernel data)\n" +
                               frame("Kernel Details (Top 10)") + "  (No kernel detail data)\n" +
                               frame("Memory Transfer Summary") + "  (No memory transfer data)\n" +
                               frame("System Metrics") + "  (No system metric data)\n" + frame("Scope Summary") +
                               "  (No scope data)\n" + frame("Profile / SASS Analysis") +
                               "  (No profile sample data)\n";
  EXPECT_EQ(reportOf(dir.path()), expected);
  // A directory that does not exist gives the same text as an empty one, not an error or a shorter
  // report.
  EXPECT_EQ(reportOf(dir.path() + "/missing"), expected);
}

TEST(TextReport, SessionChoiceAndFilter) {
  // device, scope and system hold the lines of the three files. session is the expected Session ID
  // value, and an empty one means no such line is expected. kernels is the expected Total Kernels
  // value, and an empty one leaves the count unchecked.
  struct Case {
    const char* what;
    std::vector<std::string> device, scope, system;
    const char* session;
    const char* kernels;
  } cases[] = {
      {"last started session wins; its lines and lines without id stay",
       {jobStart("a", "A", 100), kernelBatch("A", kernelRow(1, 10, 1)), jobStart("b", "B", 200),
        kernelBatch("B", kernelRow(1, 10, 2) + "," + kernelRow(1, 10, 3)),
        "{\"type\":\"kernel_event_batch\",\"base_time_ns\":1,\"columns\":[\"kernel_id\"],\"rows\":[[1]]}"},
       {},
       {},
       "B",
       "3"},
      {"order is device, scope, system", {jobStart("b", "B", 200)}, {jobStart("c", "C", 300)},
       {kernelBatch("B", kernelRow(1, 10, 1))}, "C", ""},
      {"no start line: nothing is filtered",
       {kernelBatch("A", kernelRow(1, 10, 1)), kernelBatch("B", kernelRow(1, 10, 2))}, {}, {}, "", "2"},
      {"a numeric session id neither chooses nor filters",
       {jobStart("b", "B", 200), "{\"type\":\"job_start\",\"app\":\"x\",\"session_id\":7}",
        "{\"version\":1,\"type\":\"kernel_event_batch\",\"session_id\":7,\"base_time_ns\":0,\"columns\":[],"
        "\"rows\":[[]]}",
        kernelBatch("B", kernelRow(1, 10, 2))},
       {},
       {},
       "B",
       "2"},
      // The device files are read once while they decide the session, and again
      // when a line named another session than the one they chose.
      {"one session in the device file: read once",
       {kernelBatch("", kernelRow(1, 10, 1)), jobStart("b", "B", 200), kernelBatch("B", kernelRow(1, 10, 2))},
       {},
       {},
       "B",
       "2"},
      {"lines of another session before the last start line",
       {kernelBatch("A", kernelRow(1, 10, 1)), jobStart("b", "B", 200), kernelBatch("B", kernelRow(1, 10, 2))},
       {},
       {},
       "B",
       "1"},
      {"a start line the second pass skips still chooses the session",
       {jobStart("b", "B", 200), kernelBatch("B", kernelRow(1, 10, 1)),
        "{\"type\":\"memset_batch\",\"typ\\e\":\"job_start\",\"session_id\":\"Z\",\"app\":\"z\"}",
        kernelBatch("Z", kernelRow(1, 10, 2) + "," + kernelRow(1, 10, 3))},
       {},
       {},
       "",
       "2"},
  };
  // First case traced: B starts after A, so B is chosen. B's two rows and the one batch with no
  // session id count, 2 + 1 = 3, and A's row is filtered out. In the numeric-id case, B's row and
  // the id-7 batch's single empty row both count, giving 2.
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("run.device.log", c.device);
    dir.write("run.scope.log", c.scope);
    dir.write("run.system.log", c.system);
    TextReport::Options o;
    o.log_dir = dir.path();
    o.file_prefix = "run";
    TextReport report(o);
    const std::string text = report.generate();
    // An empty expected session means lineWith must find no Session ID line. Otherwise the value
    // sits after the label padded to a fixed column.
    EXPECT_EQ(lineWith(text, "  Session ID:"), *c.session ? std::string("  Session ID:           ") + c.session : "")
        << c.what;
    // Only checked where the case names a count; the channel-order case expects session C and does
    // not check kernels.
    if (*c.kernels) {
      EXPECT_EQ(lineWith(text, "  Total Kernels:"), std::string("  Total Kernels:        ") + c.kernels) << c.what;
    }
  }
}

// Files that another process's session wrote to while the chosen one ran
// (two ranks on one log path): the report says so. Sessions one after the
// other, or one of another run long before, are not concurrent.
TEST(TextReport, SessionsThatRanAtTheSameTimeAreSaid) {
  // Builds a shutdown line for session sid at time ts. dropped is appended raw just before the
  // closing brace, so a caller passes it with its own leading comma.
  auto shutdownLine = [](const std::string& sid, long long ts, const std::string& dropped = "") {
    return "{\"type\":\"shutdown\",\"pid\":1,\"app\":\"x\",\"session_id\":\"" + sid + "\",\"ts_ns\":" +
           std::to_string(ts) + dropped + "}";
  };
  const std::string said = "  Concurrent Sessions:  ";
  // line is the expected text after the Concurrent Sessions label, or empty when the report must
  // not print that line.
  struct Case {
    const char* what;
    std::vector<std::string> system;
    const char* line;  // "" for none
  } cases[] = {
      {"overlapping", {jobStart("a", "A", 100), jobStart("b", "B", 300), shutdownLine("A", 500), shutdownLine("B", 800)},
       "1 other session(s) wrote to these files at the same time; their lines are not in this report"},
      {"one after the other",
       {jobStart("a", "A", 100), shutdownLine("A", 200), jobStart("b", "B", 300), shutdownLine("B", 400)},
       ""},
      {"an earlier run that ended without shutdown",
       {jobStart("a", "A", 100), jobStart("b", "B", 300), shutdownLine("B", 400)},
       ""},
      {"two of three others",  // the last started (B) is reported
       {jobStart("a", "A", 100), jobStart("c", "C", 150), jobStart("d", "D", 160), shutdownLine("D", 170),
        jobStart("b", "B", 300), shutdownLine("C", 420), shutdownLine("B", 500), shutdownLine("A", 900)},
       "2 other session(s) wrote to these files at the same time; their lines are not in this report"},
  };
  // On whichever channel is the smallest one holding files: the device
  // channel alone is read with no session chosen first, and again once a
  // second session shows.
  for (const char* file : {"run.system.log", "run.scope.log", "run.device.log"}) {
    // Worked case "two of three others": B (300 to 500) is chosen as the last started. A (100 to
    // 900) and C (150 to 420) overlap it, while D (160 to 170) ended first, so the count is 2. A
    // session with a start but no shutdown, as in the third case, is not counted against a later
    // one.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + file);
      TempDir dir;
      // All of a case's lines go into the one file named by the outer loop, so every case runs
      // once per channel.
      dir.write(file, c.system);
      const std::string text = reportOf(dir.path());
      EXPECT_EQ(lineWith(text, said), *c.line ? said + c.line : "") << text;
    }
  }
}

// Lines in files that rotation deleted past its cap are told with the losses.
TEST(TextReport, LinesDeletedByRotationAreTold) {
  TempDir dir;
  // The shutdown line's dropped object carries rotated_out of 9 with every other loss at 0. The
  // report prints that count alongside the files-deleted reason.
  dir.write("run.device.log",
            {jobStart("a", "A", 100),
             "{\"type\":\"shutdown\",\"pid\":1,\"app\":\"a\",\"session_id\":\"A\",\"ts_ns\":200,\"dropped\":"
             "{\"ring_buffer\":0,\"cupti\":0,\"pending_launches\":0,\"rotated_out\":9}}"});
  EXPECT_EQ(lineWith(reportOf(dir.path()), "  Log Lines Rotated Out:"),
            "  Log Lines Rotated Out: 9 (their files deleted past the rotation cap)");
}

// Session choice when a channel has rotated files with numbered names next to the current one.
TEST(TextReport, SessionChoiceAcrossRotatedFiles) {
  TempDir dir;
  // Newest device file has B; the system channel, read last, names A in its
  // rotated file only, followed by a start line without an id: A wins.
  dir.write("run.device.1.log", {jobStart("a", "A", 1), kernelBatch("A", kernelRow(1, 10, 1))});
  dir.write("run.device.log", {jobStart("b", "B", 2), kernelBatch("B", kernelRow(1, 10, 2))});
  dir.write("run.system.2.log", {jobStart("a", "A", 1)});
  dir.write("run.system.log", {"{\"type\":\"job_start\",\"app\":\"none\"}"});
  const std::string text = reportOf(dir.path());
  EXPECT_EQ(lineWith(text, "  Session ID:"), "  Session ID:           A");
  // Only A's single row counts. B's row in the current device file is filtered out even though B's
  // start line is there.
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        1");

  // The newest device file starts no session: the older one decides.
  TempDir older;
  older.write("run.device.1.log", {jobStart("a", "A", 1), kernelBatch("A", kernelRow(1, 10, 1))});
  // The second batch has no session id, so it is kept under any session.
  older.write("run.device.log", {kernelBatch("A", kernelRow(1, 10, 2)), kernelBatch("", kernelRow(1, 10, 3))});
  const std::string from_older = reportOf(older.path());
  EXPECT_EQ(lineWith(from_older, "  Session ID:"), "  Session ID:           A");
  // All three rows count: A's row in each device file plus the one with no session id.
  EXPECT_EQ(lineWith(from_older, "  Total Kernels:"), "  Total Kernels:        3");

  TempDir two;
  two.write("run.device.1.log", {jobStart("a", "A", 1)});
  two.write("run.device.log", {jobStart("b", "B", 2), kernelBatch("B", kernelRow(1, 10, 2))});
  // With only the device channel and a start line in each file, B, started in the file without a
  // rotation number, is chosen over A.
  EXPECT_EQ(lineWith(reportOf(two.path()), "  Session ID:"), "  Session ID:           B");
}

// A line read one way by the pass that chooses the session and another way by the pass that reads
// records must still filter the other channels by the session it chose.
TEST(TextReport, StartLineTheSecondPassSkipsStillFiltersTheOtherChannels) {
  // The type the skip sees is not the one the parser keeps (a repeated key
  // written with an escape): the first pass takes it as Z's start line.
  TempDir dir;
  // The first line is the one whose "type" key appears twice in different spellings. The second is
  // Z's kernel batch.
  dir.write("run.device.log",
            {"{\"type\":\"memset_batch\",\"typ\\e\":\"job_start\",\"session_id\":\"Z\",\"app\":\"z\"}",
             kernelBatch("Z", kernelRow(1, 10, 1))});
  // Host metric template with a single '%' where the session id goes.
  const std::string host = "{\"type\":\"host_metric_batch\",\"session_id\":\"%\",\"base_time_ns\":0,"
                           "\"columns\":[\"dt_ns\",\"cpu_pct_x100\"],\"rows\":[[0,5000]]}";
  // Replaces the one '%' in the template with sid. This relies on the template holding exactly one
  // '%'.
  auto hostOf = [&](const std::string& sid) { return host.substr(0, host.find('%')) + sid + host.substr(host.find('%') + 1); };
  dir.write("run.system.log", {hostOf("Y")});
  std::string text = reportOf(dir.path());
  // Z's one row counts, so the odd line chose Z as the session.
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        1");
  // No CPU line: Y's host batch is filtered out because the session is Z.
  EXPECT_EQ(lineWith(text, "    CPU Utilization:"), "");
  dir.write("run.system.log", {hostOf("Z")});
  text = reportOf(dir.path());
  // cpu_pct_x100 of 5000 reads as 50.0%, showing that the batch tagged Z now passes the filter.
  // With a single sample, average and peak are equal.
  EXPECT_EQ(lineWith(text, "    CPU Utilization:"), "    CPU Utilization:    avg 50.0%  peak 50.0%");
}

// Checks median, P90, P99, min and max against a sorted copy, over small hand-made lists, ties, a
// wide random spread and the full 64-bit range.
TEST(TextReport, DurationOrderStatisticsMatchASortedCopy) {
  // A fixed seed keeps the random cases the same on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  std::vector<long long> spread, repeats, wide;
  for (int i = 0; i < 5000; ++i) spread.push_back(static_cast<long long>(rng() % 200000) + 2000);
  // Every third value is 4000 and the rest 4000 or 4001, so most ranks fall inside runs of equal
  // values.
  for (int i = 0; i < 3000; ++i) repeats.push_back(i % 3 == 0 ? 4000 : 4000 + static_cast<long long>(rng() % 2));
  for (int i = 0; i < 2000; ++i) wide.push_back(static_cast<long long>(rng()));  // either sign, all 64 bits
  // Adding both extremes makes the min and max lines read the very ends of the long long range.
  wide.push_back(std::numeric_limits<long long>::min());
  wide.push_back(std::numeric_limits<long long>::max());
  const std::vector<std::vector<long long>> cases = {
      {5}, {7, 3}, {9, 1, 5}, {4, 4, 4, 4}, {-20, 5, -3, 0, 8}, spread, repeats, wide,
  };
  for (const auto& durations : cases) {
    // Names the case by its size and first value, since the vectors are too long to print.
    SCOPED_TRACE("kernels: " + std::to_string(durations.size()) + ", first " + std::to_string(durations[0]));
    std::string rows;
    for (size_t i = 0; i < durations.size(); ++i)
      rows += (i ? "," : "") + kernelRow(1, durations[i], static_cast<int>(i + 1));
    TempDir dir;
    // One start line and one batch whose rows carry the durations in order, with correlation ids
    // from 1.
    dir.write("run.device.log", {jobStart("a", "A", 1), kernelBatch("A", rows)});
    const std::string text = reportOf(dir.path());
    std::vector<double> ms;
    for (long long d : durations)
      if (d != 0) ms.push_back(static_cast<double>(d) / 1e6);  // 0: an estimate, in no figure
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    // Picks index floor((n - 1) * q) with no interpolation. For n = 5, P90 is index floor(3.6) = 3
    // and P99 is index floor(3.96) = 3 of the sorted values.
    auto at = [&](double q) { return ms[static_cast<size_t>(static_cast<double>(n - 1) * q)]; };
    // The median is index n / 2, the upper middle for even n. For {7, 3} the sorted values are 3
    // and 7 ns, so the median is 7 ns. Negative durations stay in the figures; only zeros are left
    // out.
    EXPECT_EQ(lineWith(text, "  Median Duration:"), "  Median Duration:      " + formatDuration(ms[n / 2]));
    EXPECT_EQ(lineWith(text, "  P90 Duration:"), "  P90 Duration:         " + formatDuration(at(0.9)));
    EXPECT_EQ(lineWith(text, "  P99 Duration:"), "  P99 Duration:         " + formatDuration(at(0.99)));
    EXPECT_EQ(lineWith(text, "  Min Duration:"), "  Min Duration:         " + formatDuration(ms.front()));
    EXPECT_EQ(lineWith(text, "  Max Duration:"), "  Max Duration:         " + formatDuration(ms.back()));
  }
}

// Bad dictionary entries must be skipped one by one while the report still comes out.
TEST(TextReport, DictionariesNeverAbortTheReport) {
  TempDir dir;
  dir.write("run.device.log",
            {jobStart("app", "S", 100),
             dictLine("S", "\"kernel_dict\":{\"abc\":\"bad\",\"4294967296\":\"too big\",\"5\":\"gemm\",\"6\":7}"),
             dictLine("S", "\"kernel_dict\":{\"5\":\"gemm_v2\",\"07\":\"seven_a\",\"7\":\"seven_b\"}"),
             dictLine("OTHER", "\"kernel_dict\":{\"9\":\"other_session\"}"),
             kernelBatch("S", kernelRow(5, 4000000, 1) + "," + kernelRow(6, 3000000, 2) + "," +
                                  kernelRow(7, 2000000, 3) + "," + kernelRow(9, 1000000, 4))});
  const std::string top = section(reportOf(dir.path()), "Top 10 Kernels by Total GPU Time");
  // Later entries win, a non-string name is empty, "7" sorts after "07",
  // an unknown id (the other session's entry was dropped) gets its fallback.
  EXPECT_NE(top.find("  1   gemm_v2 "), std::string::npos) << top;
  EXPECT_NE(top.find("  2       "), std::string::npos) << top;
  EXPECT_NE(top.find("  3   seven_b "), std::string::npos) << top;
  EXPECT_NE(top.find("  4   kernel_9 "), std::string::npos) << top;
}

TEST(TextReport, StaticDeviceKeys) {
  // The writer's keys: 49152 bytes prints as 48.0 KB and 1048576 as 1.0 MB, so sizes are scaled by
  // 1024 per unit.
  const std::string writer =
      ",\"gpu_static_devices\":[{\"name\":\"G1\",\"compute_major\":9,\"compute_minor\":0,"
      "\"shared_mem_per_block_bytes\":49152,\"l2_cache_size_bytes\":1048576,\"regs_per_block\":65536,"
      "\"multi_processor_count\":132}]";
  const std::string older =
      ",\"gpu_static_devices\":[],\"rocm_static_devices\":[{\"name\":\"G2\",\"major\":8,"
      "\"compute_capability_major\":7,\"minor\":5,\"shared_mem_per_block\":1024,\"l2_cache_size\":2048}]";
  // A device under "devices" shows only its name: compute_major here gives no Compute line.
  const std::string only_devices = ",\"devices\":[{\"name\":\"G3\",\"compute_major\":9}]";
  struct Case {
    std::string extra;
    std::string summary;
  } cases[] = {
      {writer,
       "  GPU Device:           G1\n    Compute:            9.0\n    SMs:                132\n"
       "    Shared Mem/Block:   48.0 KB\n    Max Registers/Block: 65536\n    L2 Cache:           1.0 MB\n"},
      {older, "  GPU Device:           G2\n    Compute:            7.5\n    Shared Mem/Block:   1.0 KB\n"
              "    L2 Cache:           2.0 KB\n"},
      {only_devices, "  GPU Device:           G3\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("run.system.log", {jobStart("app", "S", 0, c.extra)});
    const std::string summary = section(reportOf(dir.path()), "Session Summary");
    // section returns the whole Session Summary block, so this is an exact match that also rules
    // out extra lines.
    EXPECT_EQ(summary, "  Application:          app\n  Session ID:           S\n" + c.summary) << c.extra;
  }
}

// top_n of zero or below lists every kernel and every function block. A positive value cuts both
// to that many.
TEST(TextReport, TopNOfZeroOrLessListsEverything) {
  TempDir dir;
  std::string rows, samples, names;
  // Kernel i runs i ms, and function i has one stall sample with metric value i, so ranks run in
  // reverse id order in both places.
  for (int i = 1; i <= 12; ++i) {
    names += std::string(i > 1 ? "," : "") + "\"" + std::to_string(i) + "\":\"f" + std::to_string(i) + "\"";
    rows += (i > 1 ? "," : "") + kernelRow(i, 1000000LL * i, i);
    samples += std::string(i > 1 ? "," : "") + "[" + std::to_string(i) + ",0,4," + std::to_string(i) + "]";
  }
  // This batch has no start line, so session S is not chosen and nothing is filtered. The function
  // dictionary in the scope file still applies.
  dir.write("run.device.log", {kernelBatch("S", rows)});
  dir.write("run.scope.log",
            {dictLine("S", "\"function_dict\":{" + names + "}"),
             "{\"type\":\"profile_sample_batch\",\"columns\":[\"function_id\",\"sample_kind\",\"stall_reason\","
             "\"metric_value\"],\"rows\":[" + samples + "]}"});
  // Counts the function blocks by a phrase that each block heading prints once.
  auto blocks = [](const std::string& text) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find("stall samples)", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  for (int top_n : {0, -3}) {
    const std::string text = reportOf(dir.path(), top_n);
    // kernel_1 is the shortest, so it ranks 12th and shows only when everything is listed. With no
    // kernel dictionary, names fall back to kernel_<id>.
    EXPECT_NE(text.find("  12  kernel_1 "), std::string::npos) << top_n;
    EXPECT_EQ(blocks(text), 12u) << top_n;
  }
  const std::string text = reportOf(dir.path(), 3);
  // With top_n 3 there is no rank 4 row. Rank 3 is kernel_10, the third longest after 12 and 11.
  EXPECT_EQ(text.find("  4   kernel_"), std::string::npos);
  EXPECT_NE(text.find("  3   kernel_10 "), std::string::npos);
  EXPECT_EQ(blocks(text), 3u);
}

// A PyTorch session's kernels: one template each for most of them. Every row
// of the table and every heading of the details reads differently, and a
// kernel heads its details as it reads in its row.
TEST(TextReport, KernelsOfOneTemplateAreToldApart) {
  // Sixteen names, most sharing one template, so shortening them to a fixed width must still keep
  // every one distinct.
  const std::vector<std::string> names = {
      "void at::native::vectorized_elementwise_kernel<4, at::native::CUDAFunctorOnSelf_add<float>, std::array<char*, 2ul> >(int, at::native::CUDAFunctorOnSelf_add<float>, std::array<char*, 2ul>)",
      "void at::native::vectorized_elementwise_kernel<4, at::native::FillFunctor<float>, std::array<char*, 1ul> >(int, at::native::FillFunctor<float>, std::array<char*, 1ul>)",
      "void at::native::vectorized_elementwise_kernel<4, at::native::FillFunctor<c10::Half>, std::array<char*, 1ul> >(int, at::native::FillFunctor<c10::Half>, std::array<char*, 1ul>)",
      "void at::native::vectorized_elementwise_kernel<4, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> >, std::array<char*, 3ul> >(int, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> >, std::array<char*, 3ul>)",
      "void at::native::vectorized_elementwise_kernel<4, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::DivFunctor<float> >, std::array<char*, 3ul> >(int, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::DivFunctor<float> >, std::array<char*, 3ul>)",
      "void at::native::vectorized_elementwise_kernel<4, at::native::(anonymous namespace)::launch_clamp_scalar(at::TensorIteratorBase&, c10::Scalar, c10::Scalar, at::native::detail::ClampLimits)::{lambda()#1}::operator()() const::{lambda()#7}::operator()() const::{lambda(float)#1}, std::array<char*, 2ul> >(int, at::native::(anonymous namespace)::launch_clamp_scalar(at::TensorIteratorBase&, c10::Scalar, c10::Scalar, at::native::detail::ClampLimits)::{lambda()#1}::operator()() const::{lambda()#7}::operator()() const::{lambda(float)#1}, std::array<char*, 2ul>)",
      "void at::native::vectorized_elementwise_kernel<4, at::native::GeluCUDAKernelImpl(at::TensorIteratorBase&, at::native::GeluType)::{lambda()#2}::operator()() const::{lambda()#2}::operator()() const::{lambda(float)#1}, std::array<char*, 2ul> >(int, at::native::GeluCUDAKernelImpl(at::TensorIteratorBase&, at::native::GeluType)::{lambda()#2}::operator()() const::{lambda()#2}::operator()() const::{lambda(float)#1}, std::array<char*, 2ul>)",
      "void at::native::vectorized_elementwise_kernel<4, at::native::GeluCUDAKernelImpl(at::TensorIteratorBase&, at::native::GeluType)::{lambda()#2}::operator()() const::{lambda()#4}::operator()() const::{lambda(c10::Half)#1}, std::array<char*, 2ul> >(int, at::native::GeluCUDAKernelImpl(at::TensorIteratorBase&, at::native::GeluType)::{lambda()#2}::operator()() const::{lambda()#4}::operator()() const::{lambda(c10::Half)#1}, std::array<char*, 2ul>)",
      "void at::native::elementwise_kernel<128, 2, at::native::gpu_kernel_impl_nocast<at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> > >(at::TensorIteratorBase&, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> > const&)::{lambda(int)#1}>(int, at::native::gpu_kernel_impl_nocast<at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> > >(at::TensorIteratorBase&, at::native::BinaryFunctor<float, float, float, at::native::binary_internal::MulFunctor<float> > const&)::{lambda(int)#1})",
      "void at::native::elementwise_kernel<128, 2, at::native::gpu_kernel_impl_nocast<at::native::CUDAFunctorOnOther_add<float> >(at::TensorIteratorBase&, at::native::CUDAFunctorOnOther_add<float> const&)::{lambda(int)#1}>(int, at::native::gpu_kernel_impl_nocast<at::native::CUDAFunctorOnOther_add<float> >(at::TensorIteratorBase&, at::native::CUDAFunctorOnOther_add<float> const&)::{lambda(int)#1})",
      "void at::native::reduce_kernel<512, 1, at::native::ReduceOp<float, at::native::func_wrapper_t<float, at::native::sum_functor<float, float, float>::operator()(at::TensorIterator&)::{lambda(float, float)#1}>, unsigned int, float, 4> >(at::native::ReduceOp<float, at::native::func_wrapper_t<float, at::native::sum_functor<float, float, float>::operator()(at::TensorIterator&)::{lambda(float, float)#1}>, unsigned int, float, 4>)",
      "void at::native::reduce_kernel<512, 1, at::native::ReduceOp<float, at::native::MeanOps<float, float, float, float>, unsigned int, float, 4> >(at::native::ReduceOp<float, at::native::MeanOps<float, float, float, float>, unsigned int, float, 4>)",
      "void at::native::reduce_kernel<128, 4, at::native::ReduceOp<float, at::native::MaxOps<float>, unsigned int, float, 4> >(at::native::ReduceOp<float, at::native::MaxOps<float>, unsigned int, float, 4>)",
      "void at::native::index_elementwise_kernel<128, 4, at::native::gpu_index_kernel<at::native::index_kernel_impl<at::native::OpaqueType<4> >(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1}>(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>, at::native::index_kernel_impl<at::native::OpaqueType<4> >(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1} const&)::{lambda(int)#1}>(long, at::native::gpu_index_kernel<at::native::index_kernel_impl<at::native::OpaqueType<4> >(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1}>(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>, at::native::index_kernel_impl<at::native::OpaqueType<4> >(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1} const&)::{lambda(int)#1})",
      "void at::native::index_elementwise_kernel<128, 4, at::native::gpu_index_kernel<at::native::index_put_kernel_impl<at::native::OpaqueType<4> >(at::TensorIterator&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1}>(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>, at::native::index_put_kernel_impl<at::native::OpaqueType<4> >(at::TensorIterator&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1} const&)::{lambda(int)#1}>(long, at::native::gpu_index_kernel<at::native::index_put_kernel_impl<at::native::OpaqueType<4> >(at::TensorIterator&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1}>(at::TensorIteratorBase&, c10::ArrayRef<long>, c10::ArrayRef<long>, at::native::index_put_kernel_impl<at::native::OpaqueType<4> >(at::TensorIterator&, c10::ArrayRef<long>, c10::ArrayRef<long>)::{lambda(char*, char const*, long)#1} const&)::{lambda(int)#1})",
      "void thrust::cuda_cub::core::_kernel_agent<thrust::cuda_cub::__parallel_for::ParallelForAgent<thrust::cuda_cub::__fill::functor<thrust::device_ptr<int>, int>, unsigned long>, thrust::cuda_cub::__fill::functor<thrust::device_ptr<int>, int>, unsigned long>(thrust::cuda_cub::__fill::functor<thrust::device_ptr<int>, int>, unsigned long)",
  };
  TempDir dir;
  std::string dict, rows;
  std::vector<std::string> lines = {jobStart("app", "S", 1)};
  // Id i + 1 gets name i, and its duration falls as i grows, so the table lists the first ten
  // names in list order.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    dict += (i > 0 ? ",\"" : "\"") + id + "\":\"" + names[i] + "\"";
    rows += (i > 0 ? "," : "") + kernelRow(static_cast<int>(i + 1), 1000 * (100 - static_cast<long long>(i)),
                                           static_cast<int>(i + 1));
  }
  lines.push_back(dictLine("S", "\"kernel_dict\":{" + dict + "}"));
  lines.push_back(kernelBatch("S", rows));
  // One detail line per correlation id gives each kernel a details block whose heading can be
  // compared with its row.
  for (size_t i = 0; i < names.size(); ++i)
    lines.push_back("{\"version\":1,\"type\":\"kernel_detail\",\"session_id\":\"S\",\"corr_id\":" +
                    std::to_string(i + 1) + ",\"grid\":\"(1,1,1)\",\"block\":\"(32,1,1)\",\"occupancy\":0.5}");
  dir.write("run.device.log", lines);
  const std::string text = reportOf(dir.path());

  std::vector<std::string> table, headings;
  std::istringstream top(section(text, "Top 10 Kernels by Total GPU Time"));
  for (std::string line; std::getline(top, line);) {
    // Skips short lines, the header row starting with "  #", and the dashed rule. The name column
    // is the 40 characters from position 6, with trailing spaces cut.
    if (line.size() < 46 || line.compare(0, 3, "  #") == 0 || line.find("---") != std::string::npos) continue;
    std::string name = line.substr(6, 40);
    name.erase(name.find_last_not_of(' ') + 1);
    table.push_back(name);
  }
  std::istringstream details(section(text, "Kernel Details (Top 10)"));
  std::string previous;
  // A details heading is the line just above a "  ==" underline, with its two leading spaces
  // dropped.
  for (std::string line; std::getline(details, line); previous = line)
    if (line.compare(0, 4, "  ==") == 0) headings.push_back(previous.substr(2));
  // Sixteen kernels are trimmed to the default top 10.
  ASSERT_EQ(table.size(), 10u) << text;
  EXPECT_EQ(headings, table) << text;
  std::vector<std::string> sorted = table;
  std::sort(sorted.begin(), sorted.end());
  // adjacent_find on the sorted copy finds nothing only when all ten table names differ.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << text;
  // The kernel alone under its short name keeps it.
  EXPECT_EQ(table[0], "vectorized_e...<CUDAFunctorOnSelf_add>") << text;
}

// Energy is integrated per device from power samples between consecutive rows, or taken from the
// energy counter's rise when power is zero.
TEST(TextReport, EnergyPerDevice) {
  auto batch = [](const std::string& rows) {
    return "{\"type\":\"device_metric_batch\",\"base_time_ns\":0,\"columns\":[\"dt_ns\",\"device_id\",\"power_mw\","
           "\"energy_uj\"],\"rows\":[" + rows + "]}";
  };
  // energy is the expected text after the Energy label, or empty when no line is expected.
  struct Case {
    const char* what;
    std::string rows;
    const char* energy;
  } cases[] = {
      {"two rows one second apart", "[0,0,100000,0],[1000000000,0,200000,0]", "150.00 J"},
      {"eight rows at 150 W", "[0,0,150000,0],[1000000000,0,150000,0],[2000000000,0,150000,0],"
                              "[3000000000,0,150000,0],[4000000000,0,150000,0],[5000000000,0,150000,0],"
                              "[6000000000,0,150000,0],[7000000000,0,150000,0]",
       "1.05 kJ"},
      {"counter only", "[0,0,0,5000000],[1000000000,0,0,9000000]", "4.00 J"},
      {"one row", "[0,0,100000,5]", ""},
      {"devices interleaved are integrated apart",
       "[0,0,100000,0],[0,1,100000,0],[1000000000,0,100000,0],[1000000000,1,100000,0]", "200.00 J"},
      {"one device by power, the other by its counter",
       "[0,0,100000,0],[0,1,0,1000000],[1000000000,0,100000,0],[1000000000,1,0,3000000]", "102.00 J"},
  };
  // Traces: 100 W and 200 W one second apart give (100 + 200) / 2 × 1 = 150 J. Seven seconds at
  // 150 W give 1050 J, printed as 1.05 kJ. A counter rising from 5,000,000 to 9,000,000 µJ gives 4
  // J. Two devices at 100 W for a second each give 200 J. 100 J by power plus 2 J by counter gives
  // 102 J. A single row has no interval, so it prints no line.
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("run.system.log", {batch(c.rows)});
    const std::string line = lineWith(reportOf(dir.path()), "    Energy:");
    EXPECT_EQ(line, *c.energy ? std::string("    Energy:             ") + c.energy : "") << c.what;
  }
}

TEST(TextReport, EachLineTypeIsReadFromItsOwnChannelsOnly) {
  // Bit flags for the channels a line type is read from; bit ch matches channels[ch] below.
  constexpr unsigned kDevice = 1, kScope = 2, kSystem = 4;
  // A start line with no session id, so nothing is filtered and a shutdown or system_stop after it
  // can give a Duration.
  const std::string start = "{\"version\":1,\"type\":\"job_start\",\"app\":\"a\",\"ts_ns\":1}";
  auto line = [](const std::string& type, const std::string& rest) {
    return "{\"version\":1,\"type\":\"" + type + "\"," + rest + "}";
  };
  struct Case {
    const char* type;
    std::vector<std::string> lines;
    // channels holds the flags of the files where this type must produce the shown line. In every
    // other file the line must be absent.
    const char* shown;  // the report line that only this type's line gives
    unsigned channels;
  };
  const Case cases[] = {
      {"kernel_event_batch", {kernelBatch("S", kernelRow(1, 1000, 1))}, "  Total Kernels:", kDevice},
      {"memcpy_event_batch",
       {line("memcpy_event_batch", "\"columns\":[\"duration_ns\",\"bytes\",\"copy_kind\"],\"rows\":[[1,2,1]]")},
       "  Total Transfers:",
       kDevice},
      {"shutdown", {start, line("shutdown", "\"ts_ns\":2000")}, "  Duration:", kDevice},
      {"scope_event_batch",
       {line("scope_event_batch",
             "\"base_time_ns\":0,\"columns\":[\"dt_ns\",\"scope_instance_id\",\"name_id\",\"event_type\"],"
             "\"rows\":[[0,1,1,0],[5,1,1,1]]")},
       "  Scope Timing",
       kScope},
      {"profile_sample_batch",
       {line("profile_sample_batch",
             "\"columns\":[\"function_id\",\"metric_id\",\"metric_value\",\"stall_reason\"],\"rows\":[[1,1,5,3]]")},
       "    Stalls:",
       kScope},
      {"device_metric_batch",
       {line("device_metric_batch", "\"base_time_ns\":0,\"columns\":[\"dt_ns\",\"gpu_util\"],\"rows\":[[0,5]]")},
       "  GPU Metrics:",
       kSystem},
      {"host_metric_batch",
       {line("host_metric_batch", "\"base_time_ns\":0,\"columns\":[\"dt_ns\",\"cpu_pct_x100\"],\"rows\":[[0,100]]")},
       "  Host Metrics:",
       kSystem},
      {"system_stop", {start, line("system_stop", "\"ts_ns\":2000")}, "  Duration:", kSystem},
      {"job_start", {start}, "  Application:          a", kDevice | kScope | kSystem},
  };
  const char* const channels[] = {"device", "scope", "system"};
  for (const Case& c : cases) {
    for (unsigned ch = 0; ch < 3; ++ch) {
      SCOPED_TRACE(std::string(c.type) + " in the " + channels[ch] + " file");
      TempDir dir;
      dir.write(std::string("run.") + channels[ch] + ".log", c.lines);
      // Passes when the line appears exactly where the case's channel bit is set.
      EXPECT_EQ(lineWith(reportOf(dir.path()), c.shown) != "", (c.channels & (1u << ch)) != 0);
    }
  }
}

// Rows of odd shape and out-of-range values fall back to defaults instead of aborting the report.
TEST(TextReport, OddRowsGiveDefaults) {
  TempDir dir;
  // The rows hold a bare number, an empty array, a full row with a fractional duration and a
  // string. The detail line has a grid number too large for any integer and an occupancy of 1e300.
  dir.write("run.device.log",
            {"{\"type\":\"kernel_event_batch\",\"base_time_ns\":9223372036854775807,\"columns\":[\"dt_ns\","
             "\"duration_ns\",\"corr_id\"],\"rows\":[5,[],[9223372036854775807,2.9,1],\"x\"]}",
             "{\"type\":\"kernel_detail\",\"corr_id\":1,\"grid\":\"(99999999999999999999999,7)\",\"occupancy\":1e300,"
             "\"max_active_blocks\":4}",
             "{\"type\":\"memcpy_event_batch\",\"rows\":[[1,2,3]]}",
             // A repeated key: the last "type" is the line's type.
             "{\"type\":\"cubin_disassembly\",\"columns\":[\"duration_ns\"],\"rows\":[[1]],"
             "\"type\":\"kernel_event_batch\"}",
             "{\"version\":1,\"type\":\"cubin_disassembly\",\"rows\":[[1]]}"});
  // The static device gives one SM, which with max_active_blocks of 4 lets the Waves/SM line
  // appear.
  dir.write("run.system.log",
            {jobStart("app", "S", 1, ",\"gpu_static_devices\":[{\"name\":\"G\",\"multi_processor_count\":1}]"),
             "{\"type\":\"shutdown\",\"ts_ns\":2}"});
  TextReport::Options o;
  o.log_dir = dir.path();
  o.file_prefix = "run";
  const std::string text = TextReport(o).generate();
  // Five: the four entries of the first batch's rows plus the one row of the line whose last type
  // is kernel_event_batch.
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        5");
  EXPECT_EQ(lineWith(text, "  Max Duration:"), "  Max Duration:         0.00 usec");  // 2.9 ns read as 2
  // A memcpy batch with no columns still counts its one row as a transfer.
  EXPECT_EQ(lineWith(text, "  Total Transfers:"), "  Total Transfers:      1");
  EXPECT_NE(lineWith(text, "    Waves/SM:"), "");
}

// Every kernel in the files is in the scope rows (those whose launch left no
// scope in a row of their own), and launches that lost only their call details
// at the pending-launch cap are named as such, not as lost records.
TEST(TextReport, ScopeRowsAddUpAndLaunchesWithoutCallDetailsAreNotLost) {
  TempDir dir;
  // Builds a detail line for one correlation id. An empty scope is written as an empty user_scope.
  auto detail = [](int corr, const std::string& scope) {
    return "{\"version\":1,\"type\":\"kernel_detail\",\"session_id\":\"S\",\"corr_id\":" + std::to_string(corr) +
           ",\"grid\":\"(1,1,1)\",\"block\":\"(32,1,1)\",\"user_scope\":\"" + scope + "\"}";
  };
  dir.write("run.device.log",
            {jobStart("app", "S", 1),
             kernelBatch("S", kernelRow(1, 1000, 1) + "," + kernelRow(1, 1000, 2) + "," + kernelRow(1, 1000, 3) +
                                  "," + kernelRow(1, 1000, 4)),
             detail(1, "loop|k"), detail(2, "loop|k"), detail(3, ""),  // 3: no scope; 4: no detail at all
             "{\"type\":\"shutdown\",\"session_id\":\"S\",\"ts_ns\":2,\"dropped\":{\"ring_buffer\":0,\"cupti\":0,"
             "\"pending_launches\":2}}"});
  const std::string text = reportOf(dir.path());
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        4");
  EXPECT_NE(lineWith(text, "  loop "), "") << text;
  // Characters 32 to 39 hold the row's kernel count: kernels 1 and 2 under loop.
  EXPECT_EQ(lineWith(text, "  loop ").substr(32, 8), "       2") << text;
  // Kernel 3, with an empty scope, and kernel 4, with no detail, both count here, so the rows add
  // up to all four kernels.
  EXPECT_EQ(lineWith(text, "  (no scope recorded) ").substr(32, 8), "       2") << text;
  // pending_launches from the shutdown line is shown under this label, and neither loss wording
  // appears elsewhere.
  EXPECT_EQ(lineWith(text, "  Launches Without Call Details:"), "  Launches Without Call Details: 2 (scope unknown)");
  EXPECT_EQ(text.find("Records Lost"), std::string::npos) << text;
  EXPECT_EQ(text.find("Launch Cap"), std::string::npos) << text;
}

// Lines the reader skips are counted where the user reads the figures.
TEST(TextReport, CorruptLinesAreCounted) {
  TempDir dir;
  dir.write("run.device.log", {jobStart("app", "S", 1), "{\"type\":\"kernel_event_batch\",", "not json at all",
                               kernelBatch("S", kernelRow(1, 1000, 1)), "[1,2]"});
  dir.write("run.system.log", {jobStart("app", "S", 1)});
  const std::string text = reportOf(dir.path());
  // Three skipped lines. The start line written to both device and system is not counted as
  // corrupt.
  EXPECT_EQ(lineWith(text, "  Corrupt Lines Skipped:"), "  Corrupt Lines Skipped: 3");
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        1");
  TempDir clean;
  clean.write("run.device.log", {jobStart("app", "S", 1), kernelBatch("S", kernelRow(1, 1000, 1))});
  // No label at all when nothing was skipped.
  EXPECT_EQ(lineWith(reportOf(clean.path()), "  Corrupt Lines Skipped:"), "");
}

// Detail lines in the writer's shape are read in one pass; the same lines
// spelled otherwise (a space after the first colon) go through the parser.
// Both readings give the same report, whatever the values.
TEST(TextReport, WrittenDetailLinesReadAsAnyLine) {
  // A detail line in the writer's exact shape. The placeholders CORR, STATIC, OCC, SPILL, SCOPE
  // and STACK are filled per case.
  const std::string writer =
      "{\"version\":1,\"type\":\"kernel_detail\",\"session_id\":\"S\",\"pid\":42,\"app\":\"trainer\",\"corr_id\":CORR,"
      "\"grid\":\"(256,4,1)\",\"block\":\"(128,1,1)\",\"static_shared\":STATIC,\"local_bytes\":0,\"const_bytes\":0,"
      "\"occupancy\":OCC,\"reg_occupancy\":0.75,\"smem_occupancy\":1,\"warp_occupancy\":0.333333,"
      "\"block_occupancy\":1e-05,\"limiting_resource\":\"registers\",\"max_active_blocks\":4,"
      "\"local_mem_total_bytes\":0,\"local_mem_per_thread_bytes\":SPILL,\"cache_config_requested\":1,"
      "\"cache_config_executed\":1,\"shared_mem_executed_bytes\":0,\"user_scope\":\"SCOPE\",\"stack_trace\":\"STACK\"}";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> values;
    // Raw text appended after the closing brace.
    std::string tail = "";
  };
  // Each case alters values, key names or the text around the object. The report from the
  // writer-shaped line must match the report from the re-spelled line.
  const std::vector<Case> cases = {
      {"plain", {}},
      {"odd numbers", {{"OCC", "-0.0"}, {"STATIC", "2.9"}, {"SPILL", "-7"}, {"CORR", "4294967297"}}},
      {"huge numbers", {{"OCC", "1e400"}, {"STATIC", "123456789012345678901"}, {"SPILL", "1.5e3"}}},
      // Digit runs of each length around a word's eight bytes.
      {"digit runs", {{"OCC", "0.0625"}, {"STATIC", "1234567"}, {"SPILL", "1234567"}, {"CORR", "2"}}},
      {"longer digit runs", {{"OCC", "12.3456789"}, {"STATIC", "98"}, {"SPILL", "12345678"}}},
      {"digits up to a fraction", {{"OCC", "0.1234567"}, {"STATIC", "40960"}, {"SPILL", "98765"}}},
      {"escapes", {{"SCOPE", "train\\\"s|k"}, {"STACK", "a\\nb"}}},
      {"empty texts", {{"SCOPE", ""}, {"STACK", ""}}},
      {"another session", {{"\"S\"", "\"T\""}}},
      {"text after the object", {}, " x"},
      {"a member more", {{"\"stack_trace\"", "\"extra\":1,\"stack_trace\""}}},
      {"a number where a text was", {{"\"(256,4,1)\"", "7"}}},
      // A member named otherwise in its last letter only: its name is not the writer's.
      {"grid renamed", {{"\"grid\"", "\"grix\""}}},
      {"static_shared renamed", {{"\"static_shared\"", "\"static_sharex\""}}},
      {"reg_occupancy renamed", {{"\"reg_occupancy\"", "\"reg_occupancx\""}}},
      {"limiting_resource renamed", {{"\"limiting_resource\"", "\"limiting_resourcx\""}}},
      {"local_mem_per_thread_bytes renamed", {{"\"local_mem_per_thread_bytes\"", "\"local_mem_per_thread_bytex\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = writer;
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"CORR", "1"}, {"STATIC", "1024"}, {"OCC", "0.5"}, {"SPILL", "8"}, {"SCOPE", "train|gemm"}, {"STACK", ""}};
    // A case's own replacements go first, each on the first match only.
    for (const auto& [from, to] : c.values) line.replace(line.find(from), from.size(), to);
    for (const auto& [from, to] : defaults)
      if (line.find(from) != std::string::npos) line.replace(line.find(from), from.size(), to);
    line += c.tail;
    std::string spelled = line;
    // The only difference in the second spelling is a space after the version colon, which sends
    // the line through the general parser.
    spelled.replace(spelled.find("\"version\":1"), 11, "\"version\": 1");
    auto report = [](const std::string& detail) {
      TempDir dir;
      // Two kernels share one dictionary name, and only correlation id 1 normally has a detail
      // line.
      dir.write("run.device.log", {jobStart("app", "S", 1), dictLine("S", "\"kernel_dict\":{\"1\":\"gemm\"}"),
                                   kernelBatch("S", kernelRow(1, 1000, 1) + "," + kernelRow(1, 2000, 2)),
                                   detail});
      return reportOf(dir.path());
    };
    const std::string fast = report(line), parsed = report(spelled);
    // Both readings must give byte-identical reports, whatever the case did to the line.
    EXPECT_EQ(fast, parsed);
    if (c.values.empty() && c.tail.empty()) {
      // Only the unaltered line is also checked for its grid value, so the agreement above cannot
      // come from both paths dropping the detail.
      EXPECT_EQ(lineWith(fast, "    Grid:"), "    Grid:               (256,4,1)");
    }
  }
}

}  // namespace
}  // namespace mervo::report
