#include "json/json.h"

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

const JsonValue JsonValue::kNull{};
const std::string JsonValue::kEmptyString{};
const JsonValue::Array JsonValue::kEmptyArray{};
const JsonValue::Object JsonValue::kEmptyObject{};

// ---- accessors -------------------------------------------------------------

bool JsonValue::get_bool(bool def) const {
  const auto* b = std::get_if<bool>(&v_);
  return b ? *b : def;
}

const std::string& JsonValue::get_string() const {
  const auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyString;
}

const JsonValue::Array& JsonValue::get_array() const {
  const auto* a = std::get_if<Array>(&v_);
  return a ? *a : kEmptyArray;
}

namespace {

// Casting an out-of-range double is undefined: clamp first. 2^63 is exact as a
// double, so ">=" catches everything that does not fit.
int64_t doubleToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint64_t doubleToUint64(double d) {
  if (std::isnan(d) || d <= 0.0) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

}  // namespace

int64_t JsonValue::as_int(int64_t def) const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (const auto* d = std::get_if<double>(&v_)) return doubleToInt64(*d);
  return def;
}

double JsonValue::as_double(double def) const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return def;
}

uint64_t JsonValue::as_uint64(uint64_t def) const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return static_cast<uint64_t>(*i);
  if (const auto* d = std::get_if<double>(&v_)) return doubleToUint64(*d);
  return def;
}

bool JsonValue::contains(const std::string& key) const {
  const auto* o = std::get_if<Object>(&v_);
  return o && o->find(key) != o->end();
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
  const auto* o = std::get_if<Object>(&v_);
  if (!o) return kNull;
  auto it = o->find(key);
  return it == o->end() ? kNull : it->second;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  const auto* a = std::get_if<Array>(&v_);
  return (a && index < a->size()) ? (*a)[index] : kNull;
}

size_t JsonValue::size() const {
  if (const auto* a = std::get_if<Array>(&v_)) return a->size();
  if (const auto* o = std::get_if<Object>(&v_)) return o->size();
  return 0;
}

JsonValue::Object::const_iterator JsonValue::begin() const {
  const auto* o = std::get_if<Object>(&v_);
  return o ? o->begin() : kEmptyObject.begin();
}

JsonValue::Object::const_iterator JsonValue::end() const {
  const auto* o = std::get_if<Object>(&v_);
  return o ? o->end() : kEmptyObject.end();
}

// ---- escape ----------------------------------------------------------------

namespace {

// 0: pass through; 'x': first byte of a multi-byte sequence, passes when the
// sequence is well-formed; otherwise the letter of the short form, or 'u' for \u00xx.
struct EscapeTable {
  char code[256];
  constexpr EscapeTable() : code() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    for (int c = 0x80; c < 0x100; ++c) code[c] = 'x';
    code[0x09] = 't';
    code[0x0A] = 'n';
    code[0x0D] = 'r';
    code[0x22] = '"';
    code[0x5C] = '\\';
  }
};
constexpr EscapeTable kEscape;

// End of the run from i of bytes that are written as they are.
size_t plainRunEnd(const unsigned char* p, size_t i, size_t n) {
  for (;;) {
    while (i < n && kEscape.code[p[i]] == 0) ++i;
    if (i == n || kEscape.code[p[i]] != 'x') return i;
    const size_t len = utf8::sequenceLength(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
}

}  // namespace

std::string escape(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = plainRunEnd(p, 0, n);
  if (i == n) return text;

  std::string out;
  out.reserve(n + n / 8 + 8);
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  while (start < n) {
    out.append(text, start, i - start);
    if (i == n) break;
    const unsigned char c = p[i];
    const char code = kEscape.code[c];
    if (code == 'u' || code == 'x') {  // a control byte, or a byte of no well-formed sequence
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    } else {
      out.push_back('\\');
      out.push_back(code);
    }
    start = i + 1;
    i = plainRunEnd(p, start, n);
  }
  return out;
}

char* escapeTo(char* out, const char* text, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Plain ASCII 16 bytes at a time: a signed compare below 0x20 takes the
    // control bytes and every byte from 0x80 at once.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(x, space),
                                        _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);  // the plain part of it stays
      if (mask != 0) {
        const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
        out += plain;
        i += plain;
        break;
      }
      out += 16;
      i += 16;
    }
