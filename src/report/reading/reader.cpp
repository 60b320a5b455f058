// The reader: which session to report, then every line of it, through the
// line types' table. Most lines go through the flat reader; what it declines
// goes through the full parser.

#include "report/reading/reader.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "json/json.h"
#include "report/reading/kernel_join.h"
#include "report/reading/line_types.h"
#include "report/reading/session_files.h"

namespace mervo::report {

using json::JsonValue;

namespace {

bool mayStartSession(std::string_view text) {
  return text.find("job_start") != std::string_view::npos || text.find("\"init\"") != std::string_view::npos;
}

bool startsObject(std::string_view text) { return !text.empty() && text.front() == '{'; }

// The type of a line in the writer's shape: "type" as the object's first or
// second member; false for anything else. `end` is where the type ends.
bool leadingType(std::string_view line, std::string_view& type, size_t& end) {
  static constexpr std::string_view kTypeFirst = "{\"type\":\"";
  static constexpr std::string_view kTypeSecond = "{\"version\":1,\"type\":\"";
  size_t start;
  if (line.substr(0, kTypeFirst.size()) == kTypeFirst) {
    start = kTypeFirst.size();
  } else if (line.substr(0, kTypeSecond.size()) == kTypeSecond) {
    start = kTypeSecond.size();
  } else {
    return false;
  }
  end = line.find('"', start);
  if (end == std::string_view::npos) return false;
  type = line.substr(start, end - start);
  return type.find('\\') == std::string_view::npos;
}

// A line whose leading type is the only one it names: the parsed type could
// not differ, so a line of a type not wanted may be skipped unparsed.
template <typename Wanted>
bool skippable(std::string_view line, Wanted wanted) {
  std::string_view type;
  size_t end = 0;
  if (!leadingType(line, type, end) || wanted(type)) return false;
  return line.find("\"type\"", end) == std::string_view::npos;
}

constexpr std::string_view kKernelBatch = "kernel_event_batch";
constexpr std::string_view kScopeBatch = "scope_event_batch";

// Lines of a type the report never reads (disassembly, source files,
// synchronisation batches, ...) are skipped before parsing; while a channel
// is read again, every line but those of the type read.
bool ignoredLine(int channel, std::string_view line) {
  return skippable(line, [channel](std::string_view type) { return findLineType(channel, type) != nullptr; });
}
bool ignoredInReplay(std::string_view replayed, std::string_view line) {
  return skippable(line, [replayed](std::string_view type) { return type == replayed; });
}

// When no scope or system file names the session, the device files do, and
// reading them twice costs most. So they are read once with no session
// chosen, noting what the first pass would have found there (the last start
// line of the newest file with one) and which sessions the lines named.
// When no line named another session than that one, filtering by it would
// have kept every line: the result stands. Otherwise (known at the second
// session a line names) it is read again.
struct Watch {
  std::vector<std::string> started;  // by device file
  size_t file = 0;                   // the file being read
  std::string named;                 // the first session a line named
  bool mixed = false;                // a line named another one too

  // True once two sessions were named: the read is given up then.
  bool saw(std::string_view sid) {
    if (sid.empty() || mixed) return mixed;
    if (named.empty()) {
      named = sid;
    } else if (sid != named) {
      mixed = true;
    }
    return mixed;
  }
  void start(std::string_view sid) {
    if (!sid.empty()) started[file] = sid;
  }
  // The session the first pass would have chosen, "" for none.
  std::string chosen() const {
    std::string chosen;
    for (auto f = started.rbegin(); f != started.rend() && chosen.empty(); ++f) chosen = *f;
    return chosen;
  }
};

class SessionReader {
 public:
  SessionReader(const std::string& dir, const std::string& prefix, size_t max_line, ReportModel& model,
                std::vector<std::string>& files_read, std::vector<std::string>& problems)
      : model_(model), problems_(problems), max_line_(max_line), state_(model) {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      files_[ch] = findChannelFiles(dir, prefix, kChannelNames[ch], problems_);
      for (const auto& f : files_[ch]) files_read.push_back(f.path);
    }
    // Every session's start and shutdown lines reach all three channels, so
    // the smallest channel holding files tells which sessions ran when.
    span_channel_ = kSystemChannel;
    while (span_channel_ > kDeviceChannel && files_[span_channel_].empty()) --span_channel_;
  }

