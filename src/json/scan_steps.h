#pragma once
// The scanning steps the tree parser (json.cpp) and the flat reader
// (flat_reader.cpp) share: the cursor, spaces, strings, numbers and runs of
// plain integers. Internal to json/. In an unnamed namespace on purpose: each
// of the two files gets its own copy with internal linkage, so the steps are
// called directly and inlined, as they were when both lived in one file.

#include "core/util/per_thread.h"
#include "core/util/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fstream>
#include <iterator>
#include <limits>
#include <locale.h>
#include <sstream>
#include <stdexcept>

namespace mervo::json {
namespace {

struct ParseCursor {
  std::string_view text;
  size_t pos = 0;
  int depth = 0;
  // Elements of the arrays being parsed, innermost last: each array is built
  // here and moved out at its exact size, one allocation per array. Kept per
  // thread so that a large array does not regrow it on every parse.
  std::vector<JsonValue>* scratch;

  bool atEnd() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
};

// What the scratch keeps between parses; a larger one is given back.
constexpr size_t kScratchKept = 8192;

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline void skipSpace(ParseCursor& cur) {
  while (!cur.atEnd() && isSpace(cur.peek())) ++cur.pos;
}

[[noreturn]] inline void fail(const char* what) { throw std::runtime_error(what); }

[[noreturn]] inline void expected(char c) {
  std::string msg = "expected '";
  msg += c;
  msg += '\'';
  throw std::runtime_error(msg);
}

// Nesting guard: deeper input is a syntax error rather than a stack overflow.
struct DepthGuard {
  ParseCursor& cur;
  explicit DepthGuard(ParseCursor& c) : cur(c) {
    if (++cur.depth > kMaxDepth) fail("nesting too deep");
  }
  ~DepthGuard() { --cur.depth; }
};

// Reads a string after its opening quote. Returns false when the text ended
// before the closing quote (a final backslash included).
inline bool readString(ParseCursor& cur, std::string& out) {
  out.reserve(32);
  const std::string_view t = cur.text;
  const size_t n = t.size();
  size_t i = cur.pos;
  while (i < n) {
    size_t run = i;
    while (run < n && t[run] != '"' && t[run] != '\\') ++run;
    out.append(t, i, run - i);
    if (run == n) {
      cur.pos = n;
      return false;
    }
    if (t[run] == '"') {
      cur.pos = run + 1;
      return true;
    }
    // Backslash.
    if (run + 1 == n) {
      cur.pos = n;
      return false;
    }
    const char e = t[run + 1];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        // Code points are not decoded: one placeholder byte for the escape.
        out.push_back('?');
        i = run + 6 < n ? run + 6 : n;
        continue;
      default: out.push_back(e); break;  // '"', '\\', '/' and any other letter
    }
    i = run + 2;
  }
  cur.pos = n;
  return false;
}

inline locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// 16 bytes, so that it comes back in registers.
struct Number {
  union {
    int64_t i;
    double d;
  };
  bool is_int;
  static Number ofInt(int64_t v) {
    Number n;
    n.i = v;
    n.is_int = true;
    return n;
  }
  static Number ofDouble(double v) {
    Number n;
    n.d = v;
    n.is_int = false;
    return n;
  }
};

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline Number readNumber(ParseCursor& cur) {
  const std::string_view t = cur.text;
  const size_t n = t.size();
  const size_t start = cur.pos;
  size_t i = start;
  bool fractional = false;
  const bool negative = i < n && t[i] == '-';
  if (negative) ++i;
  const size_t digits_start = i;
  uint64_t acc = 0;
  while (i < n && isDigit(t[i])) acc = acc * 10 + static_cast<uint64_t>(t[i++] - '0');  // wraps; used only below 19 digits
  const size_t digits = i - digits_start;
  uint64_t fraction = 0;
  size_t fraction_digits = 0;
  bool exponent = false;
  if (i < n && t[i] == '.') {
    fractional = true;
    ++i;
    const size_t fraction_start = i;
    while (i < n && isDigit(t[i])) fraction = fraction * 10 + static_cast<uint64_t>(t[i++] - '0');  // wraps too
    fraction_digits = i - fraction_start;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    fractional = true;
    exponent = true;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    while (i < n && isDigit(t[i])) ++i;
  }
  cur.pos = i;

  // A short decimal ("0.75"): its digits and the power of ten are exact
  // doubles, so one division rounds as strtod does.
  if (fractional && !exponent && digits > 0 && digits + fraction_digits <= 15) {
    static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    static constexpr uint64_t kPow10Int[16] = {1ull,
                                               10ull,
                                               100ull,
                                               1000ull,
                                               10000ull,
                                               100000ull,
                                               1000000ull,
                                               10000000ull,
                                               100000000ull,
                                               1000000000ull,
                                               10000000000ull,
                                               100000000000ull,
                                               1000000000000ull,
                                               10000000000000ull,
                                               100000000000000ull,
                                               1000000000000000ull};
    const double v =
        static_cast<double>(acc * kPow10Int[fraction_digits] + fraction) / kPow10[fraction_digits];
    return Number::ofDouble(negative ? -v : v);
  }
  const char* first = t.data() + start;
  const char* last = t.data() + i;

  if (!fractional) {
    // Up to 18 digits always fit; longer ones (leading zeros, or beyond 64 bits)
    // take the library conversion.
    if (digits > 0 && digits <= 18) {
      const int64_t v = static_cast<int64_t>(acc);
      return Number::ofInt(negative ? -v : v);
    }
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && ptr == last) return Number::ofInt(v);
    // No digits, or too large for 64 bits: read it as a double below.
  }

