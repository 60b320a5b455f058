// The collector thread: the single consumer of g_monitorBuffer. Routes each record
// to its batch or writes it at once, and flushes every 250 ms.

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "backends/nvidia/monitor_backend.h"
#include "core/disasm/cubin_disassembly.h"
#include "core/util/debug_logger.h"
#include "core/logger/files/channel_queue.h"
#include "core/logger/logger.h"
#include "core/monitor.h"
#include "core/monitor_state.h"
#include "core/ring/name_table.h"
#include "core/ring/ring_buffer.h"
#include "core/runtime.h"
#include "core/stacks/stack_registry.h"
#include "core/util/time_utils.h"
#include "json/json.h"
#include "model/activity_models.h"
#include "model/batch_models.h"

namespace mervo {

// The collector's state is never destroyed by a static destructor: a
// collector blocked in a write past the exit bound may still use it.
DictionaryManager& g_dictionaryManager = *new DictionaryManager();

BatchBuffer<KernelBatchRow>& g_kernelBatch = *new BatchBuffer<KernelBatchRow>();
BatchBuffer<MemcpyBatchRow>& g_memcpyBatch = *new BatchBuffer<MemcpyBatchRow>();
BatchBuffer<SynchronizationEventBatchRow>& g_syncBatch = *new BatchBuffer<SynchronizationEventBatchRow>();
BatchBuffer<MemoryAllocEventBatchRow>& g_memAllocBatch = *new BatchBuffer<MemoryAllocEventBatchRow>();
std::mutex& g_batchMutex = *new std::mutex();
BatchBuffer<ScopeBatchRow>& g_scopeBatch = *new BatchBuffer<ScopeBatchRow>();
BatchBuffer<ProfileSampleBatchRow>& g_profileSampleBatch = *new BatchBuffer<ProfileSampleBatchRow>();

uint64_t g_kernelBatchSeq = 0;
uint64_t g_memcpyBatchSeq = 0;
uint64_t g_scopeBatchSeq = 0;
uint64_t g_profileSampleBatchSeq = 0;
uint64_t g_syncBatchSeq = 0;
uint64_t g_memAllocBatchSeq = 0;

std::atomic<uint32_t> g_lastBegunScopeNameId{0};
std::atomic<uint64_t> g_nextRangeId{1};
std::atomic<bool> g_collectorRunning{false};
std::atomic<bool> g_sharedBatchFull{false};
std::string& g_platformName = *new std::string("unknown");  // read by init, also during exit

namespace {

constexpr auto kFlushInterval = std::chrono::milliseconds(250);
// How long the final drain waits for a producer still copying into a claimed slot.
constexpr auto kFinalDrainGrace = std::chrono::milliseconds(200);

// Rate-limits the collector's own error lines: the first few, then every 100th.
bool ShouldReport(std::atomic<uint64_t>& counter) {
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return n <= 5 || n % 100 == 0;
}
std::atomic<uint64_t> g_routeErrors{0};
// Records RouteRecord could not make lines of, never reset (a cycle takes its share).
std::atomic<uint64_t> g_recordsLostInCollector{0};
std::atomic<uint64_t> g_flushErrors{0};

template <typename F>
void Guarded(const char* what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        if (ShouldReport(g_flushErrors)) MERVO_LOG_ERROR("collector: ", what, " failed: ", e.what());
    } catch (...) {
        if (ShouldReport(g_flushErrors)) MERVO_LOG_ERROR("collector: ", what, " failed");
    }
}

void SleepOneMs() {
    timespec req{0, 1000000};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

std::string StackText(uint64_t stack_id) { return StackRegistry::instance().textFor(stack_id); }

template <size_t N>
std::string_view FixedView(const char (&src)[N]) {
    return std::string_view(src, strnlen(src, N));
}

// A record's user scope with the name that completes it.
std::string_view ScopeInto(const ActivityRecord& rec, json::LineBuffer& scope) {
    // One part alone is its own view: no copy.
    if (rec.scope_prefix_id == 0 && rec.user_scope[0] == '\0') return KernelNames().text(rec.scope_name_id);
    if (rec.scope_name_id == 0)
        return rec.scope_prefix_id != 0 ? ScopePrefixes().text(rec.scope_prefix_id) : FixedView(rec.user_scope);
    scope.clear();
    scope.append(rec.scope_prefix_id != 0 ? ScopePrefixes().text(rec.scope_prefix_id) : FixedView(rec.user_scope));
    if (rec.scope_name_id != 0) scope.append(KernelNames().text(rec.scope_name_id));
    return scope.view();
}
std::string ScopeOf(const ActivityRecord& rec) {
    json::LineBuffer scope;
    return std::string(ScopeInto(rec, scope));
}

// Dictionary ids of kernels by name id: the dictionary's look-up hashes the
// whole name under its lock. One entry per name id (ids are dense and bounded
// by the name table), so a program launching more kernels in turn than a small
// memo holds still looks each name up once per dictionary. Name ids hold for
// the process; an entry holds for the dictionary of its generation.
struct KernelIdMemo {
    uint32_t generation = 0;
    uint32_t kernel_id = 0;
};
// Zero pages until names come: the table costs memory only for the names a
// program has. Null when that memory was refused: every look-up goes to the
// dictionary.
KernelIdMemo* const g_kernelIdMemo =
    static_cast<KernelIdMemo*>(std::calloc(NameTable::kMaxNames, sizeof(KernelIdMemo)));
uint32_t g_kernelIdGeneration = 1;
void ForgetKernelIds() {
    if (++g_kernelIdGeneration != 0) return;
    // Wrapped: entries of the old generations could read as current.
    if (g_kernelIdMemo != nullptr) std::fill(g_kernelIdMemo, g_kernelIdMemo + NameTable::kMaxNames, KernelIdMemo{});
    g_kernelIdGeneration = 1;
}

uint32_t KernelIdOf(const ActivityRecord& rec) {
    if (rec.name_id == 0) return g_dictionaryManager.internKernel(FixedView(rec.name));
    if (g_kernelIdMemo == nullptr || rec.name_id > NameTable::kMaxNames)
        return g_dictionaryManager.internKernel(KernelNames().text(rec.name_id));
    KernelIdMemo& memo = g_kernelIdMemo[rec.name_id - 1];
    if (memo.generation != g_kernelIdGeneration) {
        memo.kernel_id = g_dictionaryManager.internKernel(KernelNames().text(rec.name_id));
        memo.generation = g_kernelIdGeneration;
    }
    return memo.kernel_id;
}

// Whether a kernel name's text reads the same escaped, by name id (0: not yet
// asked, 1: plain, 2: not). A name's text never changes, so the name part of a
// scope is asked once, and a plain scope is copied into its lines as it is.
uint8_t* const g_plainNames = static_cast<uint8_t*>(std::calloc(NameTable::kMaxNames, 1));
bool PlainName(uint32_t name_id, std::string_view text) {
    if (g_plainNames == nullptr || name_id == 0 || name_id > NameTable::kMaxNames) return false;
    uint8_t& known = g_plainNames[name_id - 1];
    if (known == 0) known = json::isPlain(text) ? 1 : 2;
    return known == 1;
}

// Kernel detail lines, rendered as their records come: the texts they carry
// (session, scope, call stack) are copied once, into the line, and routing one
// costs no allocation once the buffers have grown to a pass's lines.
struct DetailLines {
    json::LineBuffer text;
    std::vector<size_t> ends;  // where each line ends in text, past the '\n' that follows it
    bool empty() const { return ends.empty(); }
    void clear() {
        text.clear();
        ends.clear();
    }
    void swap(DetailLines& other) {
        text.swap(other.text);
        ends.swap(other.ends);
    }
};
// More than this is given back after a flush: a burst of long call stacks
// should not hold its memory for the rest of the session.
constexpr size_t kDetailTextKept = size_t{16} << 20;


// The session a record belongs to, or null: records are then taken and dropped.
Runtime* ActiveRuntime() {
    Runtime* rt = runtime();
    return (rt != nullptr && rt->logger) ? rt : nullptr;
}

// Swapped-out rows of the shared batches; kept between flushes for their capacity.
std::vector<ScopeBatchRow>& g_scopeFlushRows = *new std::vector<ScopeBatchRow>();
std::vector<ProfileSampleBatchRow>& g_profileFlushRows = *new std::vector<ProfileSampleBatchRow>();
// The same for the collector's own batches.
std::vector<KernelBatchRow>& g_kernelFlushRows = *new std::vector<KernelBatchRow>();
DetailLines& g_detailLines = *new DetailLines();
model::KernelDetailRenderer& g_detailRenderer = *new model::KernelDetailRenderer();
DetailLines& g_detailFlushLines = *new DetailLines();
// The scope text of the record being routed (collector thread only).
json::LineBuffer& g_scopeScratch = *new json::LineBuffer();
std::vector<MemcpyBatchRow>& g_memcpyFlushRows = *new std::vector<MemcpyBatchRow>();
std::vector<SynchronizationEventBatchRow>& g_syncFlushRows = *new std::vector<SynchronizationEventBatchRow>();
std::vector<MemoryAllocEventBatchRow>& g_memAllocFlushRows = *new std::vector<MemoryAllocEventBatchRow>();

// Collector thread only: a flush is writing, and a batch has passed its early-flush size.
bool g_flushing = false;
bool g_flushWanted = false;

// A flush writes one line per kernel detail row and may take long behind a slow
// disk; the ring must not fill meanwhile. Between its lines it routes up to this
// many ready records, so producers keep finding slots and the flush still ends.
constexpr int kRecordsBetweenLines = 64;

bool ConsumeOne();

// For batches that may keep growing while a flush writes (their lines are cut
// to size anyway): the flush routes on rather than let the ring fill, and the
// next one follows at once.
bool g_fullWhileFlushing = false;
void WantFlushUnlessFlushing() {
    if (g_flushing)
        g_fullWhileFlushing = true;
    else
        g_flushWanted = true;
}

// After `lines` lines written.
void KeepUp(int lines = 1) {
    // The final flush leaves what still arrives to the final drain; a batch that
    // reached its early-flush size waits for the flush that follows this one.
    if (!g_collectorRunning.load(std::memory_order_relaxed)) return;
    for (int i = 0; i < kRecordsBetweenLines * lines && !g_flushWanted && ConsumeOne(); ++i) {
    }
}

// Detail lines go to the logger in runs of this many, each under one lock.
constexpr size_t kDetailLinesPerWrite = 32;

// Writes the rows as lines of at most kBatchLineRows rows, each line with the
// next batch id: however many rows a batch gathered, no line grows past that.
template <typename Model, typename Row>
void WriteBatchLines(Logger& logger, const std::vector<Row>& rows, const std::string& session_id, uint64_t& seq,
                     size_t& written) {
    if (rows.size() <= kBatchLineRows) {
        ++seq;
        logger.write(Model(rows, session_id, seq));
        written = rows.size();
        return;
    }
    std::vector<Row> part;
    part.reserve(kBatchLineRows);
    for (size_t at = 0; at < rows.size(); at += kBatchLineRows) {
        part.assign(rows.begin() + static_cast<std::ptrdiff_t>(at),
                    rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + kBatchLineRows)));
        ++seq;
        logger.write(Model(part, session_id, seq));
        written += part.size();
        KeepUp();
    }
}

