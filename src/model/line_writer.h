#pragma once

// Appends the pieces of one JSON line to a string: fixed fragments, escaped
// strings, integers and doubles. Output matches a classic-locale ostream
// (%.6g by default, %.Nf for fixed decimals) without the stream's cost.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json.h"

namespace mervo::model::detail {

class LineWriter {
public:
    explicit LineWriter(size_t reserve = 256) { out_.reserve(reserve); }

    LineWriter& lit(std::string_view text) {
        out_.append(text);
        return *this;
    }
    LineWriter& ch(char c) {
        out_.push_back(c);
        return *this;
    }
    // The text between quotes the caller wrote.
    LineWriter& esc(const std::string& text) {
        out_.append(json::escape(text));
        return *this;
    }

    // Signed fields stay signed; unsigned ones (and 8-bit values, flags) are
    // widened to 64 bits so they always print as plain decimal numbers.
    template <typename T>
    LineWriter& num(T value) {
        static_assert(std::is_integral_v<T>);
        char buf[24];
        std::to_chars_result r;
        if constexpr (std::is_same_v<T, bool>) {
            r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(value));
        } else if constexpr (std::is_signed_v<T>) {
            r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
        } else {
            r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(value));
        }
        out_.append(buf, r.ptr);
        return *this;
    }

    // %.6g. NaN and infinities become 0 so the line stays valid JSON.
    LineWriter& general(double value) {
        if (!std::isfinite(value)) value = 0.0;
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
        out_.append(buf, r.ptr);
        return *this;
    }

    // %.<decimals>f; non-finite values become 0 as above.
    LineWriter& fixed(double value, int decimals) {
        if (!std::isfinite(value)) value = 0.0;
        char buf[352];  // enough for DBL_MAX in fixed form plus decimals
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
        out_.append(buf, r.ptr);
        return *this;
    }

    std::string& str() { return out_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// One batch row built on the stack and appended in one go: rows are the bulk
// of every batch line, and per-piece appends to the string cost more than the
// number conversions themselves. Holds up to 20 values of 64 bits.
class RowBuf {
public:
    // ",<value>"
    template <typename T>
    RowBuf& next(T value) {
        *end_++ = ',';
        return put(value);
    }
    template <typename T>
    RowBuf& put(T value) {
        static_assert(std::is_integral_v<T>);
        if constexpr (std::is_same_v<T, bool>) {
            end_ = std::to_chars(end_, buf_ + sizeof buf_, static_cast<unsigned>(value)).ptr;
        } else if constexpr (std::is_signed_v<T>) {
            end_ = std::to_chars(end_, buf_ + sizeof buf_, static_cast<int64_t>(value)).ptr;
        } else {
            end_ = std::to_chars(end_, buf_ + sizeof buf_, static_cast<uint64_t>(value)).ptr;
        }
        return *this;
    }
    RowBuf& ch(char c) {
        *end_++ = c;
        return *this;
    }
    std::string_view view() const { return {buf_, static_cast<size_t>(end_ - buf_)}; }
    void reset() { end_ = buf_; }

private:
    char buf_[512];
    char* end_ = buf_;
};

}  // namespace mervo::model::detail
