// The report runs inside the monitored program, which may have switched to a
// locale with a decimal comma and digit grouping. CTest builds such a locale
// (de_DE.UTF-8) under LOCPATH before this test runs.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>

#include "report/format.h"
#include "report/text_report.h"
#include "report_test_util.h"

namespace mervo {
namespace {

using namespace mervo::report::testing;

constexpr const char* kCommaLocale = "de_DE.UTF-8";

std::string reportOf(const std::string& dir) {
  report::TextReport::Options o;
  o.log_dir = dir;
  o.file_prefix = "run";
  return report::TextReport(o).generate();
}

// Switches both the C and the C++ global locale, as programs do, and back.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, kCommaLocale), nullptr)
        << kCommaLocale << " is missing (LOCPATH=" << (std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "")
        << "); scripts/setup.sh installs the locale sources localedef needs";
    try {
      previous_ = std::locale::global(std::locale(kCommaLocale));
    } catch (const std::exception& e) {
      FAIL() << "std::locale(" << kCommaLocale << "): " << e.what();
    }
    // The test proves nothing unless the locale really writes commas.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    ASSERT_STREQ(buf, "1,5");
  }
  void TearDown() override {
    std::locale::global(previous_);
    std::setlocale(LC_ALL, "C");
  }

 private:
  std::locale previous_;
};

TEST_F(CommaLocale, NumbersKeepTheirPointAndNoGrouping) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {report::fixed(256.39, 2), "256.39"},
      {report::formatDuration(256.39), "256.39 ms"},
      {report::formatDuration(0.24), "240.00 usec"},
      {report::formatDuration(1500.0), "1.50 s"},
      {report::formatBytes(49152), "48.0 KB"},
      {report::formatPower(1500.0), "1.5 W"},
      {report::formatCount(1234567), "1,234,567"},  // the report's own grouping, not the locale's
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(CommaLocale, WholeReportReadsAsUnderTheCLocale) {
  TempDir dir;
  dir.write("run.device.log",
            {jobStart("app", "S", 1000000,
                      ",\"gpu_static_devices\":[{\"name\":\"G1\",\"compute_major\":9,\"compute_minor\":0,"
                      "\"shared_mem_per_block_bytes\":49152,\"regs_per_block\":65536,"
                      "\"multi_processor_count\":1320}]"),
             dictLine("S", "\"kernel_dict\":{\"1\":\"gemm\"}"),
             kernelBatch("S", kernelRow(1, 256390000, 1) + "," + kernelRow(1, 240000, 2)),
             "{\"version\":1,\"type\":\"shutdown\",\"session_id\":\"S\",\"ts_ns\":257390000}"});
  const std::string text = reportOf(dir.path());
  EXPECT_EQ(lineWith(text, "  Duration:"), "  Duration:             256.39 ms");
  EXPECT_EQ(lineWith(text, "    Shared Mem/Block:"), "    Shared Mem/Block:   48.0 KB");
  EXPECT_EQ(lineWith(text, "    Max Registers/Block:"), "    Max Registers/Block: 65536");
  EXPECT_EQ(lineWith(text, "    SMs:"), "    SMs:                1320");

  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(text, reportOf(dir.path()));
}

}  // namespace
}  // namespace mervo