// A batch's lines written under Guarded: the rows a failure (no memory) left
// unwritten are counted as lost in the collector.
template <typename Model, typename Row, typename Before>
void WriteBatchGuarded(const char* what, Logger& logger, const std::vector<Row>& rows, const std::string& session_id,
                       uint64_t& seq, Before&& before) {
    size_t written = 0;
    bool done = false;
    Guarded(what, [&] {
        before();
        WriteBatchLines<Model>(logger, rows, session_id, seq, written);
        done = true;
    });
    if (!done) g_recordsLostInCollector.fetch_add(rows.size() - std::min(written, rows.size()), std::memory_order_relaxed);
}

void FlushAllBatches(Logger& logger, const std::string& session_id) {
    if (g_flushing) return;
    g_flushing = true;
    g_flushWanted = false;
    g_sharedBatchFull.store(false, std::memory_order_relaxed);
    struct Done {
        ~Done() {
            g_flushing = false;
            if (g_fullWhileFlushing) g_flushWanted = true;
            g_fullWhileFlushing = false;
        }
    } done;
    // Take this flush's rows out first: what KeepUp routes goes to the next flush.
    g_kernelBatch.swap(g_kernelFlushRows);
    g_detailLines.swap(g_detailFlushLines);
    g_memcpyBatch.swap(g_memcpyFlushRows);
    g_syncBatch.swap(g_syncFlushRows);
    g_memAllocBatch.swap(g_memAllocFlushRows);

    DictionaryManager& dm = g_dictionaryManager;
    Guarded("dictionary flush", [&] { dm.flushDictionary(logger, session_id); });
    Guarded("source flush", [&] { dm.flushSourceContent(logger, session_id); });
    Guarded("disassembly flush", [&] { dm.flushDisassembly(logger, session_id); });
    KeepUp();

    if (!g_kernelFlushRows.empty()) {
        WriteBatchGuarded<model::KernelEventBatchModel>("kernel batch", logger, g_kernelFlushRows, session_id,
                                                        g_kernelBatchSeq,
                                                        [&] { dm.flushDictionary(logger, session_id); });
        g_kernelFlushRows.clear();
        KeepUp();
        Guarded("kernel details", [&] {
            const DetailLines& lines = g_detailFlushLines;
            for (size_t at = 0; at < lines.ends.size(); at += kDetailLinesPerWrite) {
                const size_t n = std::min(kDetailLinesPerWrite, lines.ends.size() - at);
                logger.writeRendered(model::KernelDetailModel::kChannel,
                                     RenderedLines{lines.text.view(), lines.ends.data(), at + n, true}, at);
                KeepUp(static_cast<int>(n));
            }
        });
        g_detailFlushLines.clear();
        if (g_detailFlushLines.text.capacity() > kDetailTextKept) g_detailFlushLines.text.release();
    }
    if (!g_memcpyFlushRows.empty()) {
        WriteBatchGuarded<model::MemcpyEventBatchModel>("memcpy batch", logger, g_memcpyFlushRows, session_id,
                                                        g_memcpyBatchSeq,
                                                        [&] { dm.flushDictionary(logger, session_id); });
        g_memcpyFlushRows.clear();
        KeepUp();
    }
    if (!g_syncFlushRows.empty()) {
        WriteBatchGuarded<model::SynchronizationEventBatchModel>("synchronization batch", logger, g_syncFlushRows,
                                                                 session_id, g_syncBatchSeq,
                                                                 [&] { dm.flushDictionary(logger, session_id); });
        g_syncFlushRows.clear();
        KeepUp();
    }
    if (!g_memAllocFlushRows.empty()) {
        WriteBatchGuarded<model::MemoryAllocEventBatchModel>("memory allocation batch", logger, g_memAllocFlushRows,
                                                             session_id, g_memAllocBatchSeq, [] {});
        g_memAllocFlushRows.clear();
        KeepUp();
    }

    // Take the shared rows out under the lock; write them without it, so threads
    // that push scope rows never wait for the files.
    {
        std::lock_guard<std::mutex> lock(g_batchMutex);
        g_scopeBatch.swap(g_scopeFlushRows);
        g_profileSampleBatch.swap(g_profileFlushRows);
    }
    if (g_scopeFlushRows.empty() && g_profileFlushRows.empty()) return;
    // Every id these rows use was interned before the row was appended.
    Guarded("dictionary flush", [&] { dm.flushDictionary(logger, session_id); });
    if (!g_scopeFlushRows.empty()) {
        WriteBatchGuarded<model::ScopeEventBatchModel>("scope batch", logger, g_scopeFlushRows, session_id,
                                                       g_scopeBatchSeq, [] {});
        g_scopeFlushRows.clear();
    }
    if (!g_profileFlushRows.empty()) {
        WriteBatchGuarded<model::ProfileSampleBatchModel>("profile sample batch", logger, g_profileFlushRows,
                                                          session_id, g_profileSampleBatchSeq, [] {});
        g_profileFlushRows.clear();
    }
}

