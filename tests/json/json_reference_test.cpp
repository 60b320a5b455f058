// The parser against the reference reader: the same value for every input,
// odd ones included (numbers at the edges, arrays around the short-array size,
// every truncation and random damage of a batch line).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/reference_json.h"

namespace mervo::json {
namespace {

// The parser agrees with the reference, and the flat reader, where it takes
// the text, agrees with the parser.
void expectSame(const std::string& text) {
  // Rows picked by column, also with columns put first.
  EXPECT_TRUE(reference::pickAgrees(text));
  if (!text.empty() && text.front() == '{') {
    EXPECT_TRUE(reference::pickAgrees("{\"columns\":[\"a\",\"b\",7,\"a\"]," + text.substr(1)));
  }
  SCOPED_TRACE("text: " + text.substr(0, 200));
  const JsonValue parsed = parseJson(text);
  EXPECT_TRUE(reference::sameJson(parsed, reference::parseJson(text)));
  FlatDocument flat;
  if (flat.parse(text)) {
    EXPECT_EQ(parsed.type(), JsonValue::Type::Object);
    EXPECT_TRUE(reference::flatAgrees(flat.root(), parsed));
  }
}

// Wrapped as the top-level object, where the flat reader reads them.
void expectSameInObject(const std::string& value) {
  expectSame("{\"v\":" + value + "}");
  expectSame("{\"v\":" + value + ",\"v\":[" + value + "] }");
}

std::string batchLine(int rows) {
  std::string s = "{\"version\":1,\"type\":\"kernel_event_batch\",\"session_id\":\"s\",\"base_time_ns\":1700000000000000000,"
                  "\"columns\":[\"dt_ns\",\"kernel_id\",\"duration_ns\"],\"rows\":[";
  for (int r = 0; r < rows; ++r) s += (r ? ",[" : "[") + std::to_string(r * 9001) + "," + std::to_string(r % 5) + ",-17]";
  return s + "]}";
}

TEST(ParseJsonReference, OddNumbersAndArrays) {
  const char* cases[] = {
      "[0]", "[-0]", "[007]", "[-]", "[-x]", "[1.]", "[1e]", "[-.5]", "[.5]", "[1e400]", "[1e-400]", "[4.9e-324]",
      "[123456789012345678]", "[1234567890123456789]", "[-1234567890123456789]", "[9223372036854775807]",
      "[9223372036854775808]", "[-9223372036854775808]", "[-9223372036854775809]", "[00000000000000000000000001]",
      "[99999999999999999999]", "[1,2.5,-3e2,4E+1,5e-1]", "[1 ,2\t,\n3 ]", "[1,]", "[1 2]", "[1", "[1,", "[-1,\"a\",2]",
      "[1,[2,3],4]", "[1,true,false,null]", "[1,{\"a\":2}]", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,\"s\"]", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,1e400]",
      "[[1,2],[3,4]] tail", "[0x10]", "[1,2]x", "{\"rows\":[[1,2],[3]],\"rows\":[[4]]}",
      // Short decimals, read by a division, against strtod at the edges of that path.
      "[0.1,0.2,0.3,0.75,-0.0,-0.5,1.0,007.50]", "[123456789.012345,-99999999999999.9,0.00000000000001]",
      "[1234567890.123456,0.000000000000001,9007199254740993.0,4503599627370497.5]", "[1.25e0,1.5E-1,2.]",
  };
  for (const char* c : cases) {
    expectSame(c);
    expectSameInObject(c);
  }
}

TEST(ParseJsonReference, FlatReaderTakesTheWritersLinesAndDeclinesTheRest) {
  FlatDocument flat;
  const std::string detail =
      "{\"version\":1,\"type\":\"kernel_detail\",\"corr_id\":12,\"grid\":\"(256,4,1)\",\"occupancy\":0.75,"
      "\"smem_occupancy\":1,\"limiting_resource\":\"registers\",\"user_scope\":\"train|step\",\"stack_trace\":\"\"}";
  for (const std::string& text : {batchLine(100), detail, std::string("{}"), std::string(" {\"a\":[[],[1,[2]],true,null]}\r")}) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_TRUE(flat.parse(text));
    expectSame(text);
  }
  const char* declined[] = {
      "{\"a\":\"x\\ny\"}",  // an escape
      "{\"a\\u0041\":1}",     // an escape in a key
      "{\"a\":{\"b\":1}}",    // a nested object
      "{\"a\":[[[[[[[[[1]]]]]]]]]}",
      "{\"a\":1e400}", "{\"a\":-}", "{\"a\":1,}", "{\"a\":\"open", "[1,2]", "{\"a\":tru}", "",
  };
  for (const char* text : declined) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(flat.parse(text));
    expectSame(text);
  }
}

