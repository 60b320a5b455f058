#pragma once
// Offline session report: reads one session's channel files back and renders
// a fixed-layout text report.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace mervo::json {
class JsonValue;
}

namespace mervo::report {

// An append-only sequence of plain records in blocks of 4096: no copy when it
// grows (a vector doubling would need twice the memory at its peak) and one
// allocation per block rather than per handful of records, as a deque makes.
template <typename T>
class RecordBlocks {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static constexpr size_t kBlock = 4096;

 public:
  RecordBlocks() = default;
  RecordBlocks(const RecordBlocks&) = delete;
  RecordBlocks& operator=(const RecordBlocks&) = delete;
  ~RecordBlocks() { clear(); }

  void push_back(const T& record) {
    if (size_ % kBlock == 0) addBlock();
    ::new (static_cast<void*>(blocks_.back() + size_ % kBlock)) T(record);
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    for (T* b : blocks_) std::allocator<T>().deallocate(b, kBlock);
    blocks_.clear();
    size_ = 0;
  }

  template <typename Ref>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Ref*;
    using reference = Ref&;
    Iterator() = default;
    Ref& operator*() const { return blocks_[at_ / kBlock][at_ % kBlock]; }
    Ref* operator->() const { return &**this; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    friend class RecordBlocks;
    Iterator(T* const* blocks, size_t at) : blocks_(blocks), at_(at) {}
    T* const* blocks_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = Iterator<T>;
  using const_iterator = Iterator<const T>;
  iterator begin() { return iterator(blocks_.data(), 0); }
  iterator end() { return iterator(blocks_.data(), size_); }
  const_iterator begin() const { return const_iterator(blocks_.data(), 0); }
  const_iterator end() const { return const_iterator(blocks_.data(), size_); }

  // Calls f on every record, block by block.
  template <typename F>
  void forEach(F&& f) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const T* block = blocks_[b];
      const size_t n = b + 1 < blocks_.size() ? kBlock : size_ - b * kBlock;
      for (size_t i = 0; i < n; ++i) f(block[i]);
    }
  }
  template <typename F>
  void forEach(F&& f) {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      T* block = blocks_[b];
      const size_t n = b + 1 < blocks_.size() ? kBlock : size_ - b * kBlock;
      for (size_t i = 0; i < n; ++i) f(block[i]);
    }
  }

 private:
  [[gnu::noinline]] void addBlock() {
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.empty() ? 16 : 2 * blocks_.size());
    blocks_.push_back(std::allocator<T>().allocate(kBlock));
  }

  std::vector<T*> blocks_;
  size_t size_ = 0;
};

// 79 '=' characters: frames the header and every section title.
extern const std::string kReportRule;
// CUPTI memcpy kinds and PC-sampling stall reasons, by number.
extern const std::map<int, std::string> kMemcpyKindNames;
extern const std::map<int, std::string> kStallReasonNames;

// Aggregate of the profile samples of one GPU function.
struct FuncProfile {
  std::map<std::string, uint64_t> stall_counts;
  uint64_t total_stall_samples = 0;
  uint64_t warp_inst_count = 0;
  uint64_t thread_inst_count = 0;
  uint64_t global_sector_count = 0;
  uint64_t ideal_sector_count = 0;
  uint64_t ld_ideal_sector_count = 0;
  uint64_t st_ideal_sector_count = 0;
};

// One-sentence tuning hints for one function, in a fixed order.
std::vector<std::string> computeHints(const FuncProfile& profile);

class TextReport {
 public:
  struct Options {
    std::string log_dir;      // directory of the channel files
    std::string file_prefix;  // file name prefix, already without ".log"
    int32_t top_n = 10;       // 0 or less: list everything
  };

  struct SessionInfo {
    std::string app;
    std::string session_id;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    std::string gpu_name;
    int32_t compute_capability_major = 0;
    int32_t compute_capability_minor = 0;
    int32_t multi_processor_count = 0;
    int32_t shared_mem_per_block = 0;
    int32_t regs_per_block = 0;
    int32_t l2_cache_size = 0;
    // Records the session lost, from its "shutdown" line.
    uint64_t ring_dropped = 0;
    uint64_t cupti_dropped = 0;
    uint64_t pending_launches_dropped = 0;
    uint64_t lines_not_written = 0;  // lines the session's files could not take
  };

  // Kept compact: big sessions hold millions of these. Its detail line is
  // found when the records are joined, in the pass that takes their figures.
  struct KernelRecord {
    int64_t duration_ns = 0;
    uint32_t name = 0;  // kernel id while parsing, then an index into kernel_names_
    uint32_t corr_id = 0;
    int32_t num_regs = 0;
    int32_t dyn_shared = 0;
  };
  static_assert(sizeof(KernelRecord) == 24);