void FlushIfSession() {
    if (Runtime* rt = ActiveRuntime()) FlushAllBatches(*rt->logger, rt->session_id);
}

// The collector thread's detail row: each line sets every one of its numbers,
// and its texts stay empty (a line's texts go beside it), so no row with four
// strings is made and destroyed per kernel.
KernelDetailRow& g_detailRow = *new KernelDetailRow();

// The detail row of a record, for a line not written as a repeat.
[[gnu::noinline]] const KernelDetailRow& DetailRowOf(const ActivityRecord& rec, int32_t pid) {
    KernelDetailRow& d = g_detailRow;
    d.corr_id = rec.corr_id;
    d.pid = pid;
    d.grid_x = rec.grid_x;
    d.grid_y = rec.grid_y;
    d.grid_z = rec.grid_z;
    d.block_x = rec.block_x;
    d.block_y = rec.block_y;
    d.block_z = rec.block_z;
    d.static_shared = rec.static_shared;
    d.local_bytes = rec.local_bytes;
    d.const_bytes = rec.const_bytes;
    d.occupancy = rec.occupancy;
    d.reg_occupancy = rec.reg_occupancy;
    d.smem_occupancy = rec.smem_occupancy;
    d.warp_occupancy = rec.warp_occupancy;
    d.block_occupancy = rec.block_occupancy;
    static_assert(sizeof(d.limiting_resource) == sizeof(rec.limiting_resource));
    std::memcpy(d.limiting_resource, rec.limiting_resource, sizeof(d.limiting_resource));
    d.max_active_blocks = rec.max_active_blocks;
    d.local_mem_total_bytes = rec.local_mem_total_bytes;
    d.local_mem_per_thread_bytes = rec.local_mem_per_thread_bytes;
    d.cache_config_requested = rec.cache_config_requested;
    d.cache_config_executed = rec.cache_config_executed;
    d.shared_mem_executed_bytes = rec.shared_mem_executed_bytes;
    return d;
}

