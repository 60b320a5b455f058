/*
 * Unit tests for the JSON library: how `parseJson` reads scalars, numbers, strings, containers and
 * deep nesting, how `JsonValue` accessors fall back on type mismatch, what `escape` and `isPlain`
 * do to each byte, and how `loadJsonLines` and `loadFile` read files. Most tests are tables of
 * cases run in a loop, with `SCOPED_TRACE` naming the input that failed. Invalid input is never
 * reported as an error here: it shows up as a Null value, a default or an empty result. The
 * `JsonFiles` fixture makes a fresh temporary directory before each file test and removes it
 * afterwards, so no test sees another's files.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

namespace mervo::json {
namespace {

using Type = JsonValue::Type;

// Builds a string from a pointer and an explicit length, so embedded NUL bytes are kept; building
// it from the `const char*` alone would stop at the first NUL.
std::string str(const char* s, size_t n) { return std::string(s, n); }

// ---- parsing: scalars, numbers and failures --------------------------------

struct ScalarCase {
  std::string text;
  Type type;
  // Only the field that matches `type` is checked; the others keep their defaults.
  int64_t i = 0;     // Int / Bool
  double d = 0;      // Double
  std::string s{};   // String
};

// A valid prefix is taken and the rest ignored ("trueish" gives true, "0x1F" gives 0, "1e" gives
// 1.0). Text that does not start a value, or an exponent out of double range, gives Null. An
// integer one past int64 max falls back to Double.
TEST(ParseJson, ScalarsAndNumbers) {
  const ScalarCase cases[] = {
      {"", Type::Null},
      {" \t\n\r\v\f ", Type::Null},
      {"null", Type::Null},
      {"nul", Type::Null},
      {"tru", Type::Null},
      {"+1", Type::Null},
      {".5", Type::Null},
      {"]", Type::Null},
      {"-", Type::Null},
      {"-e5", Type::Null},
      {"1e400", Type::Null},
      {"1e-400", Type::Null},
      {"true", Type::Bool, 1},
      {"false", Type::Bool, 0},
      {"trueish", Type::Bool, 1},
      {"\v\f 12", Type::Int, 12},
      {"-0", Type::Int, 0},
      {"007", Type::Int, 7},
      {"0x1F", Type::Int, 0},
      {"9223372036854775807", Type::Int, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", Type::Int, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", Type::Double, 0, 9223372036854775808.0},
      {"1.", Type::Double, 0, 1.0},
      {"1e", Type::Double, 0, 1.0},
      {"-.5", Type::Double, 0, -0.5},
      {"2.5e3", Type::Double, 0, 2500.0},
      {"1E+2", Type::Double, 0, 100.0},
      {"-1.25e-2", Type::Double, 0, -0.0125},
      {"\"abc\"", Type::String, 0, 0, "abc"},
      {"\"abc", Type::String, 0, 0, "abc"},  // unterminated value: what was read
      {"\"a\\u00e9b\"", Type::String, 0, 0, "a?b"},
      {"\"a\\u00", Type::String, 0, 0, "a?"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\x\"", Type::String, 0, 0, "\"\\/\b\f\n\r\tx"},
      {"\"ab\\", Type::String, 0, 0, "ab"},  // final backslash dropped
      {"\"\x01\xc3\xa9\"", Type::String, 0, 0, "\x01\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    const JsonValue v = parseJson(c.text);
    ASSERT_EQ(v.type(), c.type);
    switch (c.type) {
      // The default passed is the opposite of the expected value, so a default returned by mistake
      // fails the check; the -99 defaults below work the same way.
      case Type::Bool: EXPECT_EQ(v.get_bool(!c.i), c.i != 0); break;
      case Type::Int: EXPECT_EQ(v.as_int(-99), c.i); break;
      case Type::Double: EXPECT_DOUBLE_EQ(v.as_double(-99), c.d); break;
      case Type::String: EXPECT_EQ(v.get_string(), c.s); break;
      default: break;
    }
  }
}

TEST(ParseJson, StringWithEmbeddedNulByte) {
  // A length of 5 keeps the NUL inside the quoted string.
  const JsonValue v = parseJson(str("\"a\0b\"", 5));
  EXPECT_EQ(v.get_string(), str("a\0b", 3));
}

// ---- parsing: containers ---------------------------------------------------

TEST(ParseJson, ContainerSyntax) {
  struct Case {
    const char* text;
    Type type;
    size_t size;
  };
  // Containers also accept trailing text after a complete value, but any error inside one (missing
  // separator, trailing comma, unterminated key or element) makes the whole result Null with size
  // 0.
  const Case cases[] = {
      {"[]", Type::Array, 0},
      {"[ ]", Type::Array, 0},
      {"{}", Type::Object, 0},
      {"{ \n}", Type::Object, 0},
      {"[1,2] x", Type::Array, 2},
      {"[1, [2, {\"a\": []}], \"s\", null, true]", Type::Array, 5},
      {"{\"a\":1,\"b\":[1,2]}trailing", Type::Object, 2},
      {"[1, 2 3]", Type::Null, 0},
      {"[1,]", Type::Null, 0},
      {"[1", Type::Null, 0},
      {"[", Type::Null, 0},
      {"[\"abc", Type::Null, 0},     // unterminated element
      {"{\"abc", Type::Null, 0},     // unterminated key
      {"{\"a\\", Type::Null, 0},     // key ends in a backslash
      {"{\"a\":1,}", Type::Null, 0},
      {"{\"a\" 1}", Type::Null, 0},
      {"{\"a\":}", Type::Null, 0},
      {"{\"a\":1", Type::Null, 0},
      {"{a:1}", Type::Null, 0},
      {"{\"a\":1 \"b\":2}", Type::Null, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text: ") + c.text);
    const JsonValue v = parseJson(c.text);
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(v.size(), c.size);
  }
}

TEST(ParseJson, ObjectKeysSortedAndLastDuplicateWins) {
  // Members iterate in key order ("ab", not insertion order), and the second "b" replaces the
  // first, so the size is 2 and b is 2.
  const JsonValue v = parseJson("{\"b\":1,\"a\":\"x\",\"b\":2}");
  ASSERT_EQ(v.type(), Type::Object);
  ASSERT_EQ(v.size(), 2u);
  std::string order;
  for (const auto& [k, val] : v) order += k;
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(v["b"].type(), Type::Int);
  EXPECT_EQ(v["b"].as_int(), 2);
}

TEST(ParseJson, NestingLimit) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly `kMaxDepth` levels are accepted and one more gives Null; objects are nested with
  // `"k":` below to check the same limit for them.
  EXPECT_EQ(parseJson(nested(kMaxDepth, '[', ']')).type(), Type::Array);
  EXPECT_EQ(parseJson(nested(kMaxDepth + 1, '[', ']')).type(), Type::Null);

  std::string objs;
  for (int i = 0; i < kMaxDepth + 1; ++i) objs += "{\"k\":";
  objs += "1" + std::string(kMaxDepth + 1, '}');
  EXPECT_EQ(parseJson(objs).type(), Type::Null);
  // Far deeper than any stack would take without the limit.
  EXPECT_EQ(parseJson(std::string(1 << 20, '[')).type(), Type::Null);
}

// ---- accessors ---------------------------------------------------------------

TEST(JsonAccessors, MismatchesGiveDefaultsAndSharedConstants) {
  const JsonValue i = parseJson("5");
  const JsonValue s = parseJson("\"text\"");
  // On a mismatch, the accessors return references to shared static constants, checked here by
  // address, not fresh empty values.
  EXPECT_EQ(&i.get_string(), &JsonValue::kEmptyString);
  EXPECT_EQ(&i.get_array(), &JsonValue::kEmptyArray);
  EXPECT_EQ(&i["k"], &JsonValue::kNull);
  EXPECT_EQ(&i[size_t{0}], &JsonValue::kNull);
  EXPECT_EQ(i.begin(), i.end());
  EXPECT_TRUE(i.get_bool(true));
  EXPECT_EQ(s.as_int(-3), -3);
  EXPECT_DOUBLE_EQ(s.as_double(1.5), 1.5);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.contains("text"));

  const JsonValue doc = parseJson("{\"a\":[{\"b\":\"deep\"}]}");
  EXPECT_EQ(doc["a"][size_t{0}]["b"].get_string(), "deep");
  EXPECT_EQ(doc.at("a")[size_t{0}].at("b").get_string(), "deep");
  // An out-of-range index or a missing key yields the shared Null, which answers further lookups
  // with Null in turn, so a chain ends in an empty string.
  EXPECT_EQ(doc["a"][size_t{1}]["b"].get_string(), "");
  EXPECT_EQ(doc["x"]["y"][size_t{3}].get_string(), "");
  EXPECT_TRUE(doc.contains("a"));
  EXPECT_FALSE(doc.contains("b"));
}

TEST(JsonAccessors, NumericConversions) {
  struct Case {
    const char* text;
    int64_t asInt;
    uint64_t asUint;
    double asDouble;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  // Doubles truncate toward zero (-2.7 gives -2, 7.9 gives 7). Int -1 read as uint64 wraps to the
  // maximum, while a negative double gives 0. 1e19 fits in uint64 but saturates int64.
  const Case cases[] = {
      {"3", 3, 3, 3.0},
      {"-1", -1, kUMax, -1.0},
      {"-2.7", -2, 0, -2.7},
      {"7.9", 7, 7, 7.9},
      // Out of range doubles saturate.
      {"1e19", kMax, 10000000000000000000ull, 1e19},
      {"1e30", kMax, kUMax, 1e30},
      {"-1e30", kMin, 0, -1e30},
      {"9223372036854775808", kMax, 9223372036854775808ull, 9223372036854775808.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonValue v = parseJson(c.text);
    EXPECT_EQ(v.as_int(), c.asInt);
    EXPECT_EQ(v.as_uint64(), c.asUint);
    EXPECT_DOUBLE_EQ(v.as_double(), c.asDouble);
  }
  // NaN converts to 0, not to the default. Only non-numeric types, such as the Bool and Null
  // below, return the default.
  const JsonValue nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan.as_int(5), 0);
  EXPECT_EQ(nan.as_uint64(5), 0u);
  EXPECT_EQ(parseJson("true").as_int(4), 4);
  EXPECT_EQ(parseJson("null").as_uint64(9), 9u);
}

TEST(JsonAccessors, ValueTemplate) {
  const JsonValue v = parseJson("{\"n\":7.9,\"s\":\"str\",\"i\":12}");
  // `value<T>` converts when the member's type allows it: the double 7.9 becomes int64 7, but a
  // number never becomes a string and a string never becomes a number. A missing key or a
  // non-object gives the default.
  EXPECT_EQ(v.value<int64_t>("n", 5), 7);
  EXPECT_EQ(v.value<std::string>("n", "x"), "x");
  EXPECT_EQ(v.value<std::string>("s", "x"), "str");
  EXPECT_EQ(v.value<int64_t>("s", 5), 5);
  EXPECT_EQ(v.value<int64_t>("i", 5), 12);
  EXPECT_EQ(v.value<int64_t>("missing", 5), 5);
  EXPECT_EQ(parseJson("[1]").value<std::string>("s", "d"), "d");
}

// ---- escape ------------------------------------------------------------------

TEST(Escape, ByteTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text / 0x7f:\x7f", "plain text / 0x7f:\x7f"},
      {"a\x01\"\xc3\xa9", "a\\u0001\\\"\xc3\xa9"},
      {"\t\n\r", "\\t\\n\\r"},
      {"\\", "\\\\"},
      {"\x08\x0c\x1b\x1f", "\\u0008\\u000c\\u001b\\u001f"},
      {str("x\0y", 3), "x\\u0000y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape(c.in), c.out);
    EXPECT_EQ(isPlain(c.in), c.out == c.in);
  }
}

// Lines must be valid UTF-8 whatever the input: well-formed sequences pass byte
// for byte, every other byte at or above 0x80 becomes \u00xx.
TEST(Escape, KeepsWellFormedUtf8AndEscapesEveryOtherHighByte) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"two, three, four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"edges of the ranges", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {"Latin-1 byte", "caf\xe9", "caf\\u00e9"},
      {"lone continuation", "a\x80" "b", "a\\u0080b"},
      {"0xff", " \x20\xff", " \x20\\u00ff"},
      {"overlong", "\xc0\xaf\xe0\x9f\xbf", "\\u00c0\\u00af\\u00e0\\u009f\\u00bf"},
      {"surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
      {"above U+10FFFF", "\xf4\x90\x80\x80\xf5", "\\u00f4\\u0090\\u0080\\u0080\\u00f5"},
      {"cut at the end", "ok\xe2\x82", "ok\\u00e2\\u0082"},
      {"cut, then a valid one", "\xe2\x82\xc3\xa9\"", "\\u00e2\\u0082\xc3\xa9\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escape(c.in), c.out);
    EXPECT_EQ(isPlain(c.in), c.out == c.in);
  }
}

TEST(Escape, RoundTripsThroughParser) {
  std::string all;
  // Every byte value from 1 to 255, in order.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  // \u escapes are not decoded, so compare only the bytes without them.
  std::string noCtl;
  for (char c : all) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 0x20 && u < 0x80) || c == '\t' || c == '\n' || c == '\r') noCtl.push_back(c);
  }
  noCtl += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(parseJson("\"" + escape(noCtl) + "\"").get_string(), noCtl);
}

// ---- files -------------------------------------------------------------------

class JsonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` fills in the XXXXXX inside `tmpl` itself, so `tmpl` then holds the path of the
    // created directory.
    char tmpl[] = "/tmp/mervo-json-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the whole directory with any files the test wrote, through the shell, with the path in
  // single quotes.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(JsonFiles, LoadJsonLinesKeepsOnlyObjectLines) {
  // Only three lines are expected back: the first object, the object with a trailing CR and the
  // final line with no newline. The line with a leading space, plain text, the unclosed object,
  // the empty line and the array are all dropped.
  const std::string path = write("lines.log",
                                 "{\"a\":1}\n"
                                 " {\"b\":2}\n"
                                 "plain words\n"
                                 "{\"broken\":1\n"
                                 "\n"
                                 "[1,2]\n"
                                 "{\"cr\":3}\r\n"
                                 "{\"c\":4}");
  const auto rows = loadJsonLines(path);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["a"].as_int(), 1);
  EXPECT_EQ(rows[1]["cr"].as_int(), 3);
  EXPECT_EQ(rows[2]["c"].as_int(), 4);
  // An empty path or a missing file gives an empty vector rather than an error.
  EXPECT_TRUE(loadJsonLines("").empty());
  EXPECT_TRUE(loadJsonLines(dir_ + "/missing").empty());
}

TEST_F(JsonFiles, LoadFile) {
  // Whitespace around the object is allowed. An empty file, an empty path, a missing file and a
  // directory all give Null.
  EXPECT_EQ(loadFile(write("cfg.json", "\n{\"k\": [1, 2]}\n"))["k"].size(), 2u);
  EXPECT_EQ(loadFile(write("empty.json", "")).type(), Type::Null);
  EXPECT_EQ(loadFile("").type(), Type::Null);
  EXPECT_EQ(loadFile(dir_ + "/missing").type(), Type::Null);
  EXPECT_EQ(loadFile(dir_).type(), Type::Null);
}

}  // namespace
}  // namespace mervo::json
