// The golden session with its numbers and texts replaced by odd values: every
// variant must still give a report (run under the sanitizers in CI).

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "report/text_report.h"
#include "report_test_util.h"

namespace mervo::report {
namespace {

using namespace mervo::report::testing;

// Splits a file into lines without their newlines. A last line with no newline is still kept, and
// a missing file gives no lines.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(OddData, MutatedSessionsStillReport) {
  // MERVO_REPORT_DATA is the compile-time path of the test data; the three golden channel files
  // share the "run." prefix.
  const std::string golden = std::string(MERVO_REPORT_DATA) + "/golden/run.";
  const std::vector<std::string> channels[3] = {linesOf(golden + "device.log"), linesOf(golden + "scope.log"),
                                                linesOf(golden + "system.log")};
  // Each value is pasted as raw text in place of a number. These include 64- and 32-bit limits,
  // out-of-range and tiny floats, and non-number JSON values that break the expected types.
  const char* const odd[] = {"9223372036854775807", "-9223372036854775808", "18446744073709551615",
                             "-1",                  "1e308",                "-1e308",
                             "2.5",                 "0",                    "\"x\"",
                             "null",                "[]",                   "{}",
                             "4294967295",          "2147483648",           "1e-300"};
  // Matches digits anywhere in the line, inside strings and keys too, so names and ids can be
  // changed as well as values.
  const std::regex number("-?[0-9]+(\\.[0-9]+)?");
  // A fixed seed makes each of the 150 rounds repeat the same mutations.
  std::mt19937 rng(12345);
  for (int round = 0; round < 150; ++round) {
    TempDir dir;
    const char* names[3] = {"run.device.log", "run.scope.log", "run.system.log"};
    for (int ch = 0; ch < 3; ++ch) {
      std::vector<std::string> lines;
      for (const std::string& line : channels[ch]) {
        std::string l = line;
        // Replace some numbers by odd values.
        std::string out;
        auto begin = std::sregex_iterator(l.begin(), l.end(), number);
        size_t last = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
          out += l.substr(last, static_cast<size_t>(it->position()) - last);
          // Roughly one number in six is replaced.
          out += rng() % 6 == 0 ? odd[rng() % std::size(odd)] : it->str();
          last = static_cast<size_t>(it->position() + it->length());
        }
        out += l.substr(last);
        // Sometimes cut the line or drop a byte.
        if (!out.empty() && rng() % 10 == 0) out.resize(rng() % out.size());
        if (!out.empty() && rng() % 10 == 0) out.erase(rng() % out.size(), 1);
        lines.push_back(out);
      }
      dir.write(names[ch], lines);
    }
    TextReport::Options o;
    o.log_dir = dir.path();
    o.file_prefix = "run";
    // top_n ranges over -1..3, so negative and zero limits are exercised.
    o.top_n = static_cast<int32_t>(rng() % 5) - 1;
    std::string text;
    ASSERT_NO_THROW(text = TextReport(o).generate()) << "round " << round;
    // Whatever the damage, the report must begin with its 79-character rule and still hold the
    // profile section.
    ASSERT_EQ(text.rfind(std::string(79, '=') + "\n", 0), 0u);
    ASSERT_NE(text.find("  Profile / SASS Analysis\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace mervo::report
