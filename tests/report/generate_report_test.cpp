#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include "core/util/debug_logger.h"
#include "core/runtime.h"
#include "report/generate_report.h"
#include "report/text_report.h"
#include "report_test_util.h"

namespace mervo {
namespace {

using namespace mervo::report::testing;
namespace fs = std::filesystem;

std::string expectedReport(const std::string& dir, const std::string& prefix) {
  report::TextReport::Options o;
  o.log_dir = dir;
  o.file_prefix = prefix;
  return report::TextReport(o).generate();
}

TEST(GenerateReport, BasePathNamesTheFilesOnce) {
  struct Case {
    const char* base;   // relative to the temporary directory
    const char* files;  // prefix of the channel files that must be read
  } cases[] = {{"run.log", "run"}, {"run.log.log", "run.log"}, {".log", ".log"}, {"run", "run"}};
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(std::string(c.files) + ".device.log", {jobStart("app_" + std::string(c.files), "S", 1)});
    const std::string out = dir.file("report.txt");
    EXPECT_TRUE(generateReportFromBase(dir.file(c.base), out)) << c.base;
    EXPECT_EQ(lineWith(readFile(out), "  Application:"), "  Application:          app_" + std::string(c.files))
        << c.base;
  }
}

TEST(GenerateReport, WritesTheWholeReportToAFileOrStdout) {
  TempDir dir;
  dir.write("run.device.log", {jobStart("app", "S", 1), kernelBatch("S", kernelRow(1, 1000, 1))});
  const std::string expected = expectedReport(dir.path(), "run");

  const std::string out = dir.file("report.txt");
  dir.write("report.txt", {"old content that is longer than nothing"});
  ASSERT_TRUE(generateReportFromBase(dir.file("run.log"), out));
  EXPECT_EQ(readFile(out), expected);
  for (const auto& e : fs::directory_iterator(dir.path()))  // no temporary file left behind
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();

  // A link to a file is written through.
  dir.write("target.txt", {"old"});
  fs::create_symlink(dir.file("target.txt"), dir.file("link.txt"));
  ASSERT_TRUE(generateReportFromBase(dir.file("run.log"), dir.file("link.txt")));
  EXPECT_TRUE(fs::is_symlink(dir.file("link.txt")));
  EXPECT_EQ(readFile(dir.file("target.txt")), expected);

  ::testing::internal::CaptureStdout();
  bool ok = generateReportFromBase(dir.file("run.log"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  EXPECT_TRUE(ok);
}

// Opens a FIFO for reading and reads it, on another thread, until a writer has
// come and gone; gives up after a generous bound.
std::future<std::string> ReadFifo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return std::async(std::launch::async, [fd] {
    std::string text;
    if (fd < 0) return text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
      } else if (n == 0 && (p.revents & POLLHUP) != 0) {
        break;  // the writer closed its end
      }
    }
    ::close(fd);
    return text;
  });
}

// What is not a plain file is written into and stays what it was: renaming a
// finished report over it would replace it with a file.
TEST(GenerateReport, OutputsThatAreNotFilesAreWrittenIntoAndKept) {
  TempDir dir;
  dir.write("run.device.log", {jobStart("app", "S", 1), kernelBatch("S", kernelRow(1, 1000, 1))});
  const std::string expected = expectedReport(dir.path(), "run");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.file("fifo"), dir.file("link-to-fifo"));
  // As root, a fault here would replace the system's /dev/null: a node of our own stands in.
  std::string null_device = "/dev/null";
  if (::geteuid() == 0 && ::mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    const int fd = ::open(dir.file("null").c_str(), O_WRONLY | O_CLOEXEC);  // fails on a nodev mount
    if (fd >= 0) {
      ::close(fd);
      null_device = dir.file("null");
    }
  }
  fs::create_symlink(null_device, dir.file("link-to-null"));

  struct Case {
    std::string out;
    fs::file_type type;  // of the path itself, before and after
    bool fifo;           // a reader takes the report from dir/fifo
  } cases[] = {
      {dir.file("fifo"), fs::file_type::fifo, true},
      {dir.file("link-to-fifo"), fs::file_type::symlink, true},
      {null_device, fs::file_type::character, false},
      {dir.file("link-to-null"), fs::file_type::symlink, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    ASSERT_EQ(fs::symlink_status(c.out).type(), c.type);
    std::future<std::string> read;
    if (c.fifo) read = ReadFifo(dir.file("fifo"));
    EXPECT_TRUE(generateReportFromBase(dir.file("run.log"), c.out));
    if (c.fifo) {
      EXPECT_EQ(read.get(), expected);
    }
    EXPECT_EQ(fs::symlink_status(c.out).type(), c.type);
    EXPECT_EQ(fs::status(dir.file("fifo")).type(), fs::file_type::fifo);
  }
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();

  // A socket cannot be opened for writing: the call fails and the socket stays.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(generateReportFromBase(dir.file("run.log"), sock_path));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("the report cannot be written to " + sock_path),
            std::string::npos);
  EXPECT_EQ(fs::symlink_status(sock_path).type(), fs::file_type::socket);
  ::close(sock);
}

