#include "report/generate_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/util/debug_logger.h"
#include "core/runtime.h"
#include "core/util/sigpipe.h"
#include "report/reading/session_files.h"
#include "report/text_report.h"

namespace fs = std::filesystem;

namespace mervo {

namespace {

// True when `name` is one of the names the log writer uses for the session
// with this prefix, whether or not such a file exists yet.
bool isSessionFileName(const std::string& name, const std::string& prefix) {
  for (const char* channel : {"device", "scope", "system"}) {
    std::string stem(prefix);
    stem.append(".").append(channel).append(".");
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(stem.size());
    if (rest == "log") return true;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0 && (rest.substr(digits) == ".log" || rest.substr(digits) == ".log.gz")) return true;
  }
  return false;
}

bool isSessionFile(const fs::path& out, const std::string& dir, const std::string& prefix,
                   const std::vector<std::string>& files) {
  std::error_code ec;
  for (const std::string& f : files)
    if (fs::equivalent(out, f, ec)) return true;
  fs::path out_dir = fs::weakly_canonical(fs::absolute(out, ec).parent_path(), ec);
  if (ec) return false;
  fs::path log_dir = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  return out_dir == log_dir && isSessionFileName(out.filename().string(), prefix);
}

// The user's line for an output that cannot be written; what was there stays.
void TellNotWritten(const std::string& path, const char* why) {
  DebugLogger::tell("the report cannot be written to ", path, " (", why,
                    "): an earlier file there is left as it was. Choose an output path you can write, or an "
                    "empty one for standard output.");
}

bool writeAll(int fd, const std::string& text) {
  const SignalShield size_shield(SIGXFSZ);  // past the file size limit the write fails, not the program
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A new file beside `target` with a name nobody uses, created with the mode the
// umask gives any new file (open applies it; mkstemp would force 0600).
int createTemporaryBeside(const std::string& target, std::string& tmp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// How long a FIFO given as output may wait for its reader to open it.
constexpr auto kReaderWait = std::chrono::seconds(5);

// Opens an existing path that is not a regular file for writing, as it is. A
// FIFO opens only once it has a reader: waited for, within a bound.
int openExisting(const std::string& path, bool fifo) {
  const auto deadline = std::chrono::steady_clock::now() + kReaderWait;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    if (!fifo || errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A FIFO, a device or a socket (or a link to one) is written straight into:
// renaming a finished file over it would replace it.
bool writeInto(const std::string& path, const std::string& text, bool fifo) {
  const SigpipeShield shield;  // a reader that leaves must not end the program
  const int fd = openExisting(path, fifo);
  if (fd < 0) {
    const int err = errno;
    const char* why = fifo && err == ENXIO ? "no reader opened the FIFO" : std::strerror(err);
    MERVO_LOG_ERROR("Cannot write report to ", path, ": ", why);
    TellNotWritten(path, why);
    return false;
  }
  bool ok = writeAll(fd, text);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    MERVO_LOG_ERROR("Cannot write report to ", path, ": ", std::strerror(err));
    TellNotWritten(path, std::strerror(err));
  }
  return ok;
}

// Writes to a temporary file next to the target and renames it into place,
// so readers see the old file or the whole new one.
bool writeFileWhole(const std::string& requested, const std::string& text) {
  struct stat existing {};
  if (::stat(requested.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
    return writeInto(requested, text, S_ISFIFO(existing.st_mode));
  // A link is written through, as opening it for writing would.
  std::error_code ec;
  std::string out_path = requested;
  if (fs::is_symlink(requested, ec)) {
    fs::path target = fs::weakly_canonical(requested, ec);
    if (!ec) out_path = target.string();
  }
  std::string tmp;
  int fd = createTemporaryBeside(out_path, tmp);
  if (fd < 0) {
    const int err = errno;
    MERVO_LOG_ERROR("Cannot write report to ", out_path, ": ", std::strerror(err));
    TellNotWritten(out_path, std::strerror(err));
    return false;
  }
  // A file being replaced keeps its mode; a new one has the umask's.
  struct stat st {};
  if (::stat(out_path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  bool ok = writeAll(fd, text);
  int err = errno;
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && std::rename(tmp.c_str(), out_path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    MERVO_LOG_ERROR("Cannot write report to ", out_path, ": ", std::strerror(err));
    TellNotWritten(out_path, std::strerror(err));
  }
  return ok;
}

bool generateReportFrom_(const std::string& log_base_path, const std::string& out_path) {
  fs::path prefix_path(report::logBasePrefix(log_base_path));
  fs::path parent = prefix_path.parent_path();
  const std::string dir = parent.empty() ? fs::path(".").string() : parent.string();
  report::TextReport::Options options;
  options.log_dir = dir;
  options.file_prefix = prefix_path.filename().string();
  options.top_n = 10;

  report::TextReport report(options);
  bool ok = true;
  for (const std::string& problem : report.problems()) {
    MERVO_LOG_ERROR("Report input: ", problem);
    DebugLogger::tell("report input: ", problem, "; the report covers the rest and counts it under "
                      "\"Unreadable Inputs\". Check or restore that file.");
    ok = false;
  }
  if (report.filesRead().empty()) {
    MERVO_LOG_ERROR("No session log files found for '", log_base_path, "'");
    DebugLogger::tell("no report: no session log files at ", log_base_path, " (looked for ", dir, "/",
                      options.file_prefix, ".{device,scope,system}.log). Give the log_path of a session that ran.");
    return false;
  }
  if (!out_path.empty() && isSessionFile(fs::path(out_path), dir, options.file_prefix, report.filesRead())) {
    MERVO_LOG_ERROR("Refusing to write the report over the session's log file ", out_path);
    DebugLogger::tell("the report is not written to ", out_path, ": it is one of the session's log files. "
                      "Choose another output path.");
    return false;
  }

  const std::string text = report.generate();
  if (out_path.empty()) {
    const SignalShield size_shield(SIGXFSZ);
    size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || n != text.size()) {
      const int err = errno;
      MERVO_LOG_ERROR("Cannot write report to standard output");
      DebugLogger::tell("the report could not be written (whole) to standard output (",
                        err != 0 ? std::strerror(err) : "short write", "). Give an output file instead.");
      return false;
    }
    return ok;
  }
  return writeFileWhole(out_path, text) && ok;
}

}  // namespace

bool generateReportFromBase(const std::string& log_base_path, const std::string& out_path) {
  // The caller is the monitored program: nothing may escape into it.
  try {
    return generateReportFrom_(log_base_path, out_path);
  } catch (const std::exception& e) {
    MERVO_LOG_ERROR("Report failed: ", e.what());
    DebugLogger::tell("the report failed (", e.what(), "); no report was written.");
  } catch (...) {
    MERVO_LOG_ERROR("Report failed");
    DebugLogger::tell("the report failed; no report was written.");
  }
  return false;
}

bool generateReport(const std::string& out_path) {
  const std::string base = LogBasePath();
  if (base.empty()) {
    MERVO_LOG_ERROR("No session log files: init has not opened a log yet");
    DebugLogger::tell("no report: this process has started no session, so there are no log files to read. "
                      "Call init first, or generateReportFromBase with a session's log path.");
    return false;
  }
  return generateReportFromBase(base, out_path);
}

}  // namespace mervo
