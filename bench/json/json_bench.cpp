// escape and parseJson throughput on the lines the client writes and reads
// back, next to simdjson (DOM parse, string serialisation) and a plain
// byte-at-a-time escape as references; the report's flat reader on the batch
// line beside them.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

// A long templated kernel name of the kind CUTLASS-style libraries produce.
std::string mangledKernelName(int i) {
  // Only the second template argument changes with i, as 128 + i, so the 64 names given to
  // dictionaryLine are all distinct; i = 3 writes 131 there.
  return "_ZN7cutlass6KernelINS_4gemm6kernel13GemmUniversalINS1_11threadblock18MmaMultistageINS1_9GemmShapeILi128ELi" +
         std::to_string(128 + i) +
         "ELi32EEENS_9transform11threadblock28PredicatedTileAccessIteratorINS_11MatrixShapeILi128ELi32EEENS_6half_"
         "tENS_6layout8RowMajorELi1ENS8_4pitch_linear33PitchLinearWarpRakedThreadMapINSD_ILi32ELi128EEELi128ENSD_"
         "ILi4ELi8EEELi8EEENS_5ArrayISC_Li8ELb1EEELb0ENSE_9NoPermuteEEENS9_25RegularTileAccessIteratorISB_SC_NSE_"
         "37RowMajorTensorOpMultiplicandCrosswiseILi16ELi32EEELi0ESN_Li16EEELNS_4arch14CacheOperation4KindE1EEEvv";
}

// Every value in a row is derived from the row index alone, so the same count always yields the
// same text; rows = 0 leaves an empty rows array with no separator.
std::string kernelBatchLine(int rows) {
  std::string s =
      "{\"version\":1,\"type\":\"kernel_event_batch\",\"session_id\":\"3f0b6c1e-8a7d-4c2b-9e51-0d2f6a9b7c13\","
      "\"batch_id\":42,\"base_ns\":1765792800123456789,\"columns\":[\"dt_ns\",\"kernel_id\",\"stream_id\","
      "\"duration_ns\",\"corr_id\",\"dyn_shared\",\"num_regs\",\"has_details\",\"external_kind\","
      "\"external_id\"],\"rows\":[";
  for (int i = 0; i < rows; ++i) {
    if (i) s += ',';
    // Row i = 2 renders as [31462,3,9,2026,100002,2048,32,0,0,0]; in the duration term i * 13 %
    // 90000 is taken before the 2000 is added.
    s += "[" + std::to_string(i * 15731LL) + "," + std::to_string(i % 37 + 1) + "," + std::to_string(7 + i % 3) + "," +
         std::to_string(2000 + i * 13 % 90000) + "," + std::to_string(100000 + i) + "," +
         std::to_string(i % 4 * 1024) + ",32," + std::to_string(i % 2) + ",0,0]";
  }
  return s + "]}";
}

// Keys run from "1" up to the count given, each mapped to a mangled name passed through
// mervo::json::escape, so the parse benchmarks read text that escape itself produced.
std::string dictionaryLine(int names) {
  std::string s = "{\"version\":1,\"type\":\"dictionary_update\",\"session_id\":\"3f0b6c1e-8a7d-4c2b-9e51-0d2f6a9b7c13\","
                  "\"kernels\":{";
  for (int i = 0; i < names; ++i) {
    if (i) s += ',';
    s += "\"" + std::to_string(i + 1) + "\":\"" + mervo::json::escape(mangledKernelName(i)) + "\"";
  }
  return s + "}}";
}

// C++ source text: newlines, tabs, quotes and backslashes to escape.
std::string sourceText() {
  std::string s;
  // Each of the 400 copies holds tabs, newlines, a quoted word with a backslash before its closing
  // quote and a running line number, so every short escape is exercised many times.
  for (int i = 0; i < 400; ++i)
    s += "\t\tif (idx < n) {\n\t\t\tout[idx] = a[idx] * \"scale\\\" + b[idx]; // line " + std::to_string(i) + "\n\t\t}\n";
  return s;
}