TEST(GenerateReport, FailuresAreReportedAndLeaveOutputAlone) {
  TempDir dir;
  dir.write("run.device.log", {jobStart("app", "S", 1)});
  dir.write("run.scope.log", {jobStart("app", "S", 1)});
  dir.write("existing.txt", {"keep me"});
  const std::string keep = readFile(dir.file("existing.txt"));
  const std::string device = readFile(dir.file("run.device.log"));

  // No session under this base path: nothing is written.
  EXPECT_FALSE(generateReportFromBase(dir.file("absent.log"), dir.file("existing.txt")));
  EXPECT_EQ(readFile(dir.file("existing.txt")), keep);
  EXPECT_FALSE(generateReportFromBase(dir.file("absent.log"), dir.file("new.txt")));
  EXPECT_FALSE(fs::exists(dir.file("new.txt")));

  // The session's own files, existing or not yet written, are never targets.
  EXPECT_FALSE(generateReportFromBase(dir.file("run.log"), dir.file("run.device.log")));
  EXPECT_EQ(readFile(dir.file("run.device.log")), device);
  EXPECT_FALSE(generateReportFromBase(dir.file("run.log"), dir.path() + "/./run.system.log"));
  EXPECT_FALSE(fs::exists(dir.file("run.system.log")));
  EXPECT_FALSE(generateReportFromBase(dir.file("run.log"), dir.file("run.scope.3.log.gz")));
  fs::create_symlink(dir.file("run.scope.log"), dir.file("alias.txt"));
  EXPECT_FALSE(generateReportFromBase(dir.file("run.log"), dir.file("alias.txt")));

  // An output that cannot be created.
  EXPECT_FALSE(generateReportFromBase(dir.file("run.log"), dir.file("no/such/dir/report.txt")));
}

// The user waits for the report: a failure is said on stderr even with
// diagnostics off, in the user's words (no source path).
TEST(GenerateReport, FailuresAreAlwaysPrintedOnStderr) {
  TempDir dir;
  dir.write("run.device.log", {jobStart("app", "S", 1)});
  DebugLogger::setEnabled(false);
  struct Case {
    std::string base, out, message;
  } cases[] = {
      {dir.file("absent.log"), dir.file("r.txt"), "no report: no session log files at " + dir.file("absent.log")},
      {dir.file("run.log"), dir.file("no/such/dir/r.txt"),
       "the report cannot be written to " + dir.file("no/such/dir/r.txt")},
      {dir.file("run.log"), dir.file("run.device.log"), "it is one of the session's log files"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(generateReportFromBase(c.base, c.out));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[MERVO] ", 0), 0u) << err;
    EXPECT_EQ(err.find(".cpp"), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(generateReportFromBase(dir.file("run.log"), dir.file("fine.txt")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A new report gets the mode the umask gives any new file; a replaced one keeps its own.
TEST(GenerateReport, FileModeFollowsTheUmaskOrTheReplacedFile) {
  TempDir dir;
  dir.write("run.device.log", {jobStart("app", "S", 1)});
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  struct Case {
    mode_t umask_value;
    int existing_mode;  // -1: no file yet
    mode_t want;
  } cases[] = {{077, -1, 0600}, {022, -1, 0644}, {027, -1, 0640}, {077, 0664, 0664}, {0, 0600, 0600}};
  const mode_t saved = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask_value) + " " + std::to_string(c.existing_mode));
    const std::string out = dir.file("report.txt");
    fs::remove(out);
    if (c.existing_mode >= 0) {
      dir.write("report.txt", {"old"});
      ::chmod(out.c_str(), static_cast<mode_t>(c.existing_mode));
    }
    ::umask(c.umask_value);
    const bool ok = generateReportFromBase(dir.file("run.log"), out);
    ::umask(022);
    ASSERT_TRUE(ok);
    EXPECT_EQ(modeOf(out), c.want);
  }
  ::umask(saved);
}

TEST(GenerateReport, UnreadableInputStillReportsButFails) {
  TempDir dir;
  dir.write("run.device.log", {jobStart("app", "S", 1)});
  std::vector<std::string> many(20000, kernelBatch("S", kernelRow(1, 1000, 1)));
  dir.writeGz("run.device.1.log.gz", many);
  fs::resize_file(dir.file("run.device.1.log.gz"), fs::file_size(dir.file("run.device.1.log.gz")) / 2);
  const std::string out = dir.file("report.txt");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(generateReportFromBase(dir.file("run.log"), out));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[MERVO] report input: cannot read " + dir.file("run.device.1.log.gz")), std::string::npos) << err;
  const std::string text = readFile(out);
  EXPECT_EQ(lineWith(text, "  Application:"), "  Application:          app");
  // The figures hold the rows decoded before the damage, and the report says so.
  const std::string total = lineWith(text, "  Total Kernels:");
  ASSERT_EQ(total.rfind("  Total Kernels:        ", 0), 0u) << text;
  const long kernels = std::stol(total.substr(24));
  EXPECT_GT(kernels, 0);
  EXPECT_LT(kernels, 20000);
  EXPECT_EQ(lineWith(text, "  Unreadable Inputs:"),
            "  Unreadable Inputs:    1 (damaged part way: the figures below count what was read before the damage, "
            "nothing after it)");
}

TEST(GenerateReport, UsesTheLastInitsBasePath) {
  TempDir dir;
  dir.write("job.device.log", {jobStart("from_init", "S", 1)});
  const std::string saved = LogBasePath();
  SetLogBasePath("");
  EXPECT_FALSE(generateReport(dir.file("r.txt")));  // before any init: nothing to report
  SetLogBasePath(dir.file("job.log"));
  EXPECT_TRUE(generateReport(dir.file("r.txt")));
  SetLogBasePath(saved);
  EXPECT_EQ(lineWith(readFile(dir.file("r.txt")), "  Application:"), "  Application:          from_init");
}

}  // namespace
}  // namespace mervo