#endif
    while (i < n && kEscape.code[p[i]] == 0) *out++ = static_cast<char>(p[i++]);
    if (i == n) break;
    const unsigned char c = p[i];
    const char code = kEscape.code[c];
    if (code == 'x') {
      const size_t len = utf8::sequenceLength(p + i, n - i);
      if (len != 0) {  // well-formed: passes as it is
        std::memcpy(out, p + i, len);
        out += len;
        i += len;
        continue;
      }
    }
    if (code == 'u' || code == 'x') {  // a control byte, or a byte of no well-formed sequence
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(out, buf, 6);
      out += 6;
    } else {
      out[0] = '\\';
      out[1] = code;
      out += 2;
    }
    ++i;
  }
  return out;
}

// ---- parser ----------------------------------------------------------------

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

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

[[noreturn]] void expected(char c) {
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
bool readString(ParseCursor& cur, std::string& out) {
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

locale_t cLocale() {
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

JsonValue parseNumber(ParseCursor& cur) {
  const Number num = readNumber(cur);
  return num.is_int ? JsonValue(num.i) : JsonValue(num.d);
}

JsonValue parseValue(ParseCursor& cur);

JsonValue parseObject(ParseCursor& cur) {
  skipSpace(cur);
  if (cur.atEnd() || cur.peek() != '{') expected('{');
  DepthGuard guard(cur);
  ++cur.pos;
  JsonValue::Object obj;
  skipSpace(cur);
  if (!cur.atEnd() && cur.peek() == '}') {
    ++cur.pos;
    return JsonValue(std::move(obj));
  }
  std::string key;
  while (true) {
    skipSpace(cur);
    if (cur.atEnd() || cur.peek() != '"') expected('"');
    ++cur.pos;
    key.clear();
    if (!readString(cur, key)) expected(':');
    skipSpace(cur);
    if (cur.atEnd() || cur.peek() != ':') expected(':');
    ++cur.pos;
    JsonValue v = parseValue(cur);
    obj.insert_or_assign(key, std::move(v));
    skipSpace(cur);
    if (cur.atEnd()) expected('}');
    const char c = cur.peek();
    ++cur.pos;
    if (c == ',') continue;
    if (c == '}') break;
    expected('}');
  }
  return JsonValue(std::move(obj));
}

// After a value in an array: true at ',', false at ']' (both consumed).
inline bool nextElement(ParseCursor& cur) {
  skipSpace(cur);
  if (cur.atEnd()) expected(']');
  const char c = cur.peek();
  ++cur.pos;
  if (c == ',') return true;
  if (c == ']') return false;
  expected(']');
}

JsonValue parseArray(ParseCursor& cur) {
  DepthGuard guard(cur);
  ++cur.pos;  // '['
  skipSpace(cur);
  if (!cur.atEnd() && cur.peek() == ']') {
    ++cur.pos;
    return JsonValue(JsonValue::Array());
  }
  // A short array of numbers (a batch row) is read on the stack and built at
  // its exact size without passing through the scratch.
  constexpr size_t kShort = 16;
  Number nums[kShort];
  size_t count = 0;
  const char* const begin = cur.text.data();
  const char* p = begin + cur.pos;
  const IntRun run = scanIntRun<kShort>(
      p, begin + cur.text.size(), [](size_t) {}, [&](int64_t v) { nums[count++] = Number::ofInt(v); });
  cur.pos = static_cast<size_t>(p - begin);
  bool more = run != IntRun::Closed;
  while (more && count < kShort) {
    skipSpace(cur);
    if (cur.atEnd()) fail("unexpected character");
    const char c = cur.peek();
    if (c != '-' && !isDigit(c)) break;
    nums[count++] = readNumber(cur);
    more = nextElement(cur);
  }
  auto append = [](JsonValue::Array& to, const Number& num) {
    if (num.is_int) {
      to.emplace_back(num.i);
    } else {
      to.emplace_back(num.d);
    }
  };
  if (!more) {
    JsonValue::Array arr;
    arr.reserve(count);
    for (size_t k = 0; k < count; ++k) append(arr, nums[k]);
    return JsonValue(std::move(arr));
  }

  auto& scratch = *cur.scratch;
  const size_t mark = scratch.size();
  for (size_t k = 0; k < count; ++k) append(scratch, nums[k]);
  do {
    scratch.push_back(parseValue(cur));
  } while (nextElement(cur));
  JsonValue::Array arr(std::make_move_iterator(scratch.begin() + static_cast<std::ptrdiff_t>(mark)),
                       std::make_move_iterator(scratch.end()));
  scratch.resize(mark);
  return JsonValue(std::move(arr));
}

bool matchLiteral(const ParseCursor& cur, const char* lit, size_t len) {
  return cur.text.size() - cur.pos >= len && cur.text.compare(cur.pos, len, lit) == 0;
}

JsonValue parseValue(ParseCursor& cur) {
  skipSpace(cur);
  if (cur.atEnd()) fail("unexpected character");
  const char c = cur.peek();
  switch (c) {
    case '{':
      return parseObject(cur);
    case '[':
      return parseArray(cur);
    case '"': {
      ++cur.pos;
      std::string s;
      readString(cur, s);  // an unterminated string value ends at the end of the text
      return JsonValue(std::move(s));
    }
    case 't':
    case 'f':
      if (matchLiteral(cur, "true", 4)) {
        cur.pos += 4;
        return JsonValue(true);
      }
      if (matchLiteral(cur, "false", 5)) {
        cur.pos += 5;
        return JsonValue(false);
      }
      fail("invalid boolean");
    case 'n':
      if (matchLiteral(cur, "null", 4)) {
        cur.pos += 4;
        return JsonValue();
      }
      fail("invalid null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(cur);
      fail("unexpected character");
  }
}

}  // namespace

JsonValue parseJson(const std::string& text) {
  thread_local PerThread<std::vector<JsonValue>> kept;
  std::vector<JsonValue> own;
  std::vector<JsonValue>* shared = kept.get();
  std::vector<JsonValue>& scratch = shared ? *shared : own;
  ParseCursor cur{text, 0, 0, &scratch};
  skipSpace(cur);
  if (cur.atEnd()) return JsonValue();
  JsonValue result;
  try {
    result = parseValue(cur);
  } catch (const std::exception&) {
  }
  scratch.clear();  // what a failed parse left behind
  if (scratch.capacity() > kScratchKept) std::vector<JsonValue>().swap(scratch);
  return result;
}

// ---- flat reader -------------------------------------------------------------

namespace {
// Arrays within arrays deeper than this are left to parseJson.
constexpr int kFlatDepth = 8;

// Internal linkage, so that its steps are called directly and inlined.
struct FlatBuilder {
  using Type = JsonValue::Type;
  using Node = FlatDocument::Node;
  using Kind = FlatDocument::Kind;
  struct Table {
    std::vector<Node>& nodes_;
    uint32_t& used;
    std::vector<FlatDocument::Member>& members_;
  } doc;
  ParseCursor cur;
  RowPick* pick = nullptr;
  bool pick_declined = false;  // the rows were not in the shape pick takes

  [[gnu::noinline]] void grow() { doc.nodes_.resize(doc.nodes_.empty() ? 1024 : doc.nodes_.size() * 2); }

  // Filled where it lies: a node built aside and copied in would be read back
  // wider than it was written, which stalls the store forwarding.
  Node& next() {
    if (doc.used == doc.nodes_.size()) grow();
    Node& node = doc.nodes_[doc.used++];
    node.scalars_only = false;
    node.count = 0;
    node.i = 0;
    return node;
  }

  // A number, in two stores.
  void pushNumber(Kind kind, int64_t bits) {
    if (doc.used == doc.nodes_.size()) grow();
    Node& node = doc.nodes_[doc.used++];
    node.type = kind;
    node.scalars_only = false;
    node.count = 0;
    node.i = bits;
  }

  uint32_t add(Type type) {
    next().type = static_cast<Kind>(type);
    return doc.used - 1;
  }

  void close(uint32_t index, uint32_t count) {
    doc.nodes_[index].count = count;
    if (doc.nodes_[index].type == Kind::Array) doc.nodes_[index].end = doc.used;
  }

  // After the opening quote: the view up to the closing one, or false for a
  // string with an escape or without an end.
  bool plainString(std::string_view& out) {
    const std::string_view t = cur.text;
    size_t i = cur.pos;
#if defined(__SSE2__)
    // 16 bytes at a time while they are there.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= t.size(); i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
      const unsigned stops =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
      if (stops != 0) {
        i += static_cast<unsigned>(__builtin_ctz(stops));
        break;
      }
    }
#endif
    while (i < t.size() && t[i] != '"' && t[i] != '\\') ++i;
    if (i == t.size() || t[i] == '\\') return false;
    out = t.substr(cur.pos, i - cur.pos);
    cur.pos = i + 1;
    return true;
  }

  void number() {
    const Number num = readNumber(cur);  // throws on a malformed number
    pushNumber(num.is_int ? Kind::Int : Kind::Double, num.i);  // the double's bits when it is one
  }

  bool value(int depth) {
    skipSpace(cur);
    if (cur.atEnd()) return false;
    const char c = cur.peek();
    if (c == '[') return array(depth + 1);
    if (c == '"') {
      ++cur.pos;
      std::string_view text;
      if (!plainString(text)) return false;
      Node& node = next();
      node.type = Kind::String;
      node.s.offset = static_cast<uint32_t>(text.data() - cur.text.data());
      node.s.length = static_cast<uint32_t>(text.size());
      return true;
    }
    if (c == '-' || isDigit(c)) {
      number();
      return true;
    }
    if (c == 't' || c == 'f') {
      const bool is_true = matchLiteral(cur, "true", 4);
      if (!is_true && !matchLiteral(cur, "false", 5)) return false;
      cur.pos += is_true ? 4 : 5;
      const uint32_t index = add(Type::Bool);
      doc.nodes_[index].i = is_true ? 1 : 0;
      close(index, 0);
      return true;
    }
    if (c == 'n') {
      if (!matchLiteral(cur, "null", 4)) return false;
      cur.pos += 4;
      close(add(Type::Null), 0);
      return true;
    }
    return false;  // a nested object, or a syntax error
  }

  bool array(int depth) {
    if (depth > kFlatDepth) return false;
    const uint32_t index = add(Type::Array);
    ++cur.pos;  // '['
    skipSpace(cur);
    uint32_t count = 0;
    bool scalars_only = true;
    if (!cur.atEnd() && cur.peek() == ']') {
      ++cur.pos;
    } else {
      for (;;) {
        if (intRun(count) == IntRun::Closed) break;
        {
          const uint32_t element = doc.used;
          skipSpace(cur);
          if (!cur.atEnd() && (cur.peek() == '-' || isDigit(cur.peek()))) {
            number();
          } else if (!value(depth)) {
            return false;
          }
          scalars_only = scalars_only && doc.nodes_[element].type != Kind::Array;
          ++count;
        }
        const Next next = separator(']');
        if (next == Next::More) continue;
        if (next == Next::End) break;
        return false;
      }
    }
    doc.nodes_[index].scalars_only = scalars_only;
    close(index, count);
    return true;
  }

  // The common elements, the plain integers of a batch row, in one run.
  IntRun intRun(uint32_t& count) {
    const char* const begin = cur.text.data();
    const char* p = begin + cur.pos;
    // The table's end and size in registers: a node's stores could otherwise
    // be taken to change them.
    Node* nodes = doc.nodes_.data();
    uint32_t used = doc.used, room = static_cast<uint32_t>(doc.nodes_.size()), taken = count;
    auto makeRoom = [&](size_t n) {
      if (room - used < n) [[unlikely]] {
        doc.used = used;
        while (doc.nodes_.size() - used < n) grow();
        nodes = doc.nodes_.data();
        room = static_cast<uint32_t>(doc.nodes_.size());
      }
    };
    const IntRun run = scanIntRun<0>(p, begin + cur.text.size(), makeRoom, [&](int64_t v) {
      // The first eight bytes (kind, flag, count 0) in one store.
      static constexpr uint64_t kIntHeader = static_cast<uint64_t>(Kind::Int);
      Node& node = nodes[used++];
      std::memcpy(static_cast<void*>(&node), &kIntHeader, sizeof kIntHeader);
      node.i = v;
      ++taken;
    });
    doc.used = used;
    count = taken;
    cur.pos = static_cast<size_t>(p - begin);
    return run;
  }

  // After an element: a comma means more follow, `closing` ends the container.
  enum class Next { More, End, Bad };
  Next separator(char closing) {
    skipSpace(cur);
    if (cur.atEnd()) return Next::Bad;
    const char c = cur.peek();
    ++cur.pos;
    if (c == ',') return Next::More;
    return c == closing ? Next::End : Next::Bad;
  }

  // The positions of the wanted columns, from the "columns" read so far.
  bool pickPositions() {
    const FlatDocument::Member* columns = nullptr;
    for (const auto& m : doc.members_)
      if (m.key == "columns") columns = &m;
    if (columns == nullptr) return false;
    const Node& array = doc.nodes_[columns->node];
    if (array.type != Kind::Array || !array.scalars_only) return false;
    pick->positions.assign(pick->wanted.size(), RowPick::kAbsent);
    for (uint32_t i = 0; i < array.count; ++i) {
      const Node& name = doc.nodes_[columns->node + 1 + i];
      const std::string_view text =
          name.type == Kind::String ? cur.text.substr(name.s.offset, name.s.length) : std::string_view();
      for (size_t w = 0; w < pick->wanted.size(); ++w)
        if (pick->wanted[w] == text) pick->positions[w] = i;
    }
    return true;
  }

  // A plain integer, as readNumber gives it: false for anything else.
  static bool plainInt(const char*& p, const char* end, int64_t& out) {
    const bool negative = p < end && *p == '-';
    const char* q = p + (negative ? 1 : 0);
    const char* digits = q;
    uint64_t acc = 0;
    while (q < end && isDigit(*q)) acc = acc * 10 + static_cast<uint64_t>(*q++ - '0');
    const size_t n = static_cast<size_t>(q - digits);
    if (n == 0 || n > 18) return false;
    if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    const int64_t v = static_cast<int64_t>(acc);
    out = negative ? -v : v;
    p = q;
    return true;
  }

  // "rows" as arrays of plain integers, into the pick: false for any other shape.
  bool pickRows() {
    if (!pickPositions()) return false;
    const size_t width = pick->wanted.size();
    // Slot of each position that is wanted, -1 for the others.
    int8_t slot_of[64];
    std::fill(std::begin(slot_of), std::end(slot_of), int8_t{-1});
    for (size_t w = 0; w < width; ++w) {
      const size_t at = pick->positions[w];
      if (at == RowPick::kAbsent) continue;
      if (at >= 64 || width > 127) return false;
      slot_of[at] = static_cast<int8_t>(w);
    }
    // Grown by doubling, never filled ahead: each row's cells are set as it begins.
    size_t used = 0;
    const auto newRow = [&]() -> int64_t* {
      if (pick->cells.size() < used + width) pick->cells.resize(std::max<size_t>(64 * width, 2 * (used + width)));
      int64_t* row = pick->cells.data() + used;
      std::fill(row, row + width, int64_t{0});
      used += width;
      return row;
    };
    pick->rows = 0;
    const char* p = cur.text.data() + cur.pos;
    const char* const end = cur.text.data() + cur.text.size();
    const auto space = [&] {
      while (p < end && isSpace(*p)) ++p;
    };
    space();
    if (p == end || *p != '[') return false;
    ++p;
    space();
    if (p < end && *p == ']') {
      ++p;
    } else {
      for (;;) {
        space();
        if (p == end || *p != '[') return false;
        ++p;
        int64_t* cells = newRow();
        ++pick->rows;
        space();
        if (p < end && *p == ']') {
          ++p;
        } else {
          // The plain cells in one run; what it leaves, one by one.
          size_t k = 0;
          const IntRun run = scanIntRun<0>(p, end, [](size_t) {}, [&](int64_t v) {
            if (k < 64 && slot_of[k] >= 0) cells[slot_of[k]] = v;
            ++k;
          });
          for (; run != IntRun::Closed; ++k) {
            space();
            int64_t v = 0;
            if (!plainInt(p, end, v)) return false;
            if (k < 64 && slot_of[k] >= 0) cells[slot_of[k]] = v;
            space();
            if (p == end) return false;
            const char c = *p++;
            if (c == ']') break;
            if (c != ',') return false;
          }
        }
        space();
        if (p == end) return false;
        const char c = *p++;
        if (c == ']') break;
        if (c != ',') return false;
      }
    }
    cur.pos = static_cast<size_t>(p - cur.text.data());
    return true;
  }

  bool root() {
    skipSpace(cur);
    if (cur.atEnd() || cur.peek() != '{') return false;
    ++cur.pos;
    add(Type::Object);
    uint32_t count = 0;
    skipSpace(cur);
    if (!cur.atEnd() && cur.peek() == '}') {
      close(0, 0);
      return true;
    }
    for (;;) {
      skipSpace(cur);
      if (cur.atEnd() || cur.peek() != '"') return false;
      ++cur.pos;
      std::string_view key;
      if (!plainString(key)) return false;
      skipSpace(cur);
      if (cur.atEnd() || cur.peek() != ':') return false;
      ++cur.pos;
      if (pick != nullptr && (key == "rows" || (pick->taken && key == "columns"))) {
        // Rows read into the pick; a later "columns" or "rows" would change them.
        if (pick->taken || !pickRows()) {
          pick_declined = true;
          return false;
        }
        pick->taken = true;
      } else {
        const uint32_t member = doc.used;
        if (!value(1)) return false;
        doc.members_.push_back({key, member});
      }
      ++count;
      const Next next = separator('}');
      if (next == Next::More) continue;
      if (next == Next::End) break;
      return false;
    }
    close(0, count);
    return true;
  }
};

}  // namespace

bool FlatDocument::parse(std::string_view text, RowPick* pick) {
  pick->taken = false;
  if (text.size() < FlatValue::kNone) {
    used_ = 0;
    members_.clear();
    text_ = text;
    FlatBuilder builder{{nodes_, used_, members_}, ParseCursor{text, 0, 0, nullptr}};
    builder.pick = pick;
    bool taken = false;
    try {
      taken = builder.root();
    } catch (const std::exception&) {
      taken = false;
    }
    if (taken) return true;
    pick->taken = false;
    // Declined or not: the whole line as parse reads it decides.
  }
  return parse(text);
}

bool FlatDocument::parse(std::string_view text) {
  used_ = 0;
  members_.clear();
  text_ = text;
  bool taken = false;
  if (text.size() < FlatValue::kNone) {
    FlatBuilder builder{{nodes_, used_, members_}, ParseCursor{text, 0, 0, nullptr}};
    try {
      taken = builder.root();
    } catch (const std::exception&) {
      taken = false;  // a number parseJson rejects too
    }
  }
  if (!taken) {
    used_ = 0;
    members_.clear();
    text_ = {};
  }
  return taken;
}

FlatValue FlatValue::elementAfterArrays(size_t index) const {
  uint32_t at = node_ + 1;
  for (size_t k = 0; k < index; ++k) at = doc_->nodes_[at].after(at);
  return FlatValue(doc_, at);
}

bool FlatValue::get_bool(bool def) const { return type() == Type::Bool ? doc_->nodes_[node_].i != 0 : def; }

std::string_view FlatValue::get_string() const {
  if (type() != Type::String) return {};
  const auto& node = doc_->nodes_[node_];
  return doc_->text_.substr(node.s.offset, node.s.length);
}

FlatValue::Elements FlatValue::get_array() const {
  if (type() != Type::Array) return Elements(nullptr, kNone, 0);
  return Elements(doc_, node_ + 1, doc_->nodes_[node_].count);
}

double FlatValue::as_double(double def) const {
  switch (type()) {
    case Type::Int: return static_cast<double>(doc_->nodes_[node_].i);
    case Type::Double: return doc_->nodes_[node_].d;
    default: return def;
  }
}

bool FlatValue::contains(std::string_view key) const {
  if (type() != Type::Object) return false;
  for (const auto& member : doc_->members_)
    if (member.key == key) return true;
  return false;
}

FlatValue FlatValue::operator[](std::string_view key) const {
  // Objects occur only at the top. The last of repeated keys wins, as in parseJson.
  if (type() != Type::Object) return {};
  const auto& members = doc_->members_;
  for (size_t i = members.size(); i-- > 0;)
    if (members[i].key == key) return FlatValue(doc_, members[i].node);
  return {};
}

size_t FlatValue::size() const {
  switch (type()) {
    case Type::Array: return doc_->nodes_[node_].count;
    case Type::Object: {
      // Distinct keys, as the map parseJson builds holds them.
      const auto& members = doc_->members_;
      size_t distinct = 0;
      for (size_t i = 0; i < members.size(); ++i) {
        bool repeated = false;
        for (size_t j = i + 1; j < members.size() && !repeated; ++j) repeated = members[j].key == members[i].key;
        distinct += repeated ? 0 : 1;
      }
      return distinct;
    }
    default: return 0;
  }
}

JsonValue loadFile(const std::string& path) {
  if (path.empty()) return JsonValue();
  std::ifstream in(path);
  if (!in.is_open()) return JsonValue();
  std::ostringstream ss;
  ss << in.rdbuf();
  return parseJson(ss.str());
}

std::vector<JsonValue> loadJsonLines(const std::string& path) {
  std::vector<JsonValue> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  if (!in.is_open()) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    JsonValue v = parseJson(line);
    if (v.type() != JsonValue::Type::Null) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace mervo::json