  // strtod needs a terminated copy: reading past the token could take in
  // hexadecimal or "inf" text that follows it.
  const size_t len = i - start;
  char small[64];
  std::string big;
  const char* buf;
  if (len < sizeof small) {
    std::memcpy(small, first, len);
    small[len] = '\0';
    buf = small;
  } else {
    big.assign(first, len);
    buf = big.c_str();
  }
  char* end = nullptr;
  errno = 0;
  const locale_t loc = cLocale();
  const double d = loc ? strtod_l(buf, &end, loc) : std::strtod(buf, &end);
  if (end == buf) fail("invalid number");
  if (errno == ERANGE) fail("number out of range");
  return Number::ofDouble(d);
}

// Plain integers in runs: the cells of a batch row, "[12,0,-3,4096]". The
// separators of 64 bytes are found at once, so each number is read on its own
// rather than only once the one before it has ended.
inline uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The value of the first `len` (1 to 8) bytes of a word, all digits.
inline uint64_t digitsValue(uint64_t word, unsigned len) {
  uint64_t v = (word - 0x3030303030303030ull) << (8 * (8 - len));  // leading zero digits
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
          (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
         32;
}

// Bit i set where byte i of the 64 at p is a digit, '-', ',' or ']'.
struct ByteClasses {
  uint64_t digit = 0, minus = 0, comma = 0, close = 0;
};

#if defined(__SSE2__)
inline ByteClasses classify64(const char* p) {
  ByteClasses m;
  const __m128i zero_below = _mm_set1_epi8('0' - 1), nine_above = _mm_set1_epi8('9' + 1);
  const __m128i minus = _mm_set1_epi8('-'), comma = _mm_set1_epi8(','), close = _mm_set1_epi8(']');
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, zero_below), _mm_cmplt_epi8(x, nine_above));
    const int shift = 16 * k;
    m.digit |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(digit))) << shift;
    m.minus |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, minus)))) << shift;
    m.comma |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma)))) << shift;
    m.close |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, close)))) << shift;
  }
  return m;
}
#else
inline ByteClasses classify64(const char* p) {
  ByteClasses m;
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    if (p[i] >= '0' && p[i] <= '9') m.digit |= bit;
    if (p[i] == '-') m.minus |= bit;
    if (p[i] == ',') m.comma |= bit;
    if (p[i] == ']') m.close |= bit;
  }
  return m;
}
#endif

enum class IntRun { Closed, AtElement };

