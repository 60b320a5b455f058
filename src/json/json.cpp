/*
 * Turns JSON text into a JsonValue tree and builds the file and JSON-lines loaders on top of it.
 * parseValue dispatches on the first non-space byte to objects, arrays, strings, literals or
 * numbers. Objects and arrays recurse back through parseValue, with DepthGuard bounding the depth.
 * Every array level shares one scratch vector: each array appends past a mark, then moves its
 * slice out at exact size. Any error is thrown and caught once in parseJson, which turns it into
 * Null.
 */
#include "json/json.h"

#include "json/scan_steps.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace mervo::json {

// ---- parser ----------------------------------------------------------------

namespace {
JsonValue parseNumber(ParseCursor& cur) {
  const Number num = readNumber(cur);
  // readNumber marks a value as fractional on a '.' or an exponent, so "12" becomes an Int while
  // "12.0" and "1e2" become Doubles.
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
    // A key cut off by the end of the text is reported as a missing ':'.
    if (!readString(cur, key)) expected(':');
    skipSpace(cur);
    if (cur.atEnd() || cur.peek() != ':') expected(':');
    ++cur.pos;
    JsonValue v = parseValue(cur);
    // For a duplicate key the later value replaces the earlier one; the map keeps keys sorted, not
    // in document order.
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
  // The guard is taken before '[' is consumed; it throws past kMaxDepth, and its destructor undoes
  // the count on return and on a throw alike.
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
  // The bulk scan declines (AtElement, nothing read) when fewer than 80 bytes remain or the first
  // element is not a digit or '-'. In a long text, "[1,2,3]" comes back Closed with count 3 and p
  // just past ']'.
  const IntRun run = scanIntRun<kShort>(
      p, begin + cur.text.size(), [](size_t) {}, [&](int64_t v) { nums[count++] = Number::ofInt(v); });
  cur.pos = static_cast<size_t>(p - begin);
  // more is false only once the array's ']' has been consumed.
  bool more = run != IntRun::Closed;
  while (more && count < kShort) {
    skipSpace(cur);
    if (cur.atEnd()) fail("unexpected character");
    const char c = cur.peek();
    // A non-numeric element ends the stack path; it is read later by parseValue in the scratch
    // loop.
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
  // The whole array was read here: at most 16 numbers.
  if (!more) {
    JsonValue::Array arr;
    arr.reserve(count);
    for (size_t k = 0; k < count; ++k) append(arr, nums[k]);
    return JsonValue(std::move(arr));
  }

  auto& scratch = *cur.scratch;
  // Enclosing arrays may already hold elements in the scratch; this array's elements go after the
  // mark.
  const size_t mark = scratch.size();
  for (size_t k = 0; k < count; ++k) append(scratch, nums[k]);
  do {
    // At least one element is still unread here, because the paths above stopped at an element's
    // start, so a do-while is needed.
    scratch.push_back(parseValue(cur));
  } while (nextElement(cur));
  JsonValue::Array arr(std::make_move_iterator(scratch.begin() + static_cast<std::ptrdiff_t>(mark)),
                       std::make_move_iterator(scratch.end()));
  // Shrinking back to the mark restores the enclosing array's slice; after a throw the leftovers
  // stay until parseJson clears them.
  scratch.resize(mark);
  return JsonValue(std::move(arr));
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
      // Both 't' and 'f' try both literals, so "tru" reports "invalid boolean".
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
  // Falls back to a vector local to this call when no per-thread one is given.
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
  // Swapping with an empty vector frees storage above kScratchKept, so one huge array does not pin
  // memory in the thread.
  if (scratch.capacity() > kScratchKept) std::vector<JsonValue>().swap(scratch);
  return result;
}

JsonValue loadFile(const std::string& path) {
  if (path.empty()) return JsonValue();
  std::ifstream in(path);
  // An unreadable file and a blank one both give Null.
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
    // Lines starting with whitespace or any byte other than '{' are skipped unparsed.
    if (line.empty() || line[0] != '{') continue;
    JsonValue v = parseJson(line);
    // A line that fails to parse comes back Null and is dropped.
    if (v.type() != JsonValue::Type::Null) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace mervo::json