// What a detail line is made of besides its id and session, as the record of
// the last line written from kept parts had it: a record with the same bytes
// renders the same shape part (its numbers lie together, from grid to shared
// memory), and the same scope and stack when its ids and short scope are those
// too.
class LastDetail {
public:
    static constexpr size_t kFrom = offsetof(ActivityRecordCommonFields, grid_x);
    static constexpr size_t kTo = offsetof(ActivityRecordCommonFields, shared_mem_executed_bytes) + sizeof(uint32_t);
    static_assert(offsetof(ActivityRecordCommonFields, static_shared) > kFrom &&
                  offsetof(ActivityRecordCommonFields, max_active_blocks) < kTo);
    static constexpr size_t kScope = sizeof(model::KernelDetailRenderer::TailKey{}.text);

    bool shapeMatches(const ActivityRecord& rec) const {
        if (!valid_ || rec.cache_config_requested != cache_[0] || rec.cache_config_executed != cache_[1]) return false;
        // The short text word by word, inline: a call would cost more than the compare.
        uint64_t limiting[2];
        std::memcpy(limiting, rec.limiting_resource, sizeof limiting);
        if (((limiting[0] ^ limiting_[0]) | (limiting[1] ^ limiting_[1])) != 0) return false;
        return std::memcmp(numbers_, Numbers(rec), sizeof numbers_) == 0;
    }
    // For a record whose shape matches.
    bool tailMatches(const ActivityRecord& rec, size_t scope_size) const {
        return rec.stack_id == stack_id_ && rec.scope_name_id == scope_name_id_ &&
               rec.scope_prefix_id == scope_prefix_id_ && scope_size == scope_size_ &&
               (scope_size == 0 || std::memcmp(scope_, rec.user_scope, scope_size) == 0);
    }
    // `scope_size`: at most kScope.
    void note(const ActivityRecord& rec, size_t scope_size) {
        std::memcpy(numbers_, Numbers(rec), sizeof numbers_);
        std::memcpy(limiting_, rec.limiting_resource, sizeof limiting_);
        cache_[0] = rec.cache_config_requested;
        cache_[1] = rec.cache_config_executed;
        stack_id_ = rec.stack_id;
        scope_name_id_ = rec.scope_name_id;
        scope_prefix_id_ = rec.scope_prefix_id;
        if (scope_size != 0) std::memcpy(scope_, rec.user_scope, scope_size);
        scope_size_ = scope_size;
        valid_ = true;
    }
    void forget() { valid_ = false; }

private:
    static const unsigned char* Numbers(const ActivityRecord& rec) {
        return reinterpret_cast<const unsigned char*>(static_cast<const ActivityRecordCommonFields*>(&rec)) + kFrom;
    }
    bool valid_ = false;
    uint8_t cache_[2] = {};
    unsigned char numbers_[kTo - kFrom] = {};
    static_assert(sizeof(ActivityRecord{}.limiting_resource) == 2 * sizeof(uint64_t));
    uint64_t limiting_[2] = {};
    uint64_t stack_id_ = 0;
    uint32_t scope_name_id_ = 0;
    uint32_t scope_prefix_id_ = 0;
    size_t scope_size_ = 0;
    char scope_[kScope] = {};
};
LastDetail& g_lastDetail = *new LastDetail();

