#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/util/shown_text.h"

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

  // error() whether or not diagnostics are on, with a prefix of the caller's.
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
  // Our own literals (char arrays of const char) are written as they are;
  // every other text may come from outside and is shown escaped, so that a
  // path or a name cannot break the line or forge another one. A null C
  // string would put the stream in its failed state and lose the rest of the
  // line: a marker is printed instead.
  template <typename T>
  static void put_(std::ostringstream& os, T&& v) {
    using R = std::remove_reference_t<T>;  // keeps a literal's const element type
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_array_v<R> && std::is_same_v<std::remove_extent_t<R>, const char>) {
      os << v;
    } else if constexpr (std::is_same_v<std::decay_t<D>, const char*> || std::is_same_v<std::decay_t<D>, char*>) {
      putCString_(os, v);
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      putText_(os, std::string_view(v));
    } else {
      os << v;
    }
  }
  static void putCString_(std::ostringstream& os, const char* text);  // null allowed
  static void putText_(std::ostringstream& os, std::string_view text) {
    std::string shown;
    detail::AppendShown(shown, text);
    os << shown;
  }

  template <typename... Args>
  static std::string format_(const char* prefix, Args&&... args) {
    std::ostringstream os;
    os << (prefix != nullptr ? prefix : "(null)");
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

// Information line: "[MERVO] " message parts.
#define MERVO_LOG_INFO(...) ::mervo::DebugLogger::log("[MERVO] " __VA_OPT__(, ) __VA_ARGS__)