std::string naiveEscape(const std::string& in) {
  std::string out;
  // Reading bytes as unsigned char keeps bytes 0x80 and up above the 0x20 test instead of turning
  // negative.
  for (unsigned char c : in) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Names and comments in UTF-8 (accents, CJK, an emoji): every multi-byte
// sequence is checked before it passes.
std::string utf8Text() {
  std::string s;
  for (int i = 0; i < 200; ++i)
    s += "r\xc3\xa9sum\xc3\xa9_\xe8\xa8\x93\xe7\xb7\xb4_step_" + std::to_string(i) + " \xf0\x9f\x9a\x80 caf\xc3\xa9|";
  return s;
}

// 0 selects the mangled name, 1 the source text and any other value the UTF-8 text; each is built
// once by its static on first call, which happens before the timed loop.
const std::string& escapeInput(int which) {
  static const std::string kernel = mangledKernelName(0);
  static const std::string source = sourceText();
  static const std::string utf8 = utf8Text();
  return which == 0 ? kernel : which == 1 ? source : utf8;
}

const std::string& parseInput(int which) {
  static const std::string batch = kernelBatchLine(2048);
  static const std::string dict = dictionaryLine(64);
  return which == 0 ? batch : dict;
}

// Indexed by the benchmark argument, so registered Arg values must stay within 0 to 2 for escape
// and 0 to 1 for parse.
const char* kEscapeLabel[] = {"mangled kernel name", "source file text", "UTF-8 names"};
const char* kParseLabel[] = {"kernel batch 2048 rows", "dictionary 64 mangled names"};

void BM_Escape_Mervo(benchmark::State& st) {
  const std::string& in = escapeInput(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(mervo::json::escape(in));
  // Bytes are counted from the input, not the longer escaped output, so all three escape
  // benchmarks report on the same basis.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kEscapeLabel[st.range(0)]);
}

void BM_Escape_Naive(benchmark::State& st) {
  const std::string& in = escapeInput(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(naiveEscape(in));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kEscapeLabel[st.range(0)]);
}

// simdjson writes a parsed string element back out: its escaping plus quotes.
void BM_Escape_Simdjson(benchmark::State& st) {
  const std::string& in = escapeInput(static_cast<int>(st.range(0)));
  simdjson::dom::parser parser;
  // The input is escaped and quoted so simdjson parses it into one string element outside the
  // loop; only writing that element back out is timed.
  const simdjson::padded_string doc("\"" + naiveEscape(in) + "\"");
  simdjson::dom::element el;
  if (parser.parse(doc).get(el) != simdjson::SUCCESS) {
    st.SkipWithError("simdjson could not parse the input");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(simdjson::to_string(el));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kEscapeLabel[st.range(0)]);
}

void BM_Parse_Mervo(benchmark::State& st) {
  const std::string& in = parseInput(static_cast<int>(st.range(0)));
  // One untimed parse must yield an object, so a broken input is reported as an error rather than
  // as a fast time.
  if (mervo::json::parseJson(in).type() != mervo::json::JsonValue::Type::Object) {
    st.SkipWithError("input did not parse");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(mervo::json::parseJson(in));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kParseLabel[st.range(0)]);
}

// The report's reader for batch lines: no tree, values in a reused table.
void BM_Parse_Flat(benchmark::State& st) {
  const std::string& in = parseInput(static_cast<int>(st.range(0)));
  mervo::json::FlatDocument doc;
  // doc is parsed once outside the loop and again each iteration, so the loop measures parsing
  // into a table that has already been filled once.
  if (!doc.parse(in)) {
    st.SkipWithError("input not taken by the flat reader");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(doc.parse(in));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kParseLabel[st.range(0)]);
}

void BM_Parse_Simdjson(benchmark::State& st) {
  const std::string& in = parseInput(static_cast<int>(st.range(0)));
  const simdjson::padded_string doc(in);
  // Reusing one parser lets later iterations keep the memory its first parse allocated; the padded
  // copy of the input is likewise made once, untimed.
  simdjson::dom::parser parser;
  for (auto _ : st) {
    simdjson::dom::element el;
    if (parser.parse(doc).get(el) != simdjson::SUCCESS) {
      st.SkipWithError("simdjson could not parse the input");
      break;
    }
    benchmark::DoNotOptimize(el);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.SetLabel(kParseLabel[st.range(0)]);
}

}  // namespace

BENCHMARK(BM_Escape_Mervo)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Escape_Naive)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Escape_Simdjson)->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_Mervo)->Arg(0)->Arg(1);
BENCHMARK(BM_Parse_Flat)->Arg(0);
BENCHMARK(BM_Parse_Simdjson)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