// Reads array elements from `p` (the start of one) while each is an optional
// '-' and 1 to 16 digits followed right away by ',' or ']', passing each value
// to `take` and stopping after `cap` of them. Closed: the run ended with the
// array, its ']' consumed. AtElement: `p` is at the start of the next element,
// which was not read (readNumber and the separator steps take it from there,
// and give what they would have given for the ones read here). Works on
// 64-byte blocks and leaves the last 80 bytes of the text to the slow path,
// so that no load passes the end.
// The value of `len` (1 to 16) digits.
[[gnu::always_inline]] inline uint64_t digitRunValue(const char* digits, unsigned len) {
  if (len == 1) return static_cast<uint64_t>(*digits - '0');
  if (len <= 8) [[likely]]
    return digitsValue(loadWord(digits), len);
  static constexpr uint64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  return digitsValue(loadWord(digits), 8) * kPow10[len - 8] + digitsValue(loadWord(digits + 8), len - 8);
}

// `room(n)` is called before up to n values are passed to `take`; kCap bounds
// the values taken (0 for none).
template <size_t kCap, typename Room, typename Take>
[[gnu::always_inline]] inline IntRun scanIntRun(const char*& p, const char* end, Room&& room, Take&& take) {
  size_t taken = 0;
  // An element of another kind (a row of the rows array) costs no block.
  if (end - p < 80 || (*p != '-' && !isDigit(*p))) return IntRun::AtElement;
  while (end - p >= 80) {
    const ByteClasses m = classify64(p);
    const uint64_t seps = m.comma | m.close;
    // Where elements start: the block's first byte and after each separator.
    const uint64_t starts = (seps << 1) | 1;
    // Every fault lies within the element it spoils (its separator included):
    // a byte of no class, a '-' other than first, an empty element, a '-'
    // without digits. The elements that end before the first are sound.
    const uint64_t faults = ~(m.digit | m.minus | seps) | (m.minus & ~starts) | (starts & seps) | ((m.minus << 1) & seps);
    const unsigned first_fault = faults == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(faults));
    const unsigned close_at = m.close == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(m.close));
    // The separators of the sound elements, up to the one closing the array.
    const unsigned limit = std::min(close_at + 1, first_fault);
    uint64_t left = limit >= 64 ? seps : seps & ((uint64_t{1} << limit) - 1);
    room(32);  // a block holds at most 32 elements
    unsigned s = 0;  // start of the current element within the block
    auto stop = [&](IntRun run) {
      p += s;
      return run;
    };
    if (m.minus == 0) {
      while (left != 0) {
        const unsigned e = static_cast<unsigned>(__builtin_ctzll(left));
        left &= left - 1;
        const unsigned len = e - s;
        if (len > 16) return stop(IntRun::AtElement);
        take(static_cast<int64_t>(digitRunValue(p + s, len)));
        s = e + 1;
        if (kCap != 0 && ++taken == kCap) return stop(s == close_at + 1 ? IntRun::Closed : IntRun::AtElement);
      }
    } else {
      while (left != 0) {
        const unsigned e = static_cast<unsigned>(__builtin_ctzll(left));
        left &= left - 1;
        const unsigned neg = static_cast<unsigned>((m.minus >> s) & 1);
        const unsigned len = e - s - neg;
        if (len > 16) return stop(IntRun::AtElement);
        const int64_t v = static_cast<int64_t>(digitRunValue(p + s + neg, len));
        take(neg ? -v : v);
        s = e + 1;
        if (kCap != 0 && ++taken == kCap) return stop(s == close_at + 1 ? IntRun::Closed : IntRun::AtElement);
      }
    }
    if (s == close_at + 1) return stop(IntRun::Closed);
    // A fault in the element at s, or one longer than the block.
    if (first_fault < 64 || s == 0) return stop(IntRun::AtElement);
    p += s;
  }
  return IntRun::AtElement;
}

inline bool matchLiteral(const ParseCursor& cur, const char* lit, size_t len) {
  return cur.text.size() - cur.pos >= len && cur.text.compare(cur.pos, len, lit) == 0;
}

}  // namespace
}  // namespace mervo::json