void AddDetailLine(const ActivityRecord& rec, const Runtime& rt) {
    const int32_t pid = detail::GetPid();
    DetailLines& lines = g_detailLines;
    // What a line that failed half-way left behind goes first.
    lines.text.truncate(lines.ends.empty() ? 0 : lines.ends.back());
    const size_t prefix = strnlen(rec.user_scope, LastDetail::kScope + 1);
    const model::KernelDetailTexts texts{rt.session_id, rt.app_name, {}, {}};
    const bool same_shape = g_lastDetail.shapeMatches(rec);
    // The kernel of the line before, most often: nothing is looked up for it.
    if (same_shape && g_lastDetail.tailMatches(rec, prefix) &&
        g_detailRenderer.appendRepeatOfLast(lines.text, rec.corr_id, pid, texts)) {
        lines.text.push('\n');
        lines.ends.push_back(lines.text.size());
        return;
    }
    g_lastDetail.forget();  // until a line of kept parts is whole
    // A scope of name table ids (their texts never change) after a short
    // prefix, and a call stack (its id the hash of its text, never replaced),
    // are the texts of the line before when ids and prefix are.
    model::KernelDetailRenderer::TailKey key{{rec.scope_prefix_id, rec.scope_name_id, rec.stack_id}, {}};
    const bool keyed = prefix <= sizeof key.text;
    if (keyed && prefix != 0) std::memcpy(key.text, rec.user_scope, prefix);
    if (keyed && g_detailRenderer.knowsTail(key)) {
        // The shape of the line before with a kept tail (kernels in turn), or
        // a kept shape: no row is filled for either.
        if (!(same_shape && g_detailRenderer.appendRepeatOfLast(lines.text, rec.corr_id, pid, texts)) &&
            !g_detailRenderer.appendRepeated(lines.text, rec.corr_id, pid, texts,
                                             model::KernelDetailRenderer::shapeKeyOf(rec)))
            g_detailRenderer.appendKnownTail(lines.text, DetailRowOf(rec, pid), texts);
        g_lastDetail.note(rec, prefix);
    } else {
        const KernelDetailRow& d = DetailRowOf(rec, pid);
        const std::string_view stack = StackRegistry::instance().textViewFor(rec.stack_id);
        // A stack not (yet) known reads "unknown": that text is not kept for its id.
        const bool known = rec.stack_id == 0 || stack != "unknown";
        const std::string_view scope = ScopeInto(rec, g_scopeScratch);
        // A short prefix in the record and a name: the name's part is asked once.
        const bool plain = rec.scope_prefix_id == 0 && rec.scope_name_id != 0 &&
                           json::isPlain(FixedView(rec.user_scope)) &&
                           PlainName(rec.scope_name_id, KernelNames().text(rec.scope_name_id));
        g_detailRenderer.append(lines.text, d, {rt.session_id, rt.app_name, scope, stack, plain},
                                keyed && known ? &key : nullptr);
    }
    lines.text.push('\n');
    lines.ends.push_back(lines.text.size());
}

