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
};
// Appends the "kernel_detail" line of the row's numbers with `texts` in place
// of the row's own strings, which are not read.
void appendKernelDetail(json::LineBuffer& out, const KernelDetailRow& row, const KernelDetailTexts& texts);

// Renders "kernel_detail" lines as appendKernelDetail does, keeping the parts
// that repeat from launch to launch rendered: the session's head, and the
// shape and occupancy of the last few kernels (a key of all their numbers).
// A line of a known kernel then costs two copies, its id and its texts.
class KernelDetailRenderer {
public:
    // Names the scope and call stack texts of a line: the caller's promise
    // that equal keys stand for equal texts.
    struct TailKey {
        uint64_t ids[3];
        char text[32];  // zeros after the text
    };
    // True when the line before had the texts of `key`: append may then be
    // given the session's texts alone, and writes that line's scope and stack.
    bool knowsTail(const TailKey& key) const;
    void append(json::LineBuffer& out, const KernelDetailRow& row, const KernelDetailTexts& texts,
                const TailKey* key = nullptr);
    // append with the scope and stack of the line before, for a caller that
    // found knowsTail true for this line's key: the key is not compared again.
    void appendKnownTail(json::LineBuffer& out, const KernelDetailRow& row, const KernelDetailTexts& texts);
    // Forgets what was kept, and gives its memory back.
    void clear();

    struct ShapeKey {
        uint32_t words[24];
    };

private:
    // The line from the kept head (made anew when the session's texts changed),
    // the row's shape and the kept tail.
    void appendKept_(json::LineBuffer& out, const KernelDetailRow& row, const KernelDetailTexts& texts);

    static constexpr size_t kShapes = 8;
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
    bool tail_kept_ = false;
    TailKey tail_key_{};
    json::LineBuffer tail_;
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
