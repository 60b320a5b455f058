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

bool isPlain(std::string_view text) {
  return plainRunEnd(reinterpret_cast<const unsigned char*>(text.data()), 0, text.size()) == text.size();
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

}  // namespace mervo::json
