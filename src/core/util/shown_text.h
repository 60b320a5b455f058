#pragma once
// Outside text (a path, a URL, a kernel or scope name, a peer's answer) as a
// line of standard error may show it: a control character in it would end the
// line and start a forged one, or move a terminal's cursor. Header only: the
// debug logger's templates use it.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/util/utf8.h"

namespace mervo::detail {

// Appends `text` to `out` with every control character written as an escape:
// \n, \r, \t, else \xNN for the bytes below 0x20 and 0x7f, \u0080 to \u009f
// for the C1 controls, and \xNN for each byte of malformed UTF-8. Everything
// else, backslashes included, is copied unchanged.
inline void AppendShown(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\t') {
            out.push_back('\\');
            out.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t len = utf8::sequenceLength(p + i, n - i);
            if (len == 2 && c == 0xC2 && p[i + 1] <= 0x9F) {  // U+0080..U+009F
                out += "\\u00";
                out.push_back(kHex[p[i + 1] >> 4]);
                out.push_back(kHex[p[i + 1] & 0xF]);
                i += 2;
                continue;
            }
            if (len != 0) {
                out.append(text.data() + i, len);
                i += len;
                continue;
            }
        }
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        ++i;
    }
}

inline std::string ShownText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendShown(out, text);
    return out;
}

}  // namespace mervo::detail
