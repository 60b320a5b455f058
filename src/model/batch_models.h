#pragma once

// Batch lines: header, column names and rows of numbers. A batch over no rows
// renders the empty text, which the logger does not deliver.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/logger/logger.h"
#include "model/batch_rows.h"

namespace mervo::model {

// Common shape: rows (not owned, unchanged during the write), session id, batch id.
template <typename Row, Channel kChannel>
class BatchModelBase : public IJsonSerializable {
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
    std::string buildJson() const override;
};

class MemcpyEventBatchModel : public BatchModelBase<MemcpyBatchRow, Channel::Device> {
public:
    using BatchModelBase::BatchModelBase;
    std::string buildJson() const override;
};

class ScopeEventBatchModel : public BatchModelBase<ScopeBatchRow, Channel::Scope> {
public:
    using BatchModelBase::BatchModelBase;
    std::string buildJson() const override;
};

class ProfileSampleBatchModel : public BatchModelBase<ProfileSampleBatchRow, Channel::Scope> {
public:
    using BatchModelBase::BatchModelBase;
    std::string buildJson() const override;
};

class SynchronizationEventBatchModel
    : public BatchModelBase<SynchronizationEventBatchRow, Channel::Scope> {
public:
    using BatchModelBase::BatchModelBase;
    std::string buildJson() const override;
};

class MemoryAllocEventBatchModel
    : public BatchModelBase<MemoryAllocEventBatchRow, Channel::Scope> {
public:
    using BatchModelBase::BatchModelBase;
    std::string buildJson() const override;
};

class DeviceMetricBatchModel : public BatchModelBase<DeviceMetricBatchRow, Channel::System> {
public:
    using BatchModelBase::BatchModelBase;
    std::string buildJson() const override;
};

class HostMetricBatchModel : public BatchModelBase<HostMetricBatchRow, Channel::System> {
public:
    using BatchModelBase::BatchModelBase;
    std::string buildJson() const override;
};

// One "kernel_detail" line per detail row.
class KernelDetailModel : public IJsonSerializable {
public:
    explicit KernelDetailModel(const KernelDetailRow& row) : row_(&row) {}
    std::string buildJson() const override;
    Channel channel() const override { return Channel::Device; }
    ~KernelDetailModel() override = default;

private:
    const KernelDetailRow* row_;
};

}  // namespace mervo::model
