/*
 * Joins kernel records with their detail lines and gathers the figures as the lines are read. Each
 * record waits in a ring of one window. When it leaves, ByCorrelation gives it the detail line of
 * its correlation id, and release() adds it to the per-id and per-scope sums in record order.
 * Durations also go to DurationCounts, whose buckets let RankSelection read the median, p90 and
 * p99 directly, or narrow them over further passes of note() then endPass() until needsPass() is
 * false. finish() drains the ring, moves the sums into the model and maps ids to names, returning
 * true when again() must re-add rows for names two ids share.
 */
#include "report/reading/kernel_join.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

namespace mervo::report {

// Bucket 0 holds every negative value; buckets 1 to 128 hold the single value b - 1; each later
// bucket holds 2^(bits-7) values sharing their top seven bits. Example: b = 200 gives bits = 9 and
// top = 71, so lo = 284 and hi = 287, and bucket(284) = 129 + 64 + 7 = 200.
void DurationCounts::bucketRange(size_t b, int64_t& lo, int64_t& hi) {
  if (b == 0) {
    lo = std::numeric_limits<int64_t>::min();
    hi = -1;
  } else if (b < 129) {
    lo = hi = static_cast<int64_t>(b - 1);
  } else {
    const int bits = 8 + static_cast<int>((b - 129) / 64);
    const uint64_t top = 64 + (b - 129) % 64;
    lo = static_cast<int64_t>(top << (bits - 7));
    hi = static_cast<int64_t>(((top + 1) << (bits - 7)) - 1);
  }
}

// The buckets near each rank the durations so far give; at the end of
// reading, the ranks' own buckets.
void DurationCounts::settle() {
  settled_ = true;
  kept_.assign(kBuckets, -1);
  const uint64_t n = warm_.size();
  if (n != 0) {
    auto index = [&](double q) { return static_cast<size_t>(static_cast<double>(n - 1) * q); };
    // The same ranks RankSelection takes: for n = 1000 they are 500, 899 and 989.
    const size_t at[3] = {static_cast<size_t>(n / 2), index(0.9), index(0.99)};
    size_t target[3], within[3];
    locate(at, target, within);
    for (size_t t : target) {
      // Up to nine buckets around each target, clamped at both ends; ranks landing close share
      // buckets, which the kept_ check skips.
      const size_t from = t > kSpread ? t - kSpread : 0, to = std::min(kBuckets - 1, t + kSpread);
      for (size_t b = from; b <= to; ++b) {
        if (kept_[b] >= 0) continue;
        kept_[b] = static_cast<int16_t>(kept_buckets_.size());
        Kept& e = kept_buckets_.emplace_back();
        int64_t lo, hi;
        bucketRange(b, lo, hi);
        e.lo = lo;
        if (b != 0 && static_cast<uint64_t>(hi - lo) < kDenseWidth) e.counts.assign(static_cast<size_t>(hi - lo) + 1, 0);
      }
    }
  }
  // warm_ holds every value added so far, so each kept bucket starts with all of its values.
  for (int64_t x : warm_) {
    const int16_t k = kept_[bucket(x)];
    if (k >= 0) keep(static_cast<size_t>(k), x);
  }
  std::vector<int64_t>().swap(warm_);
}

bool DurationCounts::exact(size_t b, uint64_t within, int64_t& value) {
  if (!settled_) settle();
  if (kept_[b] < 0) return false;
  Kept& e = kept_buckets_[static_cast<size_t>(kept_[b])];
  // A bucket whose count would wrap, or whose values passed kValueLimit, is incomplete and cannot
  // answer; neither can a rank beyond its count.
  if (!e.complete || within >= counts_[b]) return false;
  if (!e.counts.empty()) {
    uint64_t below = 0;
    size_t v = 0;
    while (below + e.counts[v] <= within) below += e.counts[v++];
    value = e.lo + static_cast<int64_t>(v);
    return true;
  }
  if (within >= e.values.size()) return false;
  std::nth_element(e.values.begin(), e.values.begin() + static_cast<std::ptrdiff_t>(within), e.values.end());
  value = e.values[within];
  return true;
}

RankSelection::RankSelection(DurationCounts& counts, uint64_t n) : lo_(counts.lo()), hi_(counts.hi()) {
  if (n == 0) {
    for (Rank& r : ranks_) r.known = true;
    return;
  }
  auto index = [&](double q) { return static_cast<size_t>(static_cast<double>(n - 1) * q); };
  const size_t at[3] = {static_cast<size_t>(n / 2), index(0.9), index(0.99)};
  size_t target[3], within[3];
  counts.locate(at, target, within);
  for (int i = 0; i < 3; ++i) {
    Rank& r = ranks_[i];
    DurationCounts::bucketRange(target[i], r.lo, r.hi);
    // Clipping to the smallest and largest value seen can shrink a bucket to one value, and keeps
    // bucket 0 from starting at the int64 minimum.
    r.lo = std::max(r.lo, lo_);
    r.hi = std::min(r.hi, hi_);
    r.count = counts.count(target[i]);
    r.within = within[i];
    if (r.lo == r.hi) {
      r.known = true;
      r.value = r.lo;
    } else if (counts.exact(target[i], r.within, r.value)) {
      r.known = true;
    } else {
      startPass(r);
    }
  }
}

void RankSelection::startPass(Rank& r) {
  const uint64_t width = static_cast<uint64_t>(r.hi) - static_cast<uint64_t>(r.lo) + 1;
  if (r.count <= kKeepLimit) {
    r.step = 0;
    r.kept.reserve(r.count);
  } else {
    // Ceiling of width / kSubRanges, so the sub-ranges cover the range: width 1,000,000 gives step
    // 16, and 65536 × 16 = 1,048,576.
    r.step = (width - 1) / kSubRanges + 1;
    r.sub.assign(kSubRanges, 0);
  }
}

bool RankSelection::needsPass() const {
  for (const Rank& r : ranks_)
    if (!r.known) return true;
  return false;
}

void RankSelection::note(int64_t duration) {
  for (Rank& r : ranks_) {
    // Values outside a rank's range cannot move it; only those inside are kept or counted, so a
    // pass holds at most kKeepLimit values or kSubRanges counters per rank.
    if (r.known || duration < r.lo || duration > r.hi) continue;
    if (r.step == 0)
      r.kept.push_back(duration);
    else
      ++r.sub[(static_cast<uint64_t>(duration) - static_cast<uint64_t>(r.lo)) / r.step];
  }
}

void RankSelection::endPass() {
  for (Rank& r : ranks_) {
    if (r.known) continue;
    if (r.step == 0) {
      // A reading that found fewer values than were counted (the files
      // changed meanwhile) gives the nearest it has.
      if (r.kept.empty()) {
        r.known = true;
        r.value = r.lo;
        continue;
      }
      const size_t at = std::min<size_t>(r.within, r.kept.size() - 1);
      std::nth_element(r.kept.begin(), r.kept.begin() + static_cast<std::ptrdiff_t>(at), r.kept.end());
      r.value = r.kept[at];
      r.known = true;
      std::vector<int64_t>().swap(r.kept);
      continue;
    }
    uint64_t below = 0;
    size_t i = 0;
    while (i + 1 < r.sub.size() && below + r.sub[i] <= r.within) below += r.sub[i++];
    const int64_t lo = static_cast<int64_t>(static_cast<uint64_t>(r.lo) + i * r.step);
    const uint64_t room = static_cast<uint64_t>(r.hi) - static_cast<uint64_t>(lo);
    r.hi = static_cast<int64_t>(static_cast<uint64_t>(lo) + std::min<uint64_t>(r.step - 1, room));
    r.lo = lo;
    r.count = r.sub[i];
    r.within -= std::min(below, r.within);
    std::vector<uint64_t>().swap(r.sub);
    // The rank is settled at one value or an empty range; otherwise the next pass narrows again.
    if (r.lo == r.hi || r.count == 0) {
      r.known = true;
      r.value = r.lo;
    } else {
      startPass(r);
    }
  }
}

void RankSelection::finish(KernelFigures& f) const {
  auto ms = [](int64_t v) { return static_cast<double>(v) / 1e6; };
  f.min_ms = ms(lo_);
  f.max_ms = ms(hi_);
  f.median_ms = ms(ranks_[0].value);
  f.p90_ms = ms(ranks_[1].value);
  f.p99_ms = ms(ranks_[2].value);
}

size_t KernelJoin::ByCorrelation::probe(uint32_t corr) const {
  // Linear probing from the hashed home, wrapping by mask because kSlots is a power of two; it
  // stops at the id's entry or the first unused slot.
  size_t at = home(corr);
  while (overflow_[at].used() && overflow_[at].corr != corr) at = (at + 1) & (kSlots - 1);
  return at;
}

KernelJoin::ByCorrelation::Slot* KernelJoin::ByCorrelation::find(uint32_t corr) {
  if (index_.empty()) return nullptr;
  Slot& d = index_[direct(corr)];
  if (d.used() && d.corr == corr) return &d;
  // Nothing has gone to the probed table yet, so it is not probed (and may not be allocated).
  if (overflow_used_ == 0) return nullptr;
  Slot& o = overflow_[probe(corr)];
  return o.used() ? &o : nullptr;
}

KernelJoin::ByCorrelation::Slot& KernelJoin::ByCorrelation::slotOf(uint32_t corr) {
  if (index_.empty()) {
    // First use allocates the direct table and reserves the whole ring, so ring_ never reallocates
    // as it fills.
    index_.resize(kSlots);
    ring_.reserve(kDetailWindow);
  }
  if (Slot* s = find(corr)) return *s;
  Slot* s = &index_[direct(corr)];
  // Another id holds the direct place, so this one goes to the probed table, at the first free
  // slot from its home.
  if (s->used()) {
    if (overflow_.empty()) overflow_.resize(kSlots);
    s = &overflow_[probe(corr)];  // a free one: find() found none
    ++overflow_used_;
  }
  *s = Slot();
  s->corr = corr;
  return *s;
}

void KernelJoin::ByCorrelation::leaveIfUnused(Slot& s) {
  if (s.used()) return;
  // In the direct table an unused entry is free as it is.
  if (overflow_.empty() || &s < overflow_.data() || &s >= overflow_.data() + overflow_.size()) return;
  erase(static_cast<size_t>(&s - overflow_.data()));
  --overflow_used_;
}

// Backward-shift deletion keeps every entry reachable from its home slot.
void KernelJoin::ByCorrelation::erase(size_t slot) {
  size_t hole = slot;
  for (size_t at = (hole + 1) & (kSlots - 1); overflow_[at].used(); at = (at + 1) & (kSlots - 1)) {
    const size_t h = home(overflow_[at].corr);
    // Moves back unless its home lies cyclically in (hole, at].
    const bool stays = hole <= at ? (h > hole && h <= at) : (h > hole || h <= at);
    if (stays) continue;
    overflow_[hole] = overflow_[at];
    hole = at;
  }
  overflow_[hole] = Slot();
}

void KernelJoin::ByCorrelation::dropFirst(Slot& s) {
  // Needs s.lines > 0. Marking the line taken keeps put() from dropping it again when the ring
  // wraps; first follows the chain, reaching kEmpty after the last.
  Line& l = ring_[s.first];
  l.kept = false;
  s.first = l.next;
  if (--s.lines == 0) s.last = kEmpty;
}

void KernelJoin::ByCorrelation::waitFor(uint32_t corr) { ++slotOf(corr).rows; }

void KernelJoin::ByCorrelation::put(uint32_t corr, const DetailView& d) {
  if (ring_.size() == kDetailWindow) {
    // The oldest line leaves; lines leave in order, so it is its id's first.
    Line& oldest = ring_[next_];
    // A line already taken has left its id's chain; only a kept one is unlinked, which may free
    // its entry.
    if (oldest.kept) {
      Slot* s = find(oldest.corr);
      dropFirst(*s);
      leaveIfUnused(*s);
    }
  } else {
    if (index_.empty()) slotOf(corr);  // sizes the tables
    ring_.emplace_back();
  }
  Line& l = ring_[next_];
  l.corr = corr;
  l.next = kEmpty;
  l.kept = true;
  keep(l, d);
  // Fetched after the eviction, which may have erased or moved overflow entries.
  Slot& s = slotOf(corr);
  const auto at = static_cast<uint32_t>(next_);
  if (s.lines++ == 0)
    s.first = at;
  else
    ring_[s.last].next = at;
  s.last = at;
  next_ = (next_ + 1) % kDetailWindow;
}

void KernelJoin::ByCorrelation::keep(Line& l, const DetailView& d) {
  const std::string_view texts[4] = {d.grid, d.block, d.limiting_resource, d.top_scope};
  size_t room = 0;
  for (std::string_view t : texts) room += t.size();
  // Example: grid and block of 7 characters each, with no resource or scope, take 14 of the 78
  // bytes; a long scope name spills.
  l.spilled = room > Line::kTextRoom;
  if (l.spilled) {
    if (spilled_.empty()) spilled_.resize(kDetailWindow);
    // Indexed by ring position, so a spilled detail lasts until that position takes another
    // spilled line.
    spilled_[static_cast<size_t>(&l - ring_.data())] = d.detail();
    return;
  }
  char* at = l.text;
  for (int i = 0; i < 4; ++i) {
    l.sizes[i] = static_cast<uint8_t>(texts[i].size());
    std::memcpy(at, texts[i].data(), texts[i].size());
    at += texts[i].size();
  }
  l.scoped = d.scoped;
  l.occupancy[0] = d.occupancy;
  l.occupancy[1] = d.reg_occupancy;
  l.occupancy[2] = d.smem_occupancy;
  l.occupancy[3] = d.warp_occupancy;
  l.occupancy[4] = d.block_occupancy;
  l.static_shared = d.static_shared;
  l.local_mem_per_thread_bytes = d.local_mem_per_thread_bytes;
  l.max_active_blocks = d.max_active_blocks;
}

void KernelJoin::ByCorrelation::give(const Line& l, size_t at, DetailView& d) const {
  if (l.spilled) {
    d = DetailView::of(spilled_[at]);
    return;
  }
  std::string_view* const texts[4] = {&d.grid, &d.block, &d.limiting_resource, &d.top_scope};
  const char* from = l.text;
  for (int i = 0; i < 4; ++i) {
    *texts[i] = std::string_view(from, l.sizes[i]);
    from += l.sizes[i];
  }
  d.scoped = l.scoped;
  d.occupancy = l.occupancy[0];
  d.reg_occupancy = l.occupancy[1];
  d.smem_occupancy = l.occupancy[2];
  d.warp_occupancy = l.occupancy[3];
  d.block_occupancy = l.occupancy[4];
  d.static_shared = l.static_shared;
  d.local_mem_per_thread_bytes = l.local_mem_per_thread_bytes;
  d.max_active_blocks = l.max_active_blocks;
}

bool KernelJoin::ByCorrelation::take(uint32_t corr, DetailView& d) {
  Slot* const s = find(corr);
  if (s == nullptr) return false;
  bool found = false;
  // Lines beyond the waiting records repeat a kernel's: the later ones count.
  while (s->lines > s->rows) dropFirst(*s);
  // With rows 3 and one line, the line goes to each of the three records and is dropped with the
  // last; with rows 1 and three lines, two are dropped and the third is given.
  if (s->lines != 0) {
    found = true;
    give(ring_[s->first], s->first, d);
    // The last line stays for the records still waiting beyond it.
    if (s->lines > 1 || s->rows == 1) dropFirst(*s);
  }
  if (s->rows != 0) --s->rows;
  leaveIfUnused(*s);
  return found;
}

void KernelJoin::detail(uint32_t corr, const DetailView& d) { by_corr_.put(corr, d); }

// The oldest waiting record meets its detail line (if one came) and takes its
// share of the figures that need one; records leave in record order, so every
// sum is taken in that order.
void KernelJoin::release() {
  // Called when the waiting ring is full and from finish(), so records leave in recording order;
  // seq numbers that order.
  const KernelRecord k = waiting_.pop();
  const uint64_t seq = released_++;
  DetailView joined;
  // Taken even for an estimate, so that the id's later records meet their own lines.
  const bool found = by_corr_.take(k.corr_id, joined);
  if (k.duration_ns == 0) return;  // an estimate: in no figure
  const double ms = static_cast<double>(k.duration_ns) / 1e6;
  if (!found) {
    gpu_scope_unknown_.add(ms);
    return;
  }
  const DetailView* d = &joined;
  IdFigures& id = figuresOf(k.name);
  // An occupancy below zero is DetailView's default, a line without one, and never becomes the
  // id's first.
  if (!id.has_first && d->occupancy >= 0.f) {
    id.has_first = true;
    id.first_seq = seq;
    id.first = k;
    // Copied now, because the joined views point into the ring, which the next put may overwrite.
    id.first_detail = d->detail();
    any_detailed_ = true;
  }
  if (d->scoped) {
    any_scoped_ = true;
    // Most kernels run in the scope the one before ran in.
    const std::string_view top = d->top_scope;
    if (last_scope_ == nullptr || last_scope_name_ != top) {
      last_scope_name_.assign(top);
      // std::map entries keep their address across insertions, so the cached pointer stays valid
      // until finish() moves the map out.
      last_scope_ = &gpu_by_scope_[last_scope_name_];
    }
    last_scope_->add(ms);
  } else {
    gpu_scope_unknown_.add(ms);
  }
}

bool KernelJoin::finish(ReportModel& model) {
  while (waiting_.size() > 0) release();
  KernelFigures& f = model.kernel_figures;
  f.total_ms = total_ms_;
  f.any_detailed = any_detailed_;
  f.any_scoped = any_scoped_;
  f.gpu_by_scope = std::move(gpu_by_scope_);
  f.gpu_scope_unknown = gpu_scope_unknown_;
  model.kernel_count = count_;
  model.estimated_kernels = estimated_;
  // Ids to names in the order the ids were first seen; two ids of one name
  // share its figures.
  std::unordered_map<std::string, uint32_t> index_of_name;
  std::vector<uint64_t> first_seq;
  std::vector<uint32_t> name_of(ids_.size()), ids_of_name;
  for (size_t i = 0; i < ids_.size(); ++i) {
    const auto id = static_cast<int32_t>(id_values_[i]);
    auto entry = model.kernel_dict.find(id);
    std::string name = entry != model.kernel_dict.end() ? entry->second : "kernel_" + std::to_string(id);
    // A new name's index is the model's name count before it is added, so kernel_names, by_name
    // and first_detailed grow side by side.
    auto [it, inserted] = index_of_name.try_emplace(name, static_cast<uint32_t>(model.kernel_names.size()));
    if (inserted) {
      model.kernel_names.push_back(std::move(name));
      f.by_name.emplace_back();
      f.first_detailed.emplace_back();
      first_seq.push_back(0);
      ids_of_name.push_back(0);
    }
    const uint32_t at = it->second;
    name_of[i] = at;
    ++ids_of_name[at];
    IdFigures& figures = ids_[i];
    f.by_name[at].merge(figures.stats);
    KernelFigures::Detailed& first = f.first_detailed[at];
    // Among ids sharing a name, the first detailed record in record order wins.
    if (figures.has_first && (!first.present || figures.first_seq < first_seq[at])) {
      first = {figures.first, true, std::move(figures.first_detail)};
      first.record.name = at;
      first_seq[at] = figures.first_seq;
    }
  }
  // A shared name's sums, taken per id, would not add up in record order.
  bool any_shared = false;
  shared_.assign(ids_.size(), kNone);
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_of_name[name_of[i]] < 2) continue;
    any_shared = true;
    shared_[i] = name_of[i];
    // The merged sums are dropped; again() re-adds each row of these ids, in record order, under
    // the index in shared_.
    f.by_name[name_of[i]] = AggStats();
  }
  return any_shared;
}

}  // namespace mervo::report
