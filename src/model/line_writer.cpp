// The two double forms of the lines. The common values (an occupancy, a
// percentage) are scaled by an exact power of ten and rounded in one step;
// a value whose rounding that could get wrong (near a tie, or out of range)
// takes the library's exact conversion, so every output is the C one.

#include "model/line_writer.h"

namespace mervo::model::detail {
namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr uint64_t kPow10Int[] = {1,      10,      100,      1000,      10000,
                                  100000, 1000000, 10000000, 100000000, 1000000000};
// Lower bounds of the decimal exponents -4 to 5.
constexpr double kExponentFloor[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5};

// The scaled value (positive, below 2^53) rounded to the nearest integer,
// unless it lies so near a tie that the scaling's error (under 1e-6 of a unit
// below 1e9) could decide it.
bool roundSafely(double scaled, uint64_t& out) {
    const uint64_t whole = static_cast<uint64_t>(scaled);
    const double fraction = scaled - static_cast<double>(whole);
    if (fraction > 0.499999 && fraction < 0.500001) return false;
    out = whole + (fraction > 0.5 ? 1 : 0);
    return true;
}

// `count` digits of `value`, leading zeros included.
char* writeDigits(char* p, uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + count;
}

}  // namespace

char* writeGeneral(char* p, double value) {
    const double a = std::fabs(value);
    if (a == 0.0) {
        if (std::signbit(value)) *p++ = '-';
        *p++ = '0';
        return p;
    }
    if (value < 0) *p++ = '-';
    // A whole number below a million is its digits.
    if (a < 999999.5) {
        const uint32_t whole = static_cast<uint32_t>(a);
        if (static_cast<double>(whole) == a) return std::to_chars(p, p + 8, whole).ptr;
    }
    if (a >= kExponentFloor[0] && a < 999999.0) {
        int x = -4;
        while (x < 5 && a >= kExponentFloor[x + 5]) ++x;
        const double scaled = a * kPow10[5 - x];  // six digits before the point
        uint64_t digits = 0;
        if (scaled >= 100000.0 && scaled < 999999.5 && roundSafely(scaled, digits)) {
            char six[6];
            writeDigits(six, digits, 6);
            int last = 5;  // trailing zeros of the fraction go
            if (x < 0) {
                *p++ = '0';
                *p++ = '.';
                for (int i = 0; i < -x - 1; ++i) *p++ = '0';
                while (six[last] == '0') --last;
                std::memcpy(p, six, static_cast<size_t>(last + 1));
                return p + last + 1;
            }
            std::memcpy(p, six, static_cast<size_t>(x + 1));
            p += x + 1;
            while (last > x && six[last] == '0') --last;
            if (last > x) {
                *p++ = '.';
                std::memcpy(p, six + x + 1, static_cast<size_t>(last - x));
                p += last - x;
            }
            return p;
        }
    }
    return std::to_chars(p, p + 32, a, std::chars_format::general, 6).ptr;
}

char* writeFixed(char* p, double value, int decimals) {
    const double a = std::fabs(value);
    if (decimals >= 0 && decimals <= 9) {
        const double scaled = a * kPow10[decimals];
        uint64_t units = 0;
        if (scaled < 1e9 && roundSafely(scaled, units)) {
            if (std::signbit(value)) *p++ = '-';
            p = std::to_chars(p, p + 21, units / kPow10Int[decimals]).ptr;
            if (decimals > 0) {
                *p++ = '.';
                p = writeDigits(p, units % kPow10Int[decimals], decimals);
            }
            return p;
        }
    }
    return std::to_chars(p, p + kFixedRoom + static_cast<size_t>(decimals), value, std::chars_format::fixed,
                         decimals)
        .ptr;
}

}  // namespace mervo::model::detail
