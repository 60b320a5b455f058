#pragma once
// The straightforward tree-building JSON reader the library had before its parser
// was tuned: kept here as the reference the tuned parser (and any faster reader
// of the same lines) must agree with, value for value, on every input.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"

namespace mervo::json::reference {

namespace detail {

struct ParseCursor {
  const std::string& text;
  size_t pos = 0;
  int depth = 0;
  // Elements of the arrays being parsed, innermost last: each array is built
  // here and moved out at its exact size, one allocation per array.
  std::vector<JsonValue> scratch;

  bool atEnd() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
};

// isspace() of the C locale, independent of the process locale.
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
  const std::string& t = cur.text;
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

inline JsonValue parseNumber(ParseCursor& cur) {
  const std::string& t = cur.text;
  const size_t n = t.size();
  const size_t start = cur.pos;
  size_t i = start;
  bool fractional = false;
  if (i < n && t[i] == '-') ++i;
  while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
  if (i < n && t[i] == '.') {
    fractional = true;
    ++i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    fractional = true;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
  }
  cur.pos = i;
  const char* first = t.data() + start;
  const char* last = t.data() + i;

  if (!fractional) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && ptr == last) return JsonValue(v);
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
  return JsonValue(d);
}

inline JsonValue parseValue(ParseCursor& cur);

inline JsonValue parseObject(ParseCursor& cur) {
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

inline JsonValue parseArray(ParseCursor& cur) {
  DepthGuard guard(cur);
  ++cur.pos;  // '['
  skipSpace(cur);
  if (!cur.atEnd() && cur.peek() == ']') {
    ++cur.pos;
    return JsonValue(JsonValue::Array());
  }
  auto& scratch = cur.scratch;
  const size_t mark = scratch.size();
  while (true) {
    scratch.push_back(parseValue(cur));
    skipSpace(cur);
    if (cur.atEnd()) expected(']');
    const char c = cur.peek();
    ++cur.pos;
    if (c == ',') continue;
    if (c == ']') break;
    expected(']');
  }
  JsonValue::Array arr(std::make_move_iterator(scratch.begin() + static_cast<std::ptrdiff_t>(mark)),
                       std::make_move_iterator(scratch.end()));
  scratch.resize(mark);
  return JsonValue(std::move(arr));
}

inline bool matchLiteral(const ParseCursor& cur, const char* lit, size_t len) {
  return cur.text.size() - cur.pos >= len && cur.text.compare(cur.pos, len, lit) == 0;
}

inline JsonValue parseValue(ParseCursor& cur) {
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

}  // namespace detail

inline JsonValue parseJson(const std::string& text) {
  using namespace detail;
  ParseCursor cur{text, 0, 0, {}};
  skipSpace(cur);
  if (cur.atEnd()) return JsonValue();
  try {
    return parseValue(cur);
  } catch (const std::exception&) {
    return JsonValue();
  }
}


// Deep equality of two parsed values: same kinds, same scalars (doubles bit for
// bit), same strings, elements and members in the same order.
inline bool sameJson(const JsonValue& a, const JsonValue& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonValue::Type::Null: return true;
    case JsonValue::Type::Bool: return a.get_bool() == b.get_bool();
    case JsonValue::Type::Int: return a.as_int() == b.as_int();
    case JsonValue::Type::Double: {
      const double x = a.as_double(), y = b.as_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case JsonValue::Type::String: return a.get_string() == b.get_string();
    case JsonValue::Type::Array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!sameJson(a[i], b[i])) return false;
      return true;
    }
    case JsonValue::Type::Object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || !sameJson(ia->second, ib->second)) return false;
      return true;
    }
  }
  return false;
}

// Whether a FlatDocument value answers every accessor as the parsed value does.
inline bool flatAgrees(const FlatValue& f, const JsonValue& v, int depth = 0) {
  if (f.type() != v.type() || f.size() != v.size() || f.empty() != v.empty()) return false;
  if (f.get_bool(true) != v.get_bool(true) || f.get_bool(false) != v.get_bool(false)) return false;
  if (f.as_int(-5) != v.as_int(-5) || f.as_uint64(5) != v.as_uint64(5)) return false;
  const double fd = f.as_double(-0.5), vd = v.as_double(-0.5);
  if (std::memcmp(&fd, &vd, sizeof fd) != 0) return false;
  if (f.get_string() != v.get_string()) return false;
  if (f[size_t{0}].type() != v[size_t{0}].type() || f["missing"].type() != v["missing"].type()) return false;
  if (f.get_array().size() != v.get_array().size()) return false;
  size_t i = 0;
  for (FlatValue e : f.get_array()) {
    if (!flatAgrees(e, v[i], depth + 1) || !flatAgrees(f[i], v[i], depth + 1)) return false;
    ++i;
  }
  if (f[i].type() != JsonValue::Type::Null) return false;  // one past the end
  for (const auto& [key, member] : v) {
    if (!f.contains(key) || !flatAgrees(f[key], member, depth + 1)) return false;
    if (f.value<int64_t>(key, -7) != v.value<int64_t>(key, -7)) return false;
    if (f.value<std::string>(key, "d") != v.value<std::string>(key, "d")) return false;
  }
  return !f.contains("missing") || v.contains("missing");
}

// Rows picked by column while parsing: the parse takes the text exactly when
// the plain flat parse does, and a pick it took holds each row's cells of the
// wanted columns as the parsed rows give them (0 for a missing cell), and
// the other members as the parser reads them.
inline bool pickAgrees(const std::string& text) {
  FlatDocument plain, picked;
  RowPick pick({"b", "zz", "a", "duration_ns", "kernel_id"});
  const bool taken = picked.parse(text, &pick);
  if (taken != plain.parse(text)) return false;
  if (!taken) return true;
  const JsonValue v = json::parseJson(text);
  if (!pick.taken) return flatAgrees(picked.root(), v);
  std::vector<size_t> at(pick.wanted.size(), RowPick::kAbsent);
  const JsonValue& columns = v["columns"];
  for (size_t i = 0; i < columns.size(); ++i)
    for (size_t w = 0; w < at.size(); ++w)
      if (columns[i].get_string() == pick.wanted[w]) at[w] = i;
  const JsonValue& rows = v["rows"];
  if (pick.rows != rows.size()) return false;
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t w = 0; w < at.size(); ++w)
      if (pick.row(r)[w] != (at[w] == RowPick::kAbsent ? 0 : rows[r][at[w]].as_int(0))) return false;
  for (const auto& [key, member] : v)
    if (key != "rows" && !flatAgrees(picked.root()[key], member)) return false;
  return !picked.root().contains("rows");
}

}  // namespace mervo::json::reference
