#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/util/utf8.h"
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
  if (!mervo::json::reference::pickAgrees(text)) std::abort();
  const JsonValue copy = v;  // deep copy and destruction of arbitrary trees
  walkJson(copy);

  // An escaped string always reads back. Well-formed UTF-8 comes back byte for
  // byte; control bytes without a short form and bytes of no well-formed
  // sequence are written as \u00xx, which reads back as an undecoded '?'.
  std::string expected;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < size;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t len = mervo::utf8::sequenceLength(p + i, size - i);
      if (len == 0) {
        expected.push_back('?');
        ++i;
      } else {
        expected.append(text, i, len);
        i += len;
      }
      continue;
    }
    expected.push_back(c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : static_cast<char>(c));
    ++i;
  }
  const JsonValue s = mervo::json::parseJson("\"" + mervo::json::escape(text) + "\"");
  if (s.type() != JsonValue::Type::String || s.get_string() != expected) std::abort();
  return 0;
}
