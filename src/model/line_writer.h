#pragma once

// Writes the pieces of one JSON line in place, into a line buffer: fixed
// fragments, escaped strings, integers and doubles. Output matches a
// classic-locale ostream (%.6g by default, %.Nf for fixed decimals). Each piece
// asks the buffer for its largest size and is written through a pointer, so a
// line costs no allocation once the buffer has grown to it.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json.h"
#include "json/line_buffer.h"

namespace mervo::model::detail {

// %.6g of a finite value at p (room for 32 bytes); returns the end.
char* writeGeneral(char* p, double value);
// %.<decimals>f of a finite value at p (room for kFixedRoom bytes); returns the end.
inline constexpr size_t kFixedRoom = 352;  // DBL_MAX in fixed form plus decimals
char* writeFixed(char* p, double value, int decimals);

// Digits in groups of four, each split into two pairs read from a table by
// exact multiply-and-shift divisions: a line's integers are most of its
// numbers, and the library's conversion finds the length in a loop of its own
// first, then takes two digits a step, each by a division.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void writePair(char* p, uint32_t v) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// Exactly four digits of x (below 10,000), leading zeros included.
inline void writeFour(char* p, uint32_t x) {
    const uint32_t high = (x * 5243) >> 19;  // x / 100 for every x below 43,699
    writePair(p, high);
    writePair(p + 2, x - high * 100);
}

// The digits of x (below 10,000) with no leading zero; returns the end.
inline char* writeUpToFour(char* p, uint32_t x) {
    if (x < 10) {
        *p = static_cast<char>('0' + x);
        return p + 1;
    }
    if (x < 100) {
        writePair(p, x);
        return p + 2;
    }
    const uint32_t high = (x * 5243) >> 19;
    if (high < 10) {
        *p++ = static_cast<char>('0' + high);
    } else {
        writePair(p, high);
        p += 2;
    }
    writePair(p, x - high * 100);
    return p + 2;
}

// Exactly eight digits of x (below 100,000,000).
inline void writeEight(char* p, uint32_t x) {
    const uint32_t high = x / 10000;
    writeFour(p, high);
    writeFour(p + 4, x - high * 10000);
}

// The digits of x (below 100,000,000) with no leading zero; returns the end.
inline char* writeBelowHundredMillion(char* p, uint32_t x) {
    if (x < 10000) return writeUpToFour(p, x);
    const uint32_t high = x / 10000;
    p = writeUpToFour(p, high);
    writeFour(p, x - high * 10000);
    return p + 4;
}

// The digits of v at p; returns the end. Room: 20 bytes.
inline char* writeDecimal(char* p, uint64_t v) {
    if (v < 100000000) return writeBelowHundredMillion(p, static_cast<uint32_t>(v));
    // Eight digits at the end, after at most twelve.
    const uint64_t high = v / 100000000;
    if (high < 100000000) {
        p = writeBelowHundredMillion(p, static_cast<uint32_t>(high));
    } else {
        const uint64_t top = high / 100000000;  // below 1,845
        p = writeUpToFour(p, static_cast<uint32_t>(top));
        writeEight(p, static_cast<uint32_t>(high - top * 100000000));
        p += 8;
    }
    writeEight(p, static_cast<uint32_t>(v - high * 100000000));
    return p + 8;
}

// Signed fields stay signed; unsigned ones (and 8-bit values, flags) are
// widened to 64 bits so they always print as plain decimal numbers. Room for 21 bytes.
template <typename T>
inline char* writeInt(char* p, T value) {
    static_assert(std::is_integral_v<T>);
    if constexpr (std::is_same_v<T, bool>) {
        *p = value ? '1' : '0';
        return p + 1;
    } else if constexpr (std::is_signed_v<T>) {
        const int64_t v = static_cast<int64_t>(value);
        if (v < 0) {
            *p++ = '-';
            // Negated as unsigned: the most negative value has no positive twin.
            return writeDecimal(p, uint64_t{0} - static_cast<uint64_t>(v));
        }
        return writeDecimal(p, static_cast<uint64_t>(v));
    } else {
        return writeDecimal(p, static_cast<uint64_t>(value));
    }
}

class LineWriter {
public:
    // Into a buffer of its own.
    explicit LineWriter(size_t reserve = 256) : out_(&own_) { own_.room(reserve); }
    // Appends to `out`, which outlives the writer.
    explicit LineWriter(json::LineBuffer& out) : out_(&out) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    LineWriter& lit(std::string_view text) {
        out_->append(text);
        return *this;
    }
    LineWriter& ch(char c) {
        out_->push(c);
        return *this;
    }
    // The text between quotes the caller wrote.
    LineWriter& esc(std::string_view text) {
        char* p = out_->room(json::kEscapeGrowth * text.size());
        out_->setEnd(json::escapeTo(p, text.data(), text.size()));
        return *this;
    }

    template <typename T>
    LineWriter& num(T value) {
        out_->setEnd(writeInt(out_->room(21), value));
        return *this;
    }

    // %.6g. NaN and infinities become 0 so the line stays valid JSON.
    LineWriter& general(double value) {
        if (!std::isfinite(value)) value = 0.0;
        out_->setEnd(writeGeneral(out_->room(32), value));
        return *this;
    }

    // %.<decimals>f; non-finite values become 0 as above.
    LineWriter& fixed(double value, int decimals) {
        if (!std::isfinite(value)) value = 0.0;
        out_->setEnd(writeFixed(out_->room(kFixedRoom + static_cast<size_t>(decimals)), value, decimals));
        return *this;
    }

    json::LineBuffer& buffer() { return *out_; }
    // The text written so far (of the whole buffer).
    std::string str() const { return std::string(out_->view()); }
    std::string take() { return str(); }

private:
    json::LineBuffer own_;
    json::LineBuffer* out_;
};

// Writes a run of pieces straight into room the caller asked the buffer for
// (their largest size summed): a batch row, or a whole line of known fields.
// Field names are literals whose size is known here, so each is a few moves.
class Cursor {
public:
    // Room for the largest batch row: 20 values of 64 bits, their commas and brackets.
    static constexpr size_t kRowRoom = 512;
    explicit Cursor(char* at) : p_(at) {}
    template <size_t N>
    Cursor& lit(const char (&text)[N]) {
        std::memcpy(p_, text, N - 1);
        p_ += N - 1;
        return *this;
    }
    // ",<value>"
    template <typename T>
    Cursor& next(T value) {
        *p_++ = ',';
        return put(value);
    }
    // Room: 21 bytes.
    template <typename T>
    Cursor& put(T value) {
        p_ = writeInt(p_, value);
        return *this;
    }
    // Room: 32 bytes.
    Cursor& general(double value) {
        p_ = writeGeneral(p_, std::isfinite(value) ? value : 0.0);
        return *this;
    }
    // Room: kEscapeGrowth bytes per byte of text.
    Cursor& esc(std::string_view text) {
        p_ = json::escapeTo(p_, text.data(), text.size());
        return *this;
    }
    // Text that needs no escaping. Room: its size.
    Cursor& raw(std::string_view text) {
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
        return *this;
    }
    Cursor& ch(char c) {
        *p_++ = c;
        return *this;
    }
    // The first n bytes of `text`, copied as all W of them (one fixed-size
    // move). Room: W bytes.
    template <size_t W>
    Cursor& rawPadded(const char (&text)[W], size_t n) {
        std::memcpy(p_, text, W);
        p_ += n;
        return *this;
    }
    char* end() const { return p_; }

private:
    char* p_;
};

}  // namespace mervo::model::detail