  struct KernelDetail {
    std::string grid = "?";
    std::string block = "?";
    float occupancy = -1.f;
    float reg_occupancy = -1.f;
    float smem_occupancy = -1.f;
    float warp_occupancy = -1.f;
    float block_occupancy = -1.f;
    std::string limiting_resource;
    int32_t static_shared = 0;
    int32_t local_mem_per_thread_bytes = 0;
    int32_t max_active_blocks = 0;
    std::string user_scope;
  };

  struct MemcpyRecord {
    int64_t duration_ns = 0;
    uint64_t bytes = 0;
    int32_t copy_kind = 0;
  };

  struct DeviceMetricRecord {
    int64_t ts_ns = 0;
    int32_t device_id = 0;
    int32_t gpu_util = 0, mem_util = 0, temp_c = 0, power_mw = 0;
    uint64_t used_mib = 0;
    int32_t clock_sm = 0, fan_speed_pct = 0, temp_mem_c = 0, temp_junction_c = 0, voltage_mv = 0;
    uint64_t energy_uj = 0;
    int32_t clock_mem = 0;
    uint64_t pcie_bw_bps = 0, ecc_corrected = 0, ecc_uncorrected = 0;
  };

  struct HostMetricRecord {
    int64_t ts_ns = 0;
    double cpu_pct = 0;
    uint64_t ram_used_mib = 0;
    uint64_t ram_total_mib = 0;
  };

  struct ScopeEventRecord {
    int64_t ts_ns = 0;
    uint64_t scope_instance_id = 0;
    int32_t name_id = 0;
    int32_t event_type = 0;
  };

  struct ProfileSampleRecord {
    int32_t function_id = 0;
    int32_t metric_id = 0;
    uint64_t metric_value = 0;
    int32_t stall_reason = 0;
    int32_t sample_kind = 0;
    int32_t reason_name = -1;  // index into reason_names_, -1 for none
  };

  struct AggStats {
    int32_t count = 0;
    double total_ms = 0;
    double max_ms = 0;
    void add(double d) {
      ++count;
      total_ms += d;
      if (d > max_ms) max_ms = d;
    }
  };

  explicit TextReport(const Options& options);
  ~TextReport();

  std::string generate() const;

  // Files that were read, oldest first per channel, and problems met while
  // reading (unreadable files, broken compressed data). Never thrown.
  const std::vector<std::string>& filesRead() const { return files_read_; }
  const std::vector<std::string>& problems() const { return problems_; }

  const SessionInfo& session() const { return session_; }

 private:
  using Dict = std::unordered_map<int32_t, std::string>;
  struct Parser;

  void parseLogFiles(const Options& options);
  // Forgets every line read (the session's details, records and dictionaries).
  void clearRecords();

  static void writeHeader(std::ostringstream& out);
  void writeSessionSummary(std::ostringstream& out) const;
  void writeLostRecords(std::ostringstream& out) const;
  void writeKernelSummary(std::ostringstream& out) const;
  // Kernel names by total time, largest first (shared by two sections).
  using Ranked = std::vector<std::pair<uint32_t, AggStats>>;
  Ranked rankedKernels() const;
  void writeTopKernels(std::ostringstream& out, const Ranked& ranked) const;
  void writeKernelDetails(std::ostringstream& out, const Ranked& ranked) const;
  void writeMemcpySummary(std::ostringstream& out) const;
  void writeSystemMetrics(std::ostringstream& out) const;
  void writeScopeSummary(std::ostringstream& out) const;
  void writeProfileAnalysis(std::ostringstream& out) const;

  std::string scopeName(int32_t id) const;
  const std::string& functionName(int32_t id) const;
  const std::string& metricName(int32_t id) const;

  // What the kernel sections print, gathered in the one pass over the kernel
  // records that joins their details and names.
  struct KernelFigures {
    double total_ms = 0, min_ms = 0, max_ms = 0, median_ms = 0, p90_ms = 0, p99_ms = 0;
    std::vector<AggStats> by_name;              // by name index
    struct Detailed {
      KernelRecord record;
      int32_t detail = -1;  // index into details_, -1 for none
    };
    std::vector<Detailed> first_detailed;  // by name index
    bool any_detailed = false;
    bool any_scoped = false;
    std::map<std::string, AggStats> gpu_by_scope;  // by the first part of the scope path
  };

  // What the line handlers fill, up to sass_active_ (clearRecords() resets it).
  SessionInfo session_;
  KernelFigures kernel_figures_;
  RecordBlocks<KernelRecord> kernels_;
  std::vector<KernelDetail> details_;
  std::vector<std::string> kernel_names_;
  RecordBlocks<MemcpyRecord> memcpys_;
  std::deque<DeviceMetricRecord> device_metrics_;
  std::deque<HostMetricRecord> host_metrics_;
  std::deque<ScopeEventRecord> scope_events_;
  std::deque<ProfileSampleRecord> profile_samples_;
  std::vector<std::string> reason_names_;
  Dict kernel_dict_, scope_dict_, function_dict_, metric_dict_;
  bool sass_active_ = false;
  int32_t top_n_ = 10;
  std::vector<std::string> files_read_;
  std::vector<std::string> problems_;
};

}  // namespace mervo::report
