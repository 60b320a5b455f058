#pragma once
// The kernel records as they are read: summed by kernel id, joined with their
// detail lines within a window, their durations counted for the median and
// percentiles; names are resolved and the figures finished once every line
// is in. Nothing here keeps a row past the window.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "report/report_model.h"

namespace mervo::report {

// How far a detail line and its kernel record may be apart: a record waits
// for its detail until this many newer records have come, and a detail line
// is kept for records that come after it until this many newer detail lines
// have. The writer puts a record's detail line after the lines of its batch,
// in the same flush, well within either.
inline constexpr size_t kDetailWindow = 1u << 15;

// Kernel durations counted as they are read, by a rising function of the
// value (about 64 steps to each power of two) to find the bucket of each rank.
// The first kWarm durations are kept; from them the buckets near each rank are
// chosen, and from then on the values falling there are kept exactly (counted
// value by value where a bucket is narrow). A rank that ends in such a bucket
// is known without reading anything again.
class DurationCounts {
 public:
  static constexpr size_t kBuckets = 129 + 56 * 64;

  static size_t bucket(int64_t x) {
    if (x < 0) return 0;
    const uint64_t v = static_cast<uint64_t>(x);
    if (v < 128) return 1 + static_cast<size_t>(v);
    const int bits = 64 - __builtin_clzll(v);  // 8 to 63
    const uint64_t top = v >> (bits - 7);      // 64 to 127
    return 129 + static_cast<size_t>(bits - 8) * 64 + static_cast<size_t>(top - 64);
  }
  // The smallest and largest value of a bucket.
  static void bucketRange(size_t b, int64_t& lo, int64_t& hi);

  void add(int64_t x) {
    const size_t b = bucket(x);
    ++counts_[b];
    ++n_;
    lo_ = std::min(lo_, x);
    hi_ = std::max(hi_, x);
    if (!settled_) {
      warm_.push_back(x);
      if (warm_.size() == kWarm) settle();
    } else if (kept_[b] >= 0) {
      keep(static_cast<size_t>(kept_[b]), x);
    }
  }
  int64_t lo() const { return lo_; }
  int64_t hi() const { return hi_; }
  uint64_t count(size_t bucket) const { return counts_[bucket]; }

  // Each rank's bucket, and its rank among the values there.
  void locate(const size_t (&ranks)[3], size_t (&target)[3], size_t (&within)[3]) const {
    for (int r = 0; r < 3; ++r) {
      uint64_t below = 0;
      size_t b = 0;
      while (below + counts_[b] <= ranks[r]) below += counts_[b++];
      target[r] = b;
      within[r] = ranks[r] - static_cast<size_t>(below);
    }
  }
  // The value at rank `within` of bucket `b`, when every value of it was kept.
  bool exact(size_t b, uint64_t within, int64_t& value);

 private:
  static constexpr size_t kWarm = size_t{1} << 16;
  static constexpr size_t kSpread = 4;                    // buckets kept on either side of a rank's
  static constexpr uint64_t kDenseWidth = 1u << 13;     // widest bucket counted value by value
  static constexpr size_t kValueLimit = size_t{1} << 18;  // values kept in all wider buckets
  struct Kept {
    int64_t lo = 0;
    std::vector<uint32_t> counts;  // by value - lo, for a narrow bucket
    std::vector<int64_t> values;   // for a wide one
    bool complete = true;
  };
  void settle();
  void keep(size_t k, int64_t x) {
    Kept& e = kept_buckets_[k];
    if (!e.counts.empty()) {
      // A count about to wrap leaves the bucket to be read again.
      if (++e.counts[static_cast<size_t>(x - e.lo)] == 0xFFFFFFFFu) e.complete = false;
    } else if (e.complete) {
      if (values_kept_ == kValueLimit) {
        e.complete = false;
        values_kept_ -= e.values.size();
        std::vector<int64_t>().swap(e.values);
        return;
      }
      e.values.push_back(x);
      ++values_kept_;
    }
  }

  std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets, 0);
  uint64_t n_ = 0;
  int64_t lo_ = std::numeric_limits<int64_t>::max(), hi_ = std::numeric_limits<int64_t>::min();
  bool settled_ = false;
  std::vector<int64_t> warm_;
  std::vector<int16_t> kept_;  // by bucket: index into kept_buckets_, -1 for none
  std::vector<Kept> kept_buckets_;
  size_t values_kept_ = 0;
};

// The median and the 90th and 99th percentiles, exact. Ranks in a kept
// bucket are read off it; any other is found over further readings of
// the durations (the device files read again): each pass either keeps the
// values of the rank's range, when few enough, or counts them in narrower
// ranges, so memory stays bounded whatever the values.
class RankSelection {
 public:
  RankSelection(DurationCounts& counts, uint64_t n);

  bool needsPass() const;
  void note(int64_t duration);  // every measured duration, in any order, once per pass
  void endPass();
  // Order statistics in ms (a rising function of the integers, so taken on them).
  void finish(KernelFigures& f) const;

