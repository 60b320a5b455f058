#pragma once
// The line types the reader takes into the model: one function for each,
// found through a table by channel and type. Each reads a line as a parsed
// tree (JsonValue) or, for the flat lines, as a FlatValue, which answers the
// same accessors the same way.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/json.h"
#include "report/kernel_join.h"
#include "report/report_model.h"

namespace mervo::report {

// A session's three channels, in the order they are read.
enum Channel : int { kDeviceChannel = 0, kScopeChannel = 1, kSystemChannel = 2 };
inline constexpr int kChannelCount = 3;
inline constexpr const char* kChannelNames[kChannelCount] = {"device", "scope", "system"};

// What reading one session keeps besides the model: the chosen session and
// the tables the kernel join needs.
struct LineState {
  explicit LineState(ReportModel& m) : model(m) {}

  ReportModel& model;
  std::string session;  // chosen session id, "" = no filter
  CorrIndex detail_by_corr;
  DurationCounts durations;
  std::unordered_map<std::string, int32_t> reason_ids;

  // Forgets the tables, for a second reading (the model is cleared apart).
  void restart() {
    detail_by_corr = CorrIndex();
    durations = DurationCounts();
    reason_ids.clear();
  }

  // A line naming a session other than the chosen one.
  template <typename V>
  bool otherSession(const V& line) const {
    if (session.empty()) return false;
    const auto& sid = line["session_id"];
    if (sid.type() != json::JsonValue::Type::String) return false;
    const std::string_view s = sid.get_string();
    return !s.empty() && s != session;
  }
};

struct LineType {
  std::string_view type;
  unsigned channels;  // bit (1 << channel) for each channel it is read from
  void (*tree)(LineState&, const json::JsonValue&);
  // Null for lines that walk nested objects or iterate members: those are
  // read as a tree even when the flat reader takes them.
  void (*flat)(LineState&, const json::FlatValue&);
};

// The line type read as `type` on `channel`, or null when the channel's
// lines of that type are not read.
const LineType* findLineType(int channel, std::string_view type);

template <typename V>
std::string_view typeOf(const V& line) {
  return line["type"].get_string();
}

// The session a line names, empty for none.
template <typename V>
std::string_view sessionOf(const V& line) {
  const auto& sid = line["session_id"];
  return sid.type() == json::JsonValue::Type::String ? std::string_view(sid.get_string()) : std::string_view();
}

inline bool isStartLine(std::string_view type) { return type == "job_start" || type == "init"; }

}  // namespace mervo::report
