#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <utility>

namespace mervo {

// Process-wide switch for human-readable diagnostics. log() prints one line on
// stdout, error() on stderr; both do nothing (and format nothing) while off.
class DebugLogger {
 public:
  static void setEnabled(bool enabled) { enabled_.store(enabled); }
  static bool isEnabled() { return enabled_.load(); }

  template <typename... Args>
  static void log(const char* prefix, Args&&... args) {
    if (!isEnabled()) return;
    writeLine_(false, format_(prefix, std::forward<Args>(args)...));
  }

  template <typename... Args>
  static void error(const char* prefix, Args&&... args) {
    if (!isEnabled()) return;
    writeLine_(true, format_(prefix, std::forward<Args>(args)...));
  }

  // error() whether or not diagnostics are on: for the few failures the user is
  // waiting to hear about (a report that could not be written).
  template <typename... Args>
  static void errorAlways(const char* prefix, Args&&... args) {
    writeLine_(true, format_(prefix, std::forward<Args>(args)...));
  }

  // The user's line, on stderr whatever the switch: "[MERVO] " + what
  // happened, the file, peer or setting concerned, and what to do. No source
  // paths, class names or library enum names: it is read by the person
  // running the program, not by us.
  template <typename... Args>
  static void tell(Args&&... args) {
    writeLine_(true, format_("[MERVO] ", std::forward<Args>(args)...));
  }

 private:
  // A null C string would put the stream in its failed state and lose the
  // rest of the line: print a marker instead.
  static void put_(std::ostringstream& os, const char* s) { os << (s ? s : "(null)"); }
  static void put_(std::ostringstream& os, char* s) { put_(os, static_cast<const char*>(s)); }
  template <typename T>
  static void put_(std::ostringstream& os, const T& v) {
    os << v;
  }

  template <typename... Args>
  static std::string format_(const char* prefix, Args&&... args) {
    std::ostringstream os;
    put_(os, prefix);
    (put_(os, std::forward<Args>(args)), ...);
    return std::move(os).str();
  }

  // Writes text plus a newline to std::cout or std::cerr as one insertion and
  // flushes, so lines of different threads never interleave.
  static void writeLine_(bool toStderr, std::string text);

  static inline std::atomic<bool> enabled_{false};
};

}  // namespace mervo

// Error line: "[MERVO-ERROR] " file ":" line ": " message parts.
#define MERVO_LOG_ERROR(...) \
  ::mervo::DebugLogger::error("[MERVO-ERROR] " __FILE__ ":", __LINE__, ": " __VA_OPT__(, ) __VA_ARGS__)

// The same error line, printed even while diagnostics are off.
#define MERVO_LOG_ERROR_ALWAYS(...) \
  ::mervo::DebugLogger::errorAlways("[MERVO-ERROR] " __FILE__ ":", __LINE__, ": " __VA_OPT__(, ) __VA_ARGS__)

// Information line: "[MERVO] " message parts.
#define MERVO_LOG_INFO(...) ::mervo::DebugLogger::log("[MERVO] " __VA_OPT__(, ) __VA_ARGS__)
