#include <gtest/gtest.h>

#include <filesystem>

#include "report/session_files.h"
#include "report/text_report.h"
#include "report_test_util.h"

namespace mervo::report {
namespace {

using namespace mervo::report::testing;
namespace fs = std::filesystem;

TEST(SessionFiles, BasePrefixDropsOneLogExtension) {
  struct Case {
    const char* base;
    const char* prefix;
  } cases[] = {{"logs/run.log", "logs/run"}, {"run", "run"},     {"run.txt", "run.txt"}, {"run.LOG", "run.LOG"},
               {"run.log.log", "run.log"},   {".log", ".log"},   {"a/.log", "a/.log"},   {"dir/", "dir/"}};
  for (const auto& c : cases) EXPECT_EQ(logBasePrefix(c.base), c.prefix) << c.base;
}

TEST(SessionFiles, ChannelFileChoice) {
  struct Case {
    const char* what;
    std::vector<std::string> files, dirs;
    std::vector<std::string> chosen;
  } cases[] = {
      {"active only", {"run.device.log"}, {}, {"run.device.log"}},
      {"rotated then active", {"run.device.log", "run.device.1.log"}, {}, {"run.device.1.log", "run.device.log"}},
      {"oldest first, plain before compressed of one number",
       {"run.device.2.log", "run.device.1.log", "run.device.1.log.gz", "run.device.3.log.gz"},
       {},
       {"run.device.3.log.gz", "run.device.2.log", "run.device.1.log"}},
      {"other names are passed over",
       {"run.device.x.log", "run.device.99999999999.log", "run.device.log.old", "run.device.-1.log",
        "run.device.0.log", "run.device.1.log.bak", "run.scope.1.log", "other.device.1.log", "run.device.07.log"},
       {},
       {"run.device.07.log"}},
      {"only regular files", {}, {"run.device.log", "run.device.2.log"}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, {});
    for (const auto& d : c.dirs) fs::create_directory(dir.file(d));
    std::vector<std::string> problems;
    std::vector<std::string> got;
    for (const auto& f : findChannelFiles(dir.path(), "run", "device", problems))
      got.push_back(fs::path(f.path).filename().string());
    EXPECT_EQ(got, c.chosen) << c.what;
    EXPECT_TRUE(problems.empty()) << c.what;
  }
  std::vector<std::string> problems;
  EXPECT_TRUE(findChannelFiles("/nonexistent/dir", "run", "device", problems).empty());
  EXPECT_TRUE(problems.empty());  // a missing directory is simply no session
}

TEST(SessionFiles, LineReaderPlainCompressedAndBroken) {
  TempDir dir;
  {
    std::ofstream out(dir.file("plain"), std::ios::binary);
    out << "{\"a\":1}\r\n\n{\"b\":2}";  // CR kept, empty line kept, last line without newline
  }
  dir.writeGz("packed.gz", {"one", "two"});
  auto lines = [](const std::string& path, std::string* error = nullptr) {
    LineReader r(path);
    std::vector<std::string> out;
    std::string_view l;
    while (r.next(l)) out.emplace_back(l);
    if (error) *error = r.error();
    return out;
  };
  EXPECT_EQ(lines(dir.file("plain")), (std::vector<std::string>{"{\"a\":1}\r", "", "{\"b\":2}"}));
  EXPECT_EQ(lines(dir.file("packed.gz")), (std::vector<std::string>{"one", "two"}));

  // A compressed file cut short yields what it holds, plus an error.
  std::vector<std::string> many(20000, "{\"type\":\"x\",\"filler\":\"abcdefghijklmnopqrstuvwxyz\"}");
  for (size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i * 7919);
  dir.writeGz("cut.gz", many);
  fs::resize_file(dir.file("cut.gz"), fs::file_size(dir.file("cut.gz")) / 2);
  std::string error;
  auto got = lines(dir.file("cut.gz"), &error);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), many.size());
  EXPECT_FALSE(error.empty());

  LineReader missing(dir.file("missing"));
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing"), std::string::npos);
}

TEST(SessionFiles, RotatedSessionIsReadWhole) {
  TempDir dir;
  // The start line and dictionary went to the oldest, compressed file.
  dir.writeGz("run.device.2.log.gz", {jobStart("trainer", "S", 1000000000),
                                      dictLine("S", "\"kernel_dict\":{\"1\":\"void gemm(float*)\"}"),
                                      kernelBatch("S", kernelRow(1, 1000000, 1))});
  dir.write("run.device.1.log", {kernelBatch("S", kernelRow(1, 2000000, 2))});
  dir.write("run.device.log", {kernelBatch("S", kernelRow(1, 3000000, 3)),
                               "{\"type\":\"shutdown\",\"session_id\":\"S\",\"ts_ns\":3000000000}"});
  TextReport::Options o;
  o.log_dir = dir.path();
  o.file_prefix = "run";
  TextReport report(o);
  const std::string text = report.generate();
  EXPECT_TRUE(report.problems().empty());
  EXPECT_EQ(lineWith(text, "  Application:"), "  Application:          trainer");
  EXPECT_EQ(lineWith(text, "  Duration:"), "  Duration:             2.00 s");
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        3");
  EXPECT_NE(text.find("  1   gemm" + std::string(41, ' ') + "3     6.00 ms"), std::string::npos) << text;
  EXPECT_EQ(text.find("kernel_1"), std::string::npos);
}

TEST(SessionFiles, BrokenFileIsReportedNotThrown) {
  TempDir dir;
  std::vector<std::string> many(20000, kernelBatch("S", kernelRow(1, 1000, 1)));
  dir.writeGz("run.device.1.log.gz", many);
  fs::resize_file(dir.file("run.device.1.log.gz"), fs::file_size(dir.file("run.device.1.log.gz")) / 2);
  dir.write("run.device.log", {jobStart("app", "S", 1)});
  TextReport::Options o;
  o.log_dir = dir.path();
  o.file_prefix = "run";
  TextReport report(o);
  ASSERT_EQ(report.problems().size(), 1u);
  EXPECT_NE(report.problems()[0].find("run.device.1.log.gz"), std::string::npos);
  EXPECT_EQ(lineWith(report.generate(), "  Application:"), "  Application:          app");
}

}  // namespace
}  // namespace mervo::report
