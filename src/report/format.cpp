/*
 * Text helpers for the plain-text report: locale-free fixed-point numbers, sizes, durations and
 * power scaled to a unit, padding and cutting to column widths, and kernel and stall names
 * shortened for display. fixed is the base that every unit formatter builds on, and clampToInt32
 * bounds the rounding in shareBar. Nothing keeps state beyond function-local constant strings, so
 * the calls can come in any order.
 */
#include "report/format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/util/utf8.h"

namespace mervo::report {

const std::string kReportRule(79, '=');

void frame(std::ostringstream& out, const std::string& title) {
  out << "\n" << kReportRule << "\n  " << title << "\n" << kReportRule << "\n";
}

// True when the whole list is shown: when top_n is zero or below, or not smaller than size. With
// top_n 5 and size 8, only five are kept.
bool keepAll(int32_t top_n, size_t size) { return !(top_n > 0 && static_cast<size_t>(top_n) < size); }

// to_chars, not printf: the report runs inside the monitored program, whose
// locale may write a decimal comma.
std::string fixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  // The largest double has 309 integer digits.
  std::string out(static_cast<size_t>(decimals) + 320, '\0');
  const auto r = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return std::string();
  out.resize(static_cast<size_t>(r.ptr - out.data()));
  return out;
}

std::string padLeft(const std::string& text, size_t width) {
  if (text.size() >= width) return text;
  return std::string(width - text.size(), ' ') + text;
}

std::string padRight(const std::string& text, size_t width) {
  if (text.size() >= width) return text;
  return text + std::string(width - text.size(), ' ');
}

int64_t clampToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int32_t clampToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

std::string formatDuration(double ms) {
  // 1500 ms gives "1.50 s" and 0.25 ms gives "250.00 usec"; negative values also take the usec
  // branch.
  if (ms >= 1000.0) return fixed(ms / 1000.0, 2) + " s";
  if (ms >= 1.0) return fixed(ms, 2) + " ms";
  return fixed(ms * 1000.0, 2) + " usec";
}

std::string formatBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // 1536 bytes gives "1.5 KB"; anything from 1 MiB up stays in MB however large it is.
  if (bytes < 1024ull * 1024ull) return fixed(static_cast<double>(bytes) / 1024.0, 1) + " KB";
  return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1) + " MB";
}

std::string formatPower(double mw) {
  if (mw >= 1000.0) return fixed(mw / 1000.0, 1) + " W";
  return fixed(mw, 0) + " mW";
}

std::string formatCount(uint64_t count) {
  std::string digits = std::to_string(count);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits to its right, so 1234567
    // gives "1,234,567".
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string truncateText(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  // Cut before a character that would be split, so the report stays valid UTF-8.
  if (width < 3) return text.substr(0, utf8::boundaryBefore(text.data(), width));
  // Three bytes are kept for "...", so the result is at most width bytes; below width 3 no
  // ellipsis is added.
  return text.substr(0, utf8::boundaryBefore(text.data(), width - 3)) + "...";
}

std::string shortKernelName(const std::string& name) {
  std::string s = name.substr(0, name.find('@'));
  // ABI tags tell kernels apart in the files, not in the column; their ":"
  // is no scope separator.
  for (size_t open = s.find("[abi:"); open != std::string::npos; open = s.find("[abi:", open)) {
    const size_t close = s.find(']', open);
    if (close == std::string::npos) break;
    s.erase(open, close - open + 1);
  }
  static const char* const kPrefixes[] = {"void ", "int ", "float ", "double ", "__global__ "};
  for (const char* p : kPrefixes) {
    std::string prefix(p);
    if (s.compare(0, prefix.size(), prefix) == 0) {
      s.erase(0, prefix.size());
      break;
    }
  }
  size_t lt = s.find('<');
  bool templated = lt != std::string::npos;
  // Template arguments are dropped here and "<...>" is added at the end, so "void
  // ns::a::k<int>(float*)" becomes "a::k<...>".
  s = s.substr(0, lt);
  // Cut at the parameter list. "(anonymous namespace)" is part of the name
  // (nvcc kernels in an unnamed namespace demangle that way), not its start.
  static const std::string kAnonymous = "(anonymous namespace)";
  size_t paren = s.find('(');
  while (paren != std::string::npos && s.compare(paren, kAnonymous.size(), kAnonymous) == 0)
    paren = s.find('(', paren + kAnonymous.size());
  s = s.substr(0, paren);

  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= s.size()) {
    size_t colon = s.find(':', start);
    size_t end = colon == std::string::npos ? s.size() : colon;
    // Empty runs between the two colons of "::" are skipped, so only the name parts are collected.
    if (end > start) pieces.push_back(s.substr(start, end - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::string result = s;
  // Names with one or two parts stay whole; longer ones keep only their last two parts.
  if (pieces.size() >= 3) result = pieces[pieces.size() - 2] + "::" + pieces.back();
  if (templated) result += "<...>";
  return result;
}

void writeOccupancyLine(std::ostringstream& out, const char* label, float value) {
  // Negative and NaN values print nothing; 0.5 prints "50.0%".
  if (!(value >= 0.f)) return;
  float pct = value * 100.f;
  out << "    " << padRight(std::string(label) + ":", 20) << fixed(static_cast<double>(pct), 1) << "%\n";
}

std::string shareBar(double share) {
  // A share in percent maps to 20 marks, rounded half up: 37 gives 7.9, cut to 7. Values out of
  // range are clamped to 0 and 20.
  int k = std::clamp(clampToInt32(share / 100.0 * 20.0 + 0.5), 0, 20);
  return std::string(static_cast<size_t>(k), '#');
}

std::string stallDisplayForm(const std::string& raw) {
  static const std::string kPrefix = "smsp__pcsamp_warps_issue_stalled_";
  static const std::string kSuffix = "_not_issued";
  std::string s = raw;
  // The prefix is removed only when text follows it, so a bare prefix stays as it is.
  if (s.size() > kPrefix.size() && s.compare(0, kPrefix.size(), kPrefix) == 0) s.erase(0, kPrefix.size());
  bool idle = false;
  if (s.size() > kSuffix.size() && s.compare(s.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    s.erase(s.size() - kSuffix.size());
    idle = true;
  }
  if (!s.empty()) {
    if (s[0] == '_') s[0] = ' ';
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    // Underscores become spaces and each letter after a space is uppercased, so "long_scoreboard"
    // gives "Long Scoreboard" and "barrier_not_issued" gives "Barrier (idle)".
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '_') s[i] = ' ';
      if (s[i - 1] == ' ') s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    }
  }
  if (idle) s += " (idle)";
  return s;
}

}  // namespace mervo::report
