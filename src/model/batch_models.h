#pragma once

// Batch lines: header, column names and rows of numbers. A batch over no rows
// renders the empty text, which the logger does not deliver.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger/logger.h"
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

private:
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
