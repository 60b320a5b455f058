#include "report/kernel_join.h"

#include <string>
#include <unordered_map>

namespace mervo::report {

namespace {

// Kernel ids to indices into kernel_names, one name per distinct text. Small
// ids (the writer counts from 1) find their index in a table.
class KernelNames {
 public:
  explicit KernelNames(ReportModel& model) : model_(model) {}

  uint32_t indexOf(uint32_t id) {
    if (id < kSmallIds) {
      if (small_ids_.empty()) small_ids_.assign(kSmallIds, kUnknown);
      uint32_t& known = small_ids_[id];
      if (known == kUnknown) known = add(static_cast<int32_t>(id));
      return known;
    }
    const auto signed_id = static_cast<int32_t>(id);
    auto known = name_of_id_.find(signed_id);
    if (known == name_of_id_.end()) known = name_of_id_.emplace(signed_id, add(signed_id)).first;
    return known->second;
  }

 private:
  static constexpr uint32_t kUnknown = 0xFFFFFFFFu, kSmallIds = 1u << 16;

  uint32_t add(int32_t id) {
    auto entry = model_.kernel_dict.find(id);
    std::string name = entry != model_.kernel_dict.end() ? entry->second : "kernel_" + std::to_string(id);
    auto [it, inserted] = index_of_name_.try_emplace(name, static_cast<uint32_t>(model_.kernel_names.size()));
    if (inserted) model_.kernel_names.push_back(name);
    return it->second;
  }

  ReportModel& model_;
  std::vector<uint32_t> small_ids_;
  std::unordered_map<int32_t, uint32_t> name_of_id_;
  std::unordered_map<std::string, uint32_t> index_of_name_;
};

// The median and the 90th and 99th percentiles: the durations that share a
// bucket with one of those ranks are kept as the records pass, and ordered
// at the end.
class RankedDurations {
 public:
  RankedDurations(const DurationCounts& counts, size_t n)
      : counts_(counts), all_equal_(n == 0 || counts.lo() == counts.hi()) {
    if (all_equal_) return;
    auto index = [&](double q) { return static_cast<size_t>(static_cast<double>(n - 1) * q); };
    const size_t ranks[3] = {n / 2, index(0.9), index(0.99)};
    counts.locate(ranks, target_, within_);
    for (int r = 0; r < 3; ++r)
      if (r == 0 || (target_[r] != target_[0] && target_[r] != target_[r - 1]))
        members_[r].reserve(static_cast<size_t>(counts.count(target_[r])));
  }

  void note(int64_t duration) {
    if (all_equal_) return;
    const size_t b = DurationCounts::bucket(duration);
    for (int r = 0; r < 3; ++r) {
      if (b == target_[r]) {
        members_[r].push_back(duration);
        break;
      }
    }
  }

  // Durations in ms are a rising function of the integer durations, so the
  // order statistics are taken on the integers and converted after.
  void finish(KernelFigures& f) {
    int64_t at_rank[3];
    for (int r = 0; r < 3; ++r) {
      if (all_equal_) {
        at_rank[r] = counts_.lo();
        continue;
      }
      int q = 0;
      while (target_[q] != target_[r]) ++q;  // the first rank with this bucket holds its values
      std::vector<int64_t>& m = members_[q];
      std::nth_element(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(within_[r]), m.end());
      at_rank[r] = m[within_[r]];
    }
    auto ms = [](int64_t v) { return static_cast<double>(v) / 1e6; };
    f.min_ms = ms(counts_.lo());
    f.max_ms = ms(counts_.hi());
    f.median_ms = ms(at_rank[0]);
    f.p90_ms = ms(at_rank[1]);
    f.p99_ms = ms(at_rank[2]);
  }

 private:
  const DurationCounts& counts_;
  const bool all_equal_;
  size_t target_[3] = {0, 0, 0}, within_[3] = {0, 0, 0};
  std::vector<int64_t> members_[3];  // by the first rank of each bucket
};

// One record's share of the figures; every sum is taken in record order.
void addRecord(KernelFigures& f, const KernelRecord& k, int32_t detail, const std::vector<KernelDetail>& details) {
  const double ms = static_cast<double>(k.duration_ns) / 1e6;
  f.total_ms += ms;
  if (k.name >= f.by_name.size()) {
    f.by_name.resize(k.name + 1);
    f.first_detailed.resize(k.name + 1);
  }
  f.by_name[k.name].add(ms);
  if (detail < 0) {
    f.gpu_scope_unknown.add(ms);
    return;
  }
  const KernelDetail& d = details[detail];
  if (f.first_detailed[k.name].detail < 0 && d.occupancy >= 0.f) {
    f.first_detailed[k.name] = {k, detail};
    f.any_detailed = true;
  }
  if (!d.user_scope.empty()) {
    f.any_scoped = true;
    f.gpu_by_scope[d.user_scope.substr(0, d.user_scope.find('|'))].add(ms);
  } else {
    f.gpu_scope_unknown.add(ms);
  }
}

}  // namespace

void joinKernels(ReportModel& model, const CorrIndex& details, const DurationCounts& durations) {
  KernelFigures& f = model.kernel_figures;
  const size_t n = model.kernels.size() - model.estimated_kernels;
  KernelNames names(model);
  RankedDurations ranked(durations, n);
  model.kernels.forEach([&](KernelRecord& k) {
    const auto detail = static_cast<int32_t>(details.find(k.corr_id));
    k.name = names.indexOf(k.name);
    if (k.duration_ns == 0) return;  // an estimate: named, in no figure
    ranked.note(k.duration_ns);
    addRecord(f, k, detail, model.details);
  });
  f.by_name.resize(model.kernel_names.size());
  f.first_detailed.resize(model.kernel_names.size());
  if (n != 0) ranked.finish(f);
}

}  // namespace mervo::report