  void run() {
    for (int ch = kSystemChannel; ch >= kScopeChannel && state_.session.empty(); --ch) findSession(ch);
    if (state_.session.empty()) {
      readDeviceUnchosen();
    } else {
      readChannel(kDeviceChannel, nullptr);
    }
    readChannel(kScopeChannel, nullptr);
    readChannel(kSystemChannel, nullptr);
    model_.session.unreadable_inputs = problems_.size();
    model_.session.inputs_cut_short = cut_short_;
    finish();
    countConcurrentSessions();
  }

 private:
  // What needs every line read: names resolved, the order statistics (the
  // device files read again for a rank the counts cannot place), energy.
  void finish() {
    bool shared_names = state_.kernels.finish(model_);
    const uint64_t measured = state_.kernels.measured();
    RankSelection ranks(state_.kernels.durations(), measured);
    while (ranks.needsPass() || shared_names) {
      const bool rank_pass = ranks.needsPass();
      state_.ranks = rank_pass ? &ranks : nullptr;
      state_.name_sums = shared_names;
      readAgain(kDeviceChannel, kKernelBatch);
      state_.ranks = nullptr;
      state_.name_sums = false;
      if (rank_pass) ranks.endPass();
      shared_names = false;
    }
    if (measured != 0) ranks.finish(model_.kernel_figures);
    if (scopeTiming()) {
      state_.open_scopes.clear();
      readAgain(kScopeChannel, kScopeBatch);
    }
    model_.gpu_metrics.addDevices();
  }

  // The scope figures by name; true when two ids share one, whose sums must
  // then be taken again in the order of the rows.
  bool scopeTiming() {
    for (const auto& [id, stats] : state_.scope_by_id) {
      auto [it, inserted] = model_.scope_timing.try_emplace(model_.scopeName(id), stats);
      if (!inserted) {
        model_.scope_timing.clear();
        return true;
      }
    }
    return false;
  }

  // The chosen session's lines of one type on one channel, again.
  void readAgain(int ch, std::string_view type) {
    const size_t problems_before = problems_.size(), cut_before = cut_short_;
    state_.replay = type;
    readChannel(ch, nullptr);
    state_.replay = {};
    problems_.resize(problems_before);
    cut_short_ = cut_before;
  }

  const JsonValue* parse(std::string_view text) {
    if (!startsObject(text)) return nullptr;
    scratch_.assign(text);
    holder_ = json::parseJson(scratch_);
    if (holder_.type() != JsonValue::Type::Object) return nullptr;
    return &holder_;
  }

  // The session a start line names; empty for other lines. Only lines that
  // can be start lines are parsed.
  std::string_view startedSession(std::string_view text) {
    if (!startsObject(text) || !mayStartSession(text)) return {};
    const JsonValue* line = parse(text);
    if (line == nullptr || !isStartLine(typeOf(*line))) return {};
    return sessionOf(*line);
  }

  // First pass: the session is the last one started when the channels are
  // taken in the order device, scope, system. So the newest file holding a
  // start line, searched from the system channel back to the device channel,
  // decides, and usually only the small system file is read here.
  void findSession(int ch) {
    for (auto f = files_[ch].rbegin(); f != files_[ch].rend() && state_.session.empty(); ++f) {
      LineReader reader(f->path, max_line_, &ahead_);
      std::string_view text;
      while (reader.next(text)) {
        if (reader.cut()) continue;
        const std::string_view sid = startedSession(text);
        if (!sid.empty()) state_.session = sid;
      }
    }
  }

