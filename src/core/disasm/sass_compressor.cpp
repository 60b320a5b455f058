/*
 * Collapses runs of consecutive instructions that differ only in their numeric literals into one
 * entry with a count. normalizeForCompare turns each text into a shape: each literal (hex,
 * decimal, fraction, exponent, with a leading sign where one applies) becomes '#' through
 * skipLiteral, and a digit right after a letter is copied as it is. compress walks the list once
 * and compares each shape with the shape of the instruction that opened the current run.
 */
#include "core/disasm/sass_compressor.h"

namespace mervo {

namespace {

// ASCII classes only: instruction texts are ASCII and the locale must not matter.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isDigit(c) || isLetter(c); }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Index just past the numeric literal that starts with the digit at `i`.
size_t skipLiteral(const std::string& s, size_t i) {
    const size_t n = s.size();
    // "0x" with no hex digits after it is still taken whole, so "0x" alone becomes "#".
    if (s[i] == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        while (i < n && isHexDigit(s[i])) ++i;
        return i;
    }
    while (i < n && isDigit(s[i])) ++i;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && isDigit(s[i])) ++i;
    }
    // "1.5e-3" is one literal; "1e" ends after the 'e'.
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < n && isDigit(s[i])) ++i;
    }
    return i;
}

}  // namespace

std::string SassCompressor::normalizeForCompare(const std::string& sass) {
    std::string out;
    out.reserve(sass.size());
    const size_t n = sass.size();
    size_t i = 0;
    while (i < n) {
        const char c = sass[i];
        if (isDigit(c)) {
            // Only the first digit after a letter is kept: in "R12" the '2' follows a digit and
            // becomes '#'.
            if (!out.empty() && isLetter(out.back())) {
                out += c;
                ++i;
            } else {
                i = skipLiteral(sass, i);
                out += '#';
            }
            continue;
        }
        // A sign after a letter, digit or '_' stays as an operator: "R1-2" gives "R1-#", while ",
        // -4" gives ", #".
        if ((c == '+' || c == '-') && i + 1 < n && isDigit(sass[i + 1]) &&
            (out.empty() || !(isAlnum(out.back()) || out.back() == '_'))) {
            i = skipLiteral(sass, i + 1);  // the sign goes with the literal
            out += '#';
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::vector<SassCompressor::CompressedEntry> SassCompressor::compress(
    const std::vector<std::pair<uint32_t, std::string>>& instructions) {
    std::vector<CompressedEntry> entries;
    if (instructions.empty()) return entries;
    // Each text is normalised once: the shape that ends a run starts the next.
    std::string shape = normalizeForCompare(instructions[0].second);
    std::string next;
    size_t i = 0;
    while (i < instructions.size()) {
        size_t end = i + 1;
        for (; end < instructions.size(); ++end) {
            next = normalizeForCompare(instructions[end].second);
            if (next != shape) break;
        }
        // The entry keeps the pc and text of the run's first instruction.
        entries.push_back({instructions[i].first, instructions[i].second, static_cast<uint32_t>(end - i)});
        // next now holds the shape that broke the run, which is the shape of the next run's first
        // instruction.
        shape.swap(next);
        i = end;
    }
    return entries;
}

}  // namespace mervo
