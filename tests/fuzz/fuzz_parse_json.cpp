#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "json/reference_json.h"

using mervo::json::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const JsonValue v = mervo::json::parseJson(text);
  walkJson(v);
  if (!mervo::json::reference::sameJson(v, mervo::json::reference::parseJson(text))) std::abort();
  mervo::json::FlatDocument flat;
  if (flat.parse(text) && !mervo::json::reference::flatAgrees(flat.root(), v)) std::abort();
  const JsonValue copy = v;  // deep copy and destruction of arbitrary trees
  walkJson(copy);

  // An escaped string always reads back: bytes below 0x20 without a short
  // form come back as the '?' of an undecoded \u escape.
  std::string expected = text;
  for (char& c : expected)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
  const JsonValue s = mervo::json::parseJson("\"" + mervo::json::escape(text) + "\"");
  if (s.type() != JsonValue::Type::String || s.get_string() != expected) std::abort();
  return 0;
}
