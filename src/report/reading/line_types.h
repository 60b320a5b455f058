#pragma once
// The line types the reader takes into the model: one function for each,
// found through a table by channel and type. Each reads a line as a parsed
// tree (JsonValue) or, for the flat lines, as a FlatValue, which answers the
// same accessors the same way.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.h"
#include "report/reading/kernel_join.h"
#include "report/report_model.h"

namespace mervo::report {

// A session's three channels, in the order they are read.
enum Channel : int { kDeviceChannel = 0, kScopeChannel = 1, kSystemChannel = 2 };
inline constexpr int kChannelCount = 3;
inline constexpr const char* kChannelNames[kChannelCount] = {"device", "scope", "system"};

// Profile samples that differ only in their value, found by their fields.
struct ProfileKey {
  int32_t function_id, metric_id, stall_reason, sample_kind, reason_name;
  bool operator==(const ProfileKey&) const = default;
};
struct ProfileKeyHash {
  size_t operator()(const ProfileKey& k) const {
    uint64_t h = static_cast<uint32_t>(k.function_id);
    for (int32_t v : {k.metric_id, k.stall_reason, k.sample_kind, k.reason_name})
      h = (h ^ static_cast<uint32_t>(v)) * 0x100000001b3ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// Scope instances begun and not yet ended. Bounded: when full, a begin row is
// not kept, and its end then counts nowhere, like an end without its begin.
inline constexpr size_t kOpenScopeLimit = size_t{1} << 18;

// What reading one session keeps besides the model: the chosen session and
// the tables its figures are gathered in while the lines pass.
struct LineState {
  explicit LineState(ReportModel& m) : model(m) {}

  ReportModel& model;
  std::string session;  // chosen session id, "" = no filter
  KernelJoin kernels;
  // Set while a channel is read again for the lines of this type alone:
  // kernel batches for the durations (`ranks`, when set) and the sums of kernel
  // names that two ids share, scope batches for the sums of such scope names.
  std::string_view replay;
  RankSelection* ranks = nullptr;
  // Set on the one reading that sums the kernel names two ids share: a
  // further reading for the ranks alone must not add them again.
  bool name_sums = false;
  std::unordered_map<int32_t, AggStats> scope_by_id;
  std::unordered_map<std::string, int32_t> reason_ids;
  std::unordered_map<ProfileKey, size_t, ProfileKeyHash> profile_index;  // into model.profile_samples
  std::unordered_map<uint64_t, std::pair<int64_t, int32_t>> open_scopes;  // instance -> (begin, name id)

  // Forgets the tables, for a second reading (the model is cleared apart).
  void restart() {
    kernels = KernelJoin();
    reason_ids.clear();
    profile_index.clear();
    open_scopes.clear();
    scope_by_id.clear();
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
  // For batch lines whose rows the flat reader can pick the cells of: the
  // columns read (null for none), and the line with its rows so picked.
  const std::vector<std::string_view>* columns = nullptr;
  void (*rows)(LineState&, const json::FlatValue&, const json::RowPick&) = nullptr;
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

// How the writer begins a "kernel_detail" line.
inline constexpr std::string_view kWrittenDetailHead =
    "{\"version\":1,\"type\":\"kernel_detail\",\"session_id\":\"";

// A "kernel_detail" line in the writer's own shape (its members in its order,
// no escapes), read in one pass: its session, correlation id and the detail
// kernelDetail would take from it, its texts viewed in the line. The line
// begins with kWrittenDetailHead. False for any other line, which is then
// read as any line is; `d` may then hold part of it.
bool readWrittenDetail(std::string_view line, std::string_view& session, uint32_t& corr, DetailView& d);

}  // namespace mervo::report