 private:
  static constexpr uint64_t kKeepLimit = uint64_t{1} << 18;
  static constexpr uint64_t kSubRanges = uint64_t{1} << 16;
  struct Rank {
    int64_t lo = 0, hi = 0;  // the range holding it
    uint64_t count = 0;      // values in the range
    uint64_t within = 0;     // its rank among them
    bool known = false;
    int64_t value = 0;
    uint64_t step = 0;  // 0: keeping values; else the width of a sub-range
    std::vector<int64_t> kept;
    std::vector<uint64_t> sub;
  };
  void startPass(Rank& r);

  int64_t lo_ = 0, hi_ = 0;
  Rank ranks_[3];
};

// A detail line as the join takes it: its texts viewed where they lie (the
// line read, or a KernelDetail), so that they are copied once, into the ring.
struct DetailView {
  std::string_view grid = "?", block = "?", limiting_resource, top_scope;
  float occupancy = -1.f, reg_occupancy = -1.f, smem_occupancy = -1.f, warp_occupancy = -1.f,
        block_occupancy = -1.f;
  int32_t static_shared = 0, local_mem_per_thread_bytes = 0, max_active_blocks = 0;
  bool scoped = false;

  static DetailView of(const KernelDetail& d) {
    return {d.grid, d.block, d.limiting_resource, d.top_scope, d.occupancy, d.reg_occupancy, d.smem_occupancy,
            d.warp_occupancy, d.block_occupancy, d.static_shared, d.local_mem_per_thread_bytes, d.max_active_blocks,
            d.scoped};
  }
  KernelDetail detail() const {
    KernelDetail d;
    d.grid = grid;
    d.block = block;
    d.occupancy = occupancy;
    d.reg_occupancy = reg_occupancy;
    d.smem_occupancy = smem_occupancy;
    d.warp_occupancy = warp_occupancy;
    d.block_occupancy = block_occupancy;
    d.limiting_resource = limiting_resource;
    d.static_shared = static_shared;
    d.local_mem_per_thread_bytes = local_mem_per_thread_bytes;
    d.max_active_blocks = max_active_blocks;
    d.scoped = scoped;
    d.top_scope = top_scope;
    return d;
  }
};

// The kernel rows and detail lines of one session, as they are read.
class KernelJoin {
 public:
  // A kernel row; `k.name` holds its kernel id.
  void record(const KernelRecord& k) {
    ++count_;
    IdFigures& id = figuresOf(k.name);
    if (k.duration_ns == 0) {  // an estimate: named, in no figure (but it takes its detail line)
      ++estimated_;
    } else {
      const double ms = static_cast<double>(k.duration_ns) / 1e6;
      total_ms_ += ms;
      id.stats.add(ms);
      durations_.add(k.duration_ns);
    }
    if (waiting_.size() == kDetailWindow) release();
    waiting_.push(k);
    by_corr_.waitFor(k.corr_id);
  }
  // A detail line. The records of one correlation id meet its lines in
  // order; lines beyond its records are repeats, the later replacing the
  // earlier; records beyond its lines share the last one.
  void detail(uint32_t corr, const DetailView& d);
  void detail(uint32_t corr, const KernelDetail& d) { detail(corr, DetailView::of(d)); }

  // Every waiting record released, the names resolved and the figures
  // (all but the order statistics) put into `model`. True when two ids share
  // a name: its sums are then taken again, in record order, from the rows
  // passed to again().
  bool finish(ReportModel& model);
  void again(uint32_t id, int64_t duration, KernelFigures& f) const {
    uint32_t at = kNone;
    if (id < kSmallIds) {
      if (!small_ids_.empty()) at = small_ids_[id];
    } else if (auto it = large_ids_.find(id); it != large_ids_.end()) {
      at = it->second;
    }
    if (at == kNone || shared_.empty() || shared_[at] == kNone) return;
    f.by_name[shared_[at]].add(static_cast<double>(duration) / 1e6);
  }
  DurationCounts& durations() { return durations_; }
  uint64_t measured() const { return count_ - estimated_; }

 private:
  struct IdFigures {
    AggStats stats;
    // Its first record (in record order) whose detail has an occupancy.
    uint64_t first_seq = 0;
    bool has_first = false;
    KernelRecord first;
    KernelDetail first_detail;
  };
  IdFigures& figuresOf(uint32_t id) {
    if (id < kSmallIds) {
      if (small_ids_.empty()) small_ids_.assign(kSmallIds, kNone);
      uint32_t& at = small_ids_[id];
      if (at == kNone) at = addId(id);
      return ids_[at];
    }
    auto it = large_ids_.find(id);
    if (it == large_ids_.end()) it = large_ids_.emplace(id, addId(id)).first;
    return ids_[it->second];
  }
  uint32_t addId(uint32_t id) {
    ids_.emplace_back();
    id_values_.push_back(id);
    return static_cast<uint32_t>(ids_.size() - 1);
  }
  void release();

