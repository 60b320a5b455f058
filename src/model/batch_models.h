#pragma once

// Batch lines: header, column names and rows of numbers. A batch over no rows
// renders the empty text, which the logger does not deliver.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/serializable.h"
#include "json/line_buffer.h"
#include "model/batch_rows.h"

namespace mervo::model {

// Common shape: rows (not owned, unchanged during the write), session id, batch id.
template <typename Row, Channel kChannel>
class BatchModelBase : public InPlaceJsonModel {
public:
    BatchModelBase(const std::vector<Row>& rows, std::string session_id, uint64_t batch_id)
        : rows_(&rows), session_id_(std::move(session_id)), batch_id_(batch_id) {}
    // Same, from a pointer to the rows (must not be null).
    BatchModelBase(const std::vector<Row>* rows, std::string session_id, uint64_t batch_id)
        : rows_(rows), session_id_(std::move(session_id)), batch_id_(batch_id) {}
    Channel channel() const override { return kChannel; }
    ~BatchModelBase() override = default;

protected:
    const std::vector<Row>* rows_;
    std::string session_id_;
    uint64_t batch_id_;
};

class KernelEventBatchModel : public BatchModelBase<KernelBatchRow, Channel::Device> {
public:
    using BatchModelBase::BatchModelBase;
    void appendJson(json::LineBuffer& out) const override;
};

class MemcpyEventBatchModel : public BatchModelBase<MemcpyBatchRow, Channel::Device> {
public:
    using BatchModelBase::BatchModelBase;
    void appendJson(json::LineBuffer& out) const override;
};

class ScopeEventBatchModel : public BatchModelBase<ScopeBatchRow, Channel::Scope> {
public:
    using BatchModelBase::BatchModelBase;
    void appendJson(json::LineBuffer& out) const override;
};

class ProfileSampleBatchModel : public BatchModelBase<ProfileSampleBatchRow, Channel::Scope> {
public:
    using BatchModelBase::BatchModelBase;
    void appendJson(json::LineBuffer& out) const override;
};

class SynchronizationEventBatchModel
    : public BatchModelBase<SynchronizationEventBatchRow, Channel::Scope> {
public:
    using BatchModelBase::BatchModelBase;
    void appendJson(json::LineBuffer& out) const override;
};

class MemoryAllocEventBatchModel
    : public BatchModelBase<MemoryAllocEventBatchRow, Channel::Scope> {
public:
    using BatchModelBase::BatchModelBase;
    void appendJson(json::LineBuffer& out) const override;
};

class DeviceMetricBatchModel : public BatchModelBase<DeviceMetricBatchRow, Channel::System> {
public:
    using BatchModelBase::BatchModelBase;
    void appendJson(json::LineBuffer& out) const override;
};

class HostMetricBatchModel : public BatchModelBase<HostMetricBatchRow, Channel::System> {
public:
    using BatchModelBase::BatchModelBase;
    void appendJson(json::LineBuffer& out) const override;
};

// The texts of one "kernel_detail" line, borrowed for the write.
struct KernelDetailTexts {
    std::string_view session_id;
    std::string_view app;
    std::string_view user_scope;
    std::string_view stack_trace;
    // The caller's promise that user_scope reads the same escaped: copied as it is.
    bool user_scope_plain = false;
};
// Appends the "kernel_detail" line of the row's numbers with `texts` in place
// of the row's own strings, which are not read.
void appendKernelDetail(json::LineBuffer& out, const KernelDetailRow& row, const KernelDetailTexts& texts);

// Renders "kernel_detail" lines as appendKernelDetail does, keeping the parts
// that repeat from launch to launch rendered: the session's head, the shape
// and occupancy of the last few kernels (a key of all their numbers), and the
// scope and stack texts of recent keys (a program launching many kernels in
// turn meets each key again soon). A line of a known kernel then costs two
// copies, its id and its texts.
class KernelDetailRenderer {
public:
    // Names the scope and call stack texts of a line: the caller's promise
    // that equal keys stand for equal texts.
    struct TailKey {
        uint64_t ids[3];
        char text[32];  // zeros after the text
    };
    // True when the texts of `key` are kept: append may then be given the
    // session's texts alone, and writes the kept scope and stack.
    bool knowsTail(const TailKey& key) const;
    void append(json::LineBuffer& out, const KernelDetailRow& row, const KernelDetailTexts& texts,
                const TailKey* key = nullptr);
    // append with the kept scope and stack of the key knowsTail found last,
    // for a caller that found it true for this line's key: the key is not
    // compared again.
    void appendKnownTail(json::LineBuffer& out, const KernelDetailRow& row, const KernelDetailTexts& texts);
    // Forgets what was kept, and gives its memory back.
    void clear();