  // The device channel with no session chosen, watched; read again when the
  // watch says a filtered reading would differ.
  void readDeviceUnchosen() {
    const size_t problems_before = problems_.size(), cut_before = cut_short_;
    Watch watch;
    watch.started.resize(files_[kDeviceChannel].size());
    readChannel(kDeviceChannel, &watch);
    const std::string chosen = watch.chosen();
    // A read given up at a second session is never kept, even with no start line.
    if (!watch.mixed && (chosen.empty() || watch.named.empty() || watch.named == chosen)) {
      state_.session = chosen;
      return;
    }
    model_.clearRecords();
    problems_.resize(problems_before);
    cut_short_ = cut_before;
    state_.restart();
    if (span_channel_ == kDeviceChannel) spans_.clear();
    findSession(kDeviceChannel);
    readChannel(kDeviceChannel, nullptr);
  }

  // Second pass: every line of the chosen session (and lines without one).
  // False when the watch gave the reading up.
  bool readChannel(int ch, Watch* watch) {
    for (size_t i = 0; i < files_[ch].size(); ++i) {
      LineReader reader(files_[ch][i].path, max_line_, &ahead_);
      if (!reader.ok()) {
        problems_.push_back(reader.error());
        continue;
      }
      if (watch != nullptr) watch->file = i;
      std::string_view text;
      while (reader.next(text)) {
        if (reader.cut()) {
          skippedLine(ch, reader, text);
          continue;
        }
        if (!readLine(ch, text, watch)) return false;
      }
      // Opened, then damaged: the lines before the damage are in the figures.
      if (!reader.error().empty()) {
        problems_.push_back(reader.error());
        ++cut_short_;
      }
    }
    return true;
  }

  // A line too long to read: what it held is missing from the figures, unless
  // its start shows a type the report never reads.
  void skippedLine(int ch, const LineReader& reader, std::string_view head) {
    if (ignoredLine(ch, head)) return;
    problems_.push_back("line at byte " + std::to_string(reader.offset()) + " of " + reader.path() +
                        " is longer than " + std::to_string(max_line_) + " bytes: skipped");
  }

  // One line into the model. Batch and detail lines are read without building
  // a tree; whatever the flat reader declines, and the lines that need a tree,
  // go through the full parser. False when the watch gives the reading up.
  bool readLine(int ch, std::string_view text, Watch* watch) {
    if (!state_.replay.empty() && ignoredInReplay(state_.replay, text)) return true;
    // A detail line comes with every kernel: the writer's own shape is read
    // in one pass (it names no time, so no span either).
    if (ch == kDeviceChannel && text.substr(0, kWrittenDetailHead.size()) == kWrittenDetailHead) {
      std::string_view sid;
      uint32_t corr = 0;
      DetailView detail;
      if (readWrittenDetail(text, sid, corr, detail)) {
        if (watch != nullptr && watch->saw(sid)) return false;
        if (state_.replay.empty() && (state_.session.empty() || sid.empty() || sid == state_.session))
          state_.kernels.detail(corr, detail);
        return true;
      }
    }
    const bool spans = ch == span_channel_ && state_.replay.empty();
    if (ignoredLine(ch, text)) {
      // Not read here, but the first pass would have looked at it.
      if (watch != nullptr) watch->start(startedSession(text));
      if (spans) noteSpanOf(text);
      return true;
    }
    bool noted = false;
    if (startsObject(text) && parseFlat(ch, text)) {
      const json::FlatValue root = flat_.root();
      if (spans) noteSpan(root), noted = true;
      const LineType* type = findLineType(ch, typeOf(root));
      if (type == nullptr || type->flat != nullptr) {
        if (watch != nullptr && watch->saw(sessionOf(root))) return false;
        if (type != nullptr && !state_.otherSession(root) && wanted(*type)) {
          if (picked_ != nullptr)
            type->rows(state_, root, *picked_);
          else
            type->flat(state_, root);
        }
        return true;
      }
    }
    const JsonValue* line = parse(text);
    if (line == nullptr) {
      // Counted on the first reading only: a channel read again sees it again.
      if (!text.empty() && state_.replay.empty()) ++model_.session.corrupt_lines;
      return true;
    }
    if (spans && !noted) noteSpan(*line);
    if (state_.otherSession(*line)) return true;
    if (watch != nullptr) {
      if (watch->saw(sessionOf(*line))) return false;
      if (isStartLine(typeOf(*line)) && mayStartSession(text)) watch->start(sessionOf(*line));
    }
    if (const LineType* type = findLineType(ch, typeOf(*line)); type != nullptr && wanted(*type))
      type->tree(state_, *line);
    return true;
  }