void RouteKernel(const ActivityRecord& rec, Runtime& rt) {
    KernelBatchRow row;
    row.ts_ns = rec.start_ns;
    row.kernel_id = KernelIdOf(rec);
    row.stream_id = static_cast<uint32_t>(rec.stream_id);
    row.duration_ns = rec.duration_ns;
    row.corr_id = rec.corr_id;
    row.dyn_shared = rec.dyn_shared;
    row.num_regs = rec.num_regs;
    row.has_details = rec.has_details ? 1 : 0;
    row.external_kind = rec.external_kind;
    row.external_id = rec.external_id;
    if (rec.has_details) AddDetailLine(rec, rt);
    // The row goes in last: a failure above leaves no row without its detail.
    g_kernelBatch.append(row);
    if (g_kernelBatch.size() > kEarlyFlushRows) g_flushWanted = true;
}

void RouteProfileSample(const ActivityRecord& rec) {
    DictionaryManager& dm = g_dictionaryManager;
    ProfileSampleBatchRow row;
    row.ts_ns = rec.start_ns;
    row.corr_id = rec.corr_id;
    row.device_id = rec.device_id;
    row.pc_offset = rec.pc_offset;
    row.stall_reason = rec.stall_reason;
    row.source_line = rec.source_line;
    const bool has_metric_name = rec.metric_name[0] != '\0';
    row.sample_kind = (has_metric_name || rec.sample_source[0] == 's') ? 1 : 0;
    const std::string source_file = FixedText(rec.source_file);
    row.function_id = dm.internFunction(FixedText(rec.function_name) + "@" + source_file);
    const std::string metric_key = has_metric_name ? FixedText(rec.metric_name) : rec.reason_name;
    row.metric_id = metric_key.empty() ? 0 : dm.internMetric(metric_key);
    row.scope_name_id = g_lastBegunScopeNameId.load(std::memory_order_acquire);
    row.source_file_id = dm.internSourceFile(source_file);
    row.metric_value = row.sample_kind == 1 ? rec.metric_value : rec.sample_count;
    size_t rows = 0;
    {
        std::lock_guard<std::mutex> lock(g_batchMutex);
        g_profileSampleBatch.append(row);
        rows = g_profileSampleBatch.size();
    }
    if (rows > kEarlyFlushRows) g_flushWanted = true;
}

void RouteRange(const ActivityRecord& rec) {
    ScopeBatchRow begin;
    begin.ts_ns = rec.start_ns;
    begin.name_id = g_dictionaryManager.internScopeName(FixedView(rec.name));
    begin.event_type = 0;
    begin.depth = rec.scope_depth;
    begin.scope_instance_id = g_nextRangeId.fetch_add(1, std::memory_order_relaxed);
    ScopeBatchRow end = begin;
    end.ts_ns = rec.start_ns + rec.duration_ns;
    end.event_type = 1;
    std::lock_guard<std::mutex> lock(g_batchMutex);
    g_scopeBatch.append(begin);
    g_scopeBatch.append(end);
    if (g_scopeBatch.size() > kEarlyFlushRows) WantFlushUnlessFlushing();
}

void RouteMemcpy(const ActivityRecord& rec) {
    MemcpyBatchRow row;
    row.ts_ns = rec.start_ns;
    row.stream_id = static_cast<uint32_t>(rec.stream_id);
    row.duration_ns = rec.duration_ns;
    row.bytes = rec.bytes;
    row.copy_kind = rec.copy_kind;
    row.corr_id = rec.corr_id;
    g_memcpyBatch.append(row);
    if (g_memcpyBatch.size() > kEarlyFlushRows) g_flushWanted = true;
}

void RouteMemset(const ActivityRecord& rec, Runtime& rt) {
    MemsetEvent ev;
    ev.pid = detail::GetPid();
    ev.app = rt.app_name;
    ev.name = FixedText(rec.name);
    ev.platform = g_platformName;
    ev.session_id = rt.session_id;
    ev.device_id = rec.device_id;
    ev.stream_id = static_cast<uint32_t>(rec.stream_id);
    ev.start_ns = rec.start_ns;
    ev.end_ns = rec.start_ns + rec.duration_ns;
    ev.api_start_ns = rec.api_start_ns;
    ev.api_exit_ns = rec.api_exit_ns;
    ev.corr_id = rec.corr_id;
    ev.user_scope = ScopeOf(rec);
    ev.scope_depth = rec.scope_depth;
    ev.stack_trace = StackText(rec.stack_id);
    ev.bytes = rec.bytes;
    rt.logger->write(model::MemsetEventModel(ev));
}

void RouteNvtxMarker(const ActivityRecord& rec, Runtime& rt) {
    NvtxMarkerEvent ev;
    ev.pid = detail::GetPid();
    ev.app = rt.app_name;
    ev.session_id = rt.session_id;
    ev.name = FixedText(rec.name);
    ev.domain = FixedText(rec.user_scope);
    ev.start_ns = rec.start_ns;
    ev.end_ns = rec.start_ns + rec.duration_ns;
    ev.duration_ns = rec.duration_ns;
    ev.marker_id = rec.corr_id;
    rt.logger->write(model::NvtxMarkerModel(ev));
}