    struct ShapeKey {
        uint32_t words[24];
    };
    // Every number of a line's shape part, as the key it is rendered under:
    // equal keys render equal text. `r`: a detail row, or a record with the
    // same fields (each taken as the row's type).
    template <typename R>
    static ShapeKey shapeKeyOf(const R& r) {
        ShapeKey k{};
        size_t at = 0;
        const auto put = [&](auto v) {
            static_assert(sizeof v <= sizeof(uint32_t));
            std::memcpy(&k.words[at++], &v, sizeof v);
        };
        using Row = KernelDetailRow;
        put(static_cast<decltype(Row::grid_x)>(r.grid_x)), put(static_cast<decltype(Row::grid_y)>(r.grid_y));
        put(static_cast<decltype(Row::grid_z)>(r.grid_z)), put(static_cast<decltype(Row::block_x)>(r.block_x));
        put(static_cast<decltype(Row::block_y)>(r.block_y)), put(static_cast<decltype(Row::block_z)>(r.block_z));
        put(static_cast<decltype(Row::static_shared)>(r.static_shared));
        put(static_cast<decltype(Row::local_bytes)>(r.local_bytes));
        put(static_cast<decltype(Row::const_bytes)>(r.const_bytes));
        put(static_cast<decltype(Row::occupancy)>(r.occupancy));
        put(static_cast<decltype(Row::reg_occupancy)>(r.reg_occupancy));
        put(static_cast<decltype(Row::smem_occupancy)>(r.smem_occupancy));
        put(static_cast<decltype(Row::warp_occupancy)>(r.warp_occupancy));
        put(static_cast<decltype(Row::block_occupancy)>(r.block_occupancy));
        static_assert(sizeof r.limiting_resource == sizeof Row{}.limiting_resource);
        static_assert(sizeof r.limiting_resource == 4 * sizeof(uint32_t));
        std::memcpy(&k.words[at], r.limiting_resource, sizeof r.limiting_resource);
        at += 4;
        put(static_cast<decltype(Row::max_active_blocks)>(r.max_active_blocks));
        put(static_cast<decltype(Row::local_mem_total_bytes)>(r.local_mem_total_bytes));
        put(static_cast<decltype(Row::local_mem_per_thread_bytes)>(r.local_mem_per_thread_bytes));
        put(static_cast<decltype(Row::cache_config_requested)>(r.cache_config_requested));
        put(static_cast<decltype(Row::cache_config_executed)>(r.cache_config_executed));
        put(static_cast<decltype(Row::shared_mem_executed_bytes)>(r.shared_mem_executed_bytes));
        return k;
    }
    // The line of a kernel whose shape (its key `shape`) and session are the
    // last line's, with the kept scope and stack of the key knowsTail found
    // last (the caller found it true for this line's key): true when written,
    // false when append must write it. No row is read: the caller need not
    // fill one.
    bool appendRepeated(json::LineBuffer& out, uint32_t corr_id, int32_t pid, const KernelDetailTexts& texts,
                        const ShapeKey& shape);
    // The same for the caller's promise that this line's numbers are those
    // of the last line, which appendRepeated, appendKnownTail or this wrote,
    // and that its tail key is that line's or the one knowsTail found since:
    // nothing of the row is compared.
    bool appendRepeatOfLast(json::LineBuffer& out, uint32_t corr_id, int32_t pid, const KernelDetailTexts& texts);

private:
    bool headHolds_(int32_t pid, const KernelDetailTexts& texts) const {
        return head_kept_ && head_pid_ == pid && texts.session_id == head_session_ && texts.app == head_app_;
    }
    // Head, id and the texts of shape newest_ and tail found_ (joined in
    // suffix_ once the pair repeats).
    void appendSuffixed_(json::LineBuffer& out, uint32_t corr_id);
    // The line from the kept head (made anew when the session's texts changed),
    // the row's shape and the kept tail.
    void appendKept_(json::LineBuffer& out, const KernelDetailRow& row, const KernelDetailTexts& texts,
                     const json::LineBuffer& tail);

    static constexpr size_t kShapes = 8;
    static constexpr size_t kTails = 128;
    struct Tail {
        bool kept = false;
        TailKey key{};
        json::LineBuffer text;
    };
    static size_t tailSlot(const TailKey& key);
    struct Shape {
        bool used = false;
        ShapeKey key{};
        json::LineBuffer text;
    };
    bool head_kept_ = false;
    std::string head_session_;
    std::string head_app_;
    int32_t head_pid_ = 0;
    json::LineBuffer head_;
    Shape shapes_[kShapes];
    size_t newest_ = 0;  // looked at first
    size_t next_ = 0;    // replaced next
    Tail tails_[kTails];
    mutable size_t found_ = 0;  // the tail knowsTail found last
    // The texts of shape and tail slots suffix_shape_ and suffix_tail_ in
    // turn: a repeated line is its head, its id and this.
    // The last line was made of shape newest_ and tail found_.
    bool last_of_kept_ = false;
    // The shape and tail slots of the last line appendSuffixed_ wrote.
    size_t last_shape_ = SIZE_MAX;
    size_t last_tail_ = SIZE_MAX;
    bool suffix_kept_ = false;
    size_t suffix_shape_ = 0;
    size_t suffix_tail_ = 0;
    json::LineBuffer suffix_;
    json::LineBuffer unkeyed_;  // a line's own texts, kept for no key
};

// One "kernel_detail" line per detail row.
class KernelDetailModel : public InPlaceJsonModel {
public:
    static constexpr Channel kChannel = Channel::Device;
    explicit KernelDetailModel(const KernelDetailRow& row) : row_(&row) {}
    void appendJson(json::LineBuffer& out) const override;
    Channel channel() const override { return kChannel; }
    ~KernelDetailModel() override = default;

private:
    const KernelDetailRow* row_;
};

}  // namespace mervo::model