  // The flat reading of a line; a batch line whose type reads its rows by
  // column has them picked (picked_), unless the line turns out to be of
  // another type.
  bool parseFlat(int ch, std::string_view text) {
    picked_ = nullptr;
    std::string_view lead;
    size_t end = 0;
    const LineType* type = leadingType(text, lead, end) ? findLineType(ch, lead) : nullptr;
    if (type == nullptr || type->rows == nullptr) return flat_.parse(text);
    json::RowPick& pick = pickFor(*type);
    if (!flat_.parse(text, &pick)) return false;
    if (!pick.taken) return true;
    if (findLineType(ch, typeOf(flat_.root())) != type) return flat_.parse(text);
    picked_ = &pick;
    return true;
  }
  json::RowPick& pickFor(const LineType& type) {
    auto it = picks_.find(&type);
    if (it == picks_.end()) it = picks_.emplace(&type, json::RowPick(*type.columns)).first;
    return it->second;
  }

  // Each session's time on the span channel: from its first to its last
  // time stamp there, noted as the channel's lines are read.
  template <typename V>
  void noteSpan(const V& line) {
    const std::string_view sid = sessionOf(line);
    if (sid.empty()) return;
    const int64_t ts = (line.contains("ts_ns") ? line["ts_ns"] : line["base_time_ns"]).as_int(0);
    if (ts <= 0) return;
    auto it = spans_.find(sid);
    if (it == spans_.end()) it = spans_.emplace(std::string(sid), Span{}).first;
    Span& s = it->second;
    s.first = s.first == 0 ? ts : std::min(s.first, ts);
    s.last = std::max(s.last, ts);
  }
  // The same for a line the reading leaves unparsed.
  void noteSpanOf(std::string_view text) {
    if (!startsObject(text)) return;
    if (flat_.parse(text)) {
      noteSpan(flat_.root());
    } else if (const JsonValue* line = parse(text)) {
      noteSpan(*line);
    }
  }

  // Sessions of other processes that wrote to the same files while the
  // chosen one ran (ranks of one job sharing a log path).
  void countConcurrentSessions() {
    if (state_.session.empty()) return;
    const auto chosen = spans_.find(state_.session);
    if (chosen == spans_.end()) return;
    for (const auto& [sid, span] : spans_)
      if (sid != state_.session && span.first <= chosen->second.last && chosen->second.first <= span.last)
        ++model_.session.concurrent_sessions;
  }

  // Only the type read again, while a channel is.
  bool wanted(const LineType& type) const { return state_.replay.empty() || type.type == state_.replay; }

  ReportModel& model_;
  std::vector<std::string>& problems_;
  const size_t max_line_;
  size_t cut_short_ = 0;  // of problems_: files read up to damage
  std::vector<ChannelFile> files_[kChannelCount];
  InflateAhead ahead_;  // for one file at a time
  LineState state_;
  JsonValue holder_;
  json::FlatDocument flat_;
  std::unordered_map<const LineType*, json::RowPick> picks_;
  struct Span {
    int64_t first = 0, last = 0;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  int span_channel_ = kDeviceChannel;
  std::unordered_map<std::string, Span, TextHash, std::equal_to<>> spans_;
  const json::RowPick* picked_ = nullptr;  // the last flat line's rows, when picked
  std::string scratch_;
};

}  // namespace

void readSession(const std::string& dir, const std::string& prefix, size_t max_line, ReportModel& model,
                 std::vector<std::string>& files_read, std::vector<std::string>& problems) {
  SessionReader(dir, prefix, max_line, model, files_read, problems).run();
}

}  // namespace mervo::report