void RouteSynchronization(const ActivityRecord& rec) {
    SynchronizationEventBatchRow row;
    row.ts_ns = rec.start_ns;
    row.duration_ns = rec.duration_ns;
    row.sync_type = rec.sync_type;
    row.stream_id = static_cast<uint32_t>(rec.stream_id);
    row.event_id = rec.event_id;
    row.context_id = rec.context_id;
    row.corr_id = rec.corr_id;
    row.function_id = rec.stack_id == 0 ? 0 : g_dictionaryManager.internFunction(StackRegistry::instance().textViewFor(rec.stack_id));
    g_syncBatch.append(row);
    if (g_syncBatch.size() > kEarlyFlushRows) WantFlushUnlessFlushing();
}

void RouteMemoryAlloc(const ActivityRecord& rec) {
    MemoryAllocEventBatchRow row;
    row.ts_ns = rec.start_ns;
    row.duration_ns = rec.duration_ns;
    row.memory_op = rec.memory_op;
    row.memory_kind = rec.memory_kind;
    row.address = rec.address;
    row.bytes = rec.bytes;
    row.device_id = rec.device_id;
    row.stream_id = static_cast<uint32_t>(rec.stream_id);
    row.corr_id = rec.corr_id;
    g_memAllocBatch.append(row);
    if (g_memAllocBatch.size() > kEarlyFlushRows) WantFlushUnlessFlushing();
}

void RouteGraphLaunch(const ActivityRecord& rec, Runtime& rt) {
    GraphLaunchEvent ev;
    ev.pid = detail::GetPid();
    ev.app = rt.app_name;
    ev.session_id = rt.session_id;
    ev.start_ns = rec.start_ns;
    ev.end_ns = rec.start_ns + rec.duration_ns;
    ev.duration_ns = rec.duration_ns;
    ev.graph_id = rec.graph_id;
    ev.device_id = rec.device_id;
    ev.stream_id = static_cast<uint32_t>(rec.stream_id);
    ev.corr_id = rec.corr_id;
    rt.logger->write(model::GraphLaunchEventModel(ev));
}

// Routes one record; a failure is reported and costs only this record.
void RouteRecord(const ActivityRecord& rec) {
    Runtime* rt = ActiveRuntime();
    if (rt == nullptr) return;
    try {
        switch (static_cast<TraceType>(rec.type)) {
            case TraceType::Kernel: RouteKernel(rec, *rt); break;
            case TraceType::ProfileSample: RouteProfileSample(rec); break;
            case TraceType::Range: RouteRange(rec); break;
            case TraceType::Memcpy: RouteMemcpy(rec); break;
            case TraceType::Memset: RouteMemset(rec, *rt); break;
            case TraceType::NvtxMarker: RouteNvtxMarker(rec, *rt); break;
            case TraceType::Synchronization: RouteSynchronization(rec); break;
            case TraceType::MemoryAlloc: RouteMemoryAlloc(rec); break;
            case TraceType::GraphLaunch: RouteGraphLaunch(rec, *rt); break;
            default: break;  // 2, 7 and above 10 are never produced
        }
    } catch (const std::exception& e) {
        g_recordsLostInCollector.fetch_add(1, std::memory_order_relaxed);
        if (ShouldReport(g_routeErrors)) MERVO_LOG_ERROR("collector: record of type ", int(rec.type), " lost: ", e.what());
    } catch (...) {
        g_recordsLostInCollector.fetch_add(1, std::memory_order_relaxed);
        if (ShouldReport(g_routeErrors)) MERVO_LOG_ERROR("collector: record of type ", int(rec.type), " lost");
    }
}

// An early flush runs once its record has left the ring: the flush routes records
// from the ring itself (KeepUp), which it must not do while a slot is still held.
void FlushIfWanted() {
    if (g_sharedBatchFull.load(std::memory_order_relaxed)) g_flushWanted = true;
    if (g_flushWanted && !g_flushing) FlushIfSession();
}

// What the profiling engine pushes while the collector drains it arrives here,
// not in the ring the collector itself empties.
bool RouteFromCollectorThread(const ActivityRecord& rec) {
    RouteRecord(rec);
    FlushIfWanted();
    return true;
}

// Routed where it lies in the ring: a copy out would cost as much as the routing.
bool ConsumeOne() { return g_monitorBuffer.tryConsume([](const ActivityRecord& rec) { RouteRecord(rec); }); }

bool ProcessOneRecord() {
    const bool took = ConsumeOne();
    FlushIfWanted();
    return took;
}

