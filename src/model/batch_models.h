#pragma once

// Batch lines: header, column names and rows of numbers. A batch over no rows
// renders the empty text, which the logger does not deliver.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger/logger.h"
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