// Integer cells are read 64 bytes at a time where 80 bytes of text follow:
// every cell form, at every position against those blocks, with text enough
// after it, and the odd forms next to plain ones.
TEST(ParseJsonReference, IntegerCellsAtEveryBlockPosition) {
  const std::vector<std::string> cells = {
      "0", "-0", "7", "-7", "00012", "12345678", "-12345678", "123456789", "1234567890123456", "-1234567890123456",
      "12345678901234567", "123456789012345678", "9223372036854775807", "-9223372036854775808",
      "99999999999999999999", "0000000000000000000001", "1.5", "-2e3", "4E1", "1.", "-", "--1", "1-2", "+1", "",
      " 3", "3 ", "\"s\"", "true", "null", "[1,2]", "[]", "0x1",
  };
  const std::string tail = std::string(100, ' ');
  for (size_t pad = 0; pad < 64; ++pad) {
    for (size_t k = 0; k < cells.size(); ++k) {
      // The odd cell among plain ones, early and late in the row and alone.
      const std::string& odd = cells[k];
      const std::string plain = cells[(k + pad) % 8];
      const std::string row = "[" + plain + "," + odd + "," + plain + "," + plain + "],[" + odd + "],[" + plain +
                              "," + plain + "," + odd + "]";
      expectSame("{\"p\":\"" + std::string(pad, 'x') + "\",\"rows\":[" + row + "," + row + "]}" + tail);
    }
  }
}

// parseJson takes up to 16 integers of an array on the stack: arrays around
// that size, read in blocks, and with an odd element around it.
TEST(ParseJsonReference, ShortArraySizesReadInBlocks) {
  const std::string tail = std::string(100, ' ');
  for (int n : {1, 2, 15, 16, 17, 18, 31, 32, 33, 40}) {
    for (int odd = -1; odd < n; odd += (odd < 18 ? 1 : 7)) {
      std::string arr = "[";
      for (int k = 0; k < n; ++k) arr += (k ? "," : "") + (k == odd ? std::string("2.5") : std::to_string(k * 37 - 100));
      arr += "]";
      expectSame(arr + tail);
      expectSame("[" + arr + "," + arr + "]" + tail);
    }
  }
}

// Rows are picked only in the writer's shape: other shapes are read whole,
// and the pick of a taken line agrees with the parser.
TEST(ParseJsonReference, RowsPickedByColumnOnlyInTheWritersShape) {
  const std::string head = "{\"type\":\"kernel_event_batch\",\"session_id\":\"s\",";
  struct Case {
    std::string text;
    bool picked;
  };
  const Case cases[] = {
      {head + "\"columns\":[\"a\",\"b\"],\"rows\":[[1,2],[3,4]]}", true},
      {head + "\"columns\":[\"a\",\"b\"],\"rows\":[]}", true},
      {head + "\"columns\":[\"a\",\"b\"],\"rows\":[[],[5],[6,7,8]]}", true},        // short and long rows
      {head + "\"columns\":[\"a\",\"b\",\"a\"],\"rows\":[[1,2,3]]}", true},           // the last of a repeated name
      {head + "\"columns\" : [ \"b\" ] , \"rows\" : [ [ -1 , 007 ] ] }", true},         // blanks, signs, zeros
      {head + "\"rows\":[[1,2]],\"columns\":[\"a\",\"b\"]}", false},                     // rows first
      {head + "\"columns\":[\"a\"],\"rows\":[[1]],\"columns\":[\"b\"]}", false},         // columns again
      {head + "\"columns\":[\"a\"],\"rows\":[[1]],\"rows\":[[2]]}", false},              // rows again
      {head + "\"columns\":[\"a\"],\"rows\":[[1.5]]}", false},                          // a double
      {head + "\"columns\":[\"a\"],\"rows\":[[1,\"x\"]]}", false},                      // a string
      {head + "\"columns\":[\"a\"],\"rows\":[[1,[2]]]}", false},                        // nested
      {head + "\"columns\":[\"a\"],\"rows\":[[1,null]]}", false},
      {head + "\"columns\":[\"a\"],\"rows\":[7]}", false},                              // a row not an array
      {head + "\"columns\":[\"a\"],\"rows\":[[1234567890123456789]]}", false},          // beyond 18 digits
      {head + "\"columns\":[[\"a\"]],\"rows\":[[1]]}", false},                          // columns not names
      {head + "\"columns\":[\"a\"],\"rows\":{}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FlatDocument doc;
    RowPick pick({"a", "b"});
    doc.parse(c.text, &pick);
    EXPECT_EQ(pick.taken, c.picked);
    expectSame(c.text);
  }
}

TEST(ParseJsonReference, EveryTruncationOfABatchLine) {
  const std::string line = batchLine(20);
  for (size_t n = 0; n <= line.size(); ++n) expectSame(line.substr(0, n));
}

// Up to four random edits, 3000 times.
void damage(const std::string& line) {
  const std::string alphabet = "0123456789-+.eE,[]{}\":x \\tn";
  std::mt19937 rng(20);
  for (int round = 0; round < 3000; ++round) {
    std::string text = line;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    expectSame(text);
  }
}

TEST(ParseJsonReference, RandomDamageToABatchLine) {
  std::mt19937_64 values(21);
  std::string wide = "{\"rows\":[";  // cells of every length up to 20 digits, either sign
  for (int r = 0; r < 60; ++r) {
    wide += r ? ",[" : "[";
    for (int c = 0; c < 6; ++c) {
      const int digits = 1 + static_cast<int>(values() % 20);
      std::string cell = values() % 4 == 0 ? "-" : "";
      for (int d = 0; d < digits; ++d) cell += static_cast<char>('0' + values() % 10);
      wide += (c ? "," : "") + cell;
    }
    wide += "]";
  }
  wide += "]}";
  expectSame(wide);
  for (const std::string& line : {batchLine(40), wide}) damage(line);
}


}  // namespace
}  // namespace mervo::json