// Empties the ring; a slot claimed by a producer still copying is waited for briefly.
void FinalDrain() {
    auto deadline = std::chrono::steady_clock::time_point{};
    for (;;) {
        if (ProcessOneRecord()) continue;
        if (g_monitorBuffer.pending() == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (deadline == std::chrono::steady_clock::time_point{}) deadline = now + kFinalDrainGrace;
        if (now > deadline) return;
        sched_yield();
    }
}

}  // namespace

void CollectorLoop() {
    g_monitorBuffer.setConsumerBypass(pthread_self(), &RouteFromCollectorThread);
    // A burst may outrun a healthy file: its lines wait for room (bounded) rather than be lost.
    ChannelQueue::WaitForRoomOnThisThread();
    bool first_pass = true;
    auto last_flush = std::chrono::steady_clock::now();
    // While records keep coming the clock is read every kClockEvery of them:
    // reading it costs as much as routing a small record.
    constexpr unsigned kClockEvery = 16;
    unsigned since_clock = 0;
    while (g_collectorRunning.load(std::memory_order_acquire)) {
        if (ProcessOneRecord()) {
            if (++since_clock < kClockEvery) continue;
        } else {
            SleepOneMs();
        }
        since_clock = 0;
        // A cubin goes to the disassembly thread as it comes, not at the next
        // flush: a program shorter than the tool's run would otherwise wait
        // at its end for all of it.
        if (g_dictionaryManager.cubinsWaiting()) {
            Guarded("disassembly start", [] {
                if (Runtime* rt = ActiveRuntime()) g_dictionaryManager.flushDisassembly(*rt->logger, rt->session_id);
            });
        }
        const auto now = std::chrono::steady_clock::now();
        if (first_pass) {
            last_flush = now;
            first_pass = false;
        }
        if (now - last_flush > kFlushInterval) {
            FlushIfSession();
            Guarded("profiling drain", [] { WithAdapter([](IMonitorAdapter& a) { a.drainProfilingData(); }); });
            last_flush = std::chrono::steady_clock::now();
        }
    }
    FinalDrain();
    FlushIfSession();
    // Cubins still being disassembled get a bounded wait; their lines go out now.
    Guarded("disassembly wait", [] {
        if (Runtime* rt = ActiveRuntime())
            g_dictionaryManager.finishDisassembly(*rt->logger, rt->session_id, disasm::kShutdownWait);
    });
    g_monitorBuffer.clearConsumerBypass();
}

// The stack registry is made when the library loads (in its own unit): one
// first made on another thread just as a fork is taken would leave the
// child's handler below waiting on its guard.
void ForgetParentCollectorState() {
    new (&g_dictionaryManager) DictionaryManager();
    ForgetKernelIds();
    new (&g_kernelBatch) BatchBuffer<KernelBatchRow>();
    new (&g_detailLines) DetailLines();
    new (&g_memcpyBatch) BatchBuffer<MemcpyBatchRow>();
    new (&g_syncBatch) BatchBuffer<SynchronizationEventBatchRow>();
    new (&g_memAllocBatch) BatchBuffer<MemoryAllocEventBatchRow>();
    new (&g_batchMutex) std::mutex();
    new (&g_scopeBatch) BatchBuffer<ScopeBatchRow>();
    new (&g_profileSampleBatch) BatchBuffer<ProfileSampleBatchRow>();
    new (&g_scopeFlushRows) std::vector<ScopeBatchRow>();
    new (&g_profileFlushRows) std::vector<ProfileSampleBatchRow>();
    new (&g_kernelFlushRows) std::vector<KernelBatchRow>();
    new (&g_detailFlushLines) DetailLines();
    new (&g_detailRenderer) model::KernelDetailRenderer();
    new (&g_lastDetail) LastDetail();
    new (&g_scopeScratch) json::LineBuffer();
    new (&g_memcpyFlushRows) std::vector<MemcpyBatchRow>();
    new (&g_syncFlushRows) std::vector<SynchronizationEventBatchRow>();
    new (&g_memAllocFlushRows) std::vector<MemoryAllocEventBatchRow>();
    g_flushing = false;
    g_flushWanted = false;
    new (&StackRegistry::instance()) StackRegistry();
}

void ResetBatchesForNewCycle() {
    ForgetKernelIds();  // the dictionary was reset with the cycle
    g_kernelBatch.clear();
    g_detailLines.clear();
    g_memcpyBatch.clear();
    g_syncBatch.clear();
    g_memAllocBatch.clear();
    {
        std::lock_guard<std::mutex> lock(g_batchMutex);
        g_scopeBatch.clear();
        g_profileSampleBatch.clear();
    }
    g_kernelBatchSeq = 0;
    g_memcpyBatchSeq = 0;
    g_scopeBatchSeq = 0;
    g_profileSampleBatchSeq = 0;
}

void Monitor::PushProfileSamples(const std::vector<ProfileSampleInput>& samples) { mervo::PushProfileSamples(samples); }

uint64_t RecordsLostInCollector() { return g_recordsLostInCollector.load(std::memory_order_relaxed); }

}  // namespace mervo