  // A ring of records in record order.
  class Waiting {
   public:
    size_t size() const { return size_; }
    void push(const KernelRecord& k) {
      if (ring_.empty()) ring_.resize(kDetailWindow);
      ring_[(head_ + size_++) % kDetailWindow] = k;
    }
    KernelRecord pop() {
      const KernelRecord k = ring_[head_];
      head_ = (head_ + 1) % kDetailWindow;
      --size_;
      return k;
    }

   private:
    std::vector<KernelRecord> ring_;
    size_t head_ = 0, size_ = 0;
  };

  // The waiting records and the detail lines not yet joined (of the last
  // kDetailWindow), by correlation id. Kernels of one graph launch share an
  // id: its records meet its detail lines in order.
  class ByCorrelation {
   public:
    // A record of `corr` starts waiting.
    void waitFor(uint32_t corr);
    void put(uint32_t corr, const DetailView& d);
    // The oldest waiting record of `corr` leaves, with the detail line it
    // meets in `d` (its texts valid until the next put); false for none.
    bool take(uint32_t corr, DetailView& d);

   private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    // Waiting records and kept lines, a window of each: the probed table
    // stays at most half full.
    static constexpr size_t kSlots = 4 * kDetailWindow;
    static constexpr int kSlotBits = __builtin_ctzll(kSlots);
    struct Slot {
      uint32_t corr = 0;
      uint16_t rows = 0;           // its records waiting (at most a window's)
      uint16_t lines = 0;          // its detail lines kept (likewise)
      uint32_t first = kEmpty;     // the oldest of them, in ring_
      uint32_t last = kEmpty;      // the newest
      bool used() const { return rows != 0 || lines != 0; }
    };
    // A detail line as the ring keeps it: its figures and its texts side by
    // side in one small record, so that the window's lines take a few
    // megabytes less of the caches. Texts longer than the room it has (long
    // scope names) keep the whole detail in spilled_ instead.
    struct Line {
      static constexpr size_t kTextRoom = 78;  // what makes a Line two cache lines
      uint32_t corr = 0;
      uint32_t next = kEmpty;  // the next line of its id
      bool kept = false;       // not yet taken
      bool spilled = false;
      bool scoped = false;
      uint8_t sizes[4] = {};   // of grid, block, limiting_resource, top_scope in text
      float occupancy[5] = {};  // occupancy, reg, smem, warp, block
      int32_t static_shared = 0, local_mem_per_thread_bytes = 0, max_active_blocks = 0;
      char text[kTextRoom];
    };
    static_assert(sizeof(Line) == 128);
    void keep(Line& l, const DetailView& d);
    void give(const Line& l, size_t at, DetailView& d) const;
    // A correlation id's place: its low bits, so that ids taken in turn (as
    // a process takes them) sit side by side and each call touches memory
    // next to the last one's. Ids that share their low bits (far apart, or
    // chosen so) go to a probed table beside it.
    size_t direct(uint32_t corr) const { return corr & (kSlots - 1); }
    // Every bit of the id counts here, so that the ids that clash above
    // spread over this one.
    size_t home(uint32_t corr) const {
      return static_cast<size_t>((corr * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
    }
    size_t probe(uint32_t corr) const;
    // The entry of `corr`, null for none.
    Slot* find(uint32_t corr);
    Slot& slotOf(uint32_t corr);
    void dropFirst(Slot& s);
    // An entry left with nothing waiting or kept leaves its table.
    void leaveIfUnused(Slot& s);
    void erase(size_t slot);

    std::vector<Slot> index_;     // by direct()
    std::vector<Slot> overflow_;  // by home(), linearly probed; allocated at the first clash
    size_t overflow_used_ = 0;
    std::vector<Line> ring_;
    std::vector<KernelDetail> spilled_;  // by ring position; sized at the first long text
    size_t next_ = 0;  // the ring position written next (the oldest when full)
  };

  static constexpr uint32_t kNone = 0xFFFFFFFFu, kSmallIds = 1u << 16;
  std::vector<uint32_t> small_ids_;
  std::unordered_map<uint32_t, uint32_t> large_ids_;
  std::vector<IdFigures> ids_;
  std::vector<uint32_t> id_values_;  // kernel id of each entry of ids_
  std::vector<uint32_t> shared_;     // by entry of ids_: its name's index when another id shares it
  uint64_t count_ = 0, estimated_ = 0, released_ = 0;
  double total_ms_ = 0;
  bool any_detailed_ = false, any_scoped_ = false;
  std::map<std::string, AggStats> gpu_by_scope_;
  std::string last_scope_name_;          // the top scope of the last record with one
  AggStats* last_scope_ = nullptr;       // its entry in gpu_by_scope_
  AggStats gpu_scope_unknown_;  // kernels whose launch left no scope
  DurationCounts durations_;
  Waiting waiting_;
  ByCorrelation by_corr_;
};

}  // namespace mervo::report
