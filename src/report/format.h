#pragma once
// Layout shared by the report sections: section frames, column padding and
// number formatting. None of them touches the caller's stream settings.

#include <cstdint>
#include <sstream>
#include <string>

namespace mervo::report {

// 79 '=' characters: frames the header and every section title.
extern const std::string kReportRule;

// A section's title between two rules, after a blank line.
void frame(std::ostringstream& out, const std::string& title);

// Whether a ranked table of `size` rows is listed whole: `top_n` of 0 or less
// lists everything.
bool keepAll(int32_t top_n, size_t size);

std::string formatDuration(double ms);
std::string formatBytes(uint64_t bytes);
std::string formatPower(double mw);
std::string formatCount(uint64_t count);
std::string truncateText(const std::string& text, size_t width);
std::string shortKernelName(const std::string& name);
void writeOccupancyLine(std::ostringstream& out, const char* label, float value);

// Stall names as shown: the CUPTI prefix and "_not_issued" suffix dropped,
// words capitalised, idle stalls marked.
std::string stallDisplayForm(const std::string& raw);

// Bar of up to 20 '#' for a share in percent.
std::string shareBar(double share);

// Fixed-point text with the given decimals, always with a decimal point.
std::string fixed(double value, int decimals);
std::string padLeft(const std::string& text, size_t width);   // right-aligned
std::string padRight(const std::string& text, size_t width);  // left-aligned

// Double to integer without undefined behaviour: NaN gives 0, out-of-range
// values saturate.
int64_t clampToInt64(double value);
int32_t clampToInt32(double value);

}  // namespace mervo::report
