#pragma once
// UTF-8 checks shared by the line escaping and the fixed-size text fields.
// Header only: the JSON sources use it and are built on their own for fuzzing.

#include <cstddef>

namespace mervo::utf8 {

// Length (2 to 4) of the well-formed multi-byte sequence at p, or 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, or a sequence cut short by `left`).
inline size_t sequenceLength(const unsigned char* p, size_t left) {
    if (left == 0) return 0;
    const unsigned char c = p[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;       // overlong
        if (c == 0xED) hi = 0x9F;       // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;       // overlong
        if (c == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
        return 0;
    }
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return n;
}

// The longest prefix of s[0, len) that does not end inside a multi-byte
// sequence: where a text is cut to a size, the cut moves back to the start of
// the character it would split. Malformed bytes are left to the escaping.
inline size_t boundaryBefore(const char* s, size_t len) {
    if (len == 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t start = len - 1;
    for (int back = 0; back < 3 && start > 0 && (p[start] & 0xC0) == 0x80; ++back) --start;
    const unsigned char lead = p[start];
    size_t need = 0;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
    return (need != 0 && start + need > len) ? start : len;
}

}  // namespace mervo::utf8
