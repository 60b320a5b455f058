#pragma once

// Session and system event records and the models that render their lines.

#include <cstdint>
#include <string>
#include <vector>

#include "model/serializable.h"
#include "model/device_info.h"

namespace mervo {

struct InitEvent {
    int32_t pid = 0;
    std::string app;
    std::string session_id;
    std::string log_path;
    int64_t ts_ns = 0;
    double cpu_pct = 0.0;
    uint64_t ram_used_mib = 0;
    uint64_t ram_total_mib = 0;
    std::vector<DeviceSample> devices;
    std::vector<GpuStaticDeviceInfo> gpu_static_devices;
    std::string session_kind;      // "monitor" or "trace"
    std::string profiling_engine;  // e.g. "nvidia.none"; member omitted when empty
};

struct ShutdownEvent {
    int32_t pid = 0;
    std::string app;
    std::string session_id;
    int64_t ts_ns = 0;
    // Records the session lost; the line carries them only when one is non-zero.
    uint64_t ring_dropped = 0;
    uint64_t cupti_dropped = 0;
    uint64_t pending_launches_dropped = 0;
    // Written only when non-zero, so a line without them reads as before.
    uint64_t synthetic_kernels = 0;
    uint64_t copies_dropped = 0;  // copies and sets seen called whose record never came
    uint64_t sets_dropped = 0;
    uint64_t graph_launches_dropped = 0;
    uint64_t late_records_dropped = 0;
    uint64_t collector_dropped = 0;  // records the collector had no memory for
    uint64_t copies_without_call = 0;  // copy and set rows without their call's fields (not lost)
    uint64_t write_failed = 0;  // lines the session's files could not take
    uint64_t rotated_out = 0;   // lines in files that rotation deleted past its cap
    uint64_t upload = 0;        // lines the backend did not get by the time this line was written
    // The client's lines for standard error that could not be written in
    // their bound (a full pipe nobody reads); member omitted when 0.
    uint64_t stderr_lines_dropped = 0;
    // The engine in effect at the end, when CUPTI switched off (part of) the
    // one "job_start" named; member omitted when empty.
    std::string profiling_engine{};
};

struct SystemStartEvent {
    int32_t pid = 0;
    std::string app;
    std::string name;
    std::string session_id;
    int64_t ts_ns = 0;
    double cpu_pct = 0.0;
    uint64_t ram_used_mib = 0;
    uint64_t ram_total_mib = 0;
    std::vector<DeviceSample> devices;
};

struct SystemStopEvent {
    int32_t pid = 0;
    std::string app;
    std::string session_id;
    std::string name;
    int64_t ts_ns = 0;
    double cpu_pct = 0.0;
    uint64_t ram_used_mib = 0;
    uint64_t ram_total_mib = 0;
    std::vector<DeviceSample> devices;
};

struct SassConfigEvent {
    std::string session_id;
    int64_t ts_ns = 0;
    uint32_t device_id = 0;
    std::vector<std::string> configured_metrics;
    std::vector<std::string> skipped_metrics;
};

struct PerfMetricEvent {
    int32_t pid = 0;
    std::string app;
    std::string session_id;
    std::string name;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    int32_t device_id = 0;
    double sm_throughput_pct = 0.0;
    double l1_hit_rate_pct = 0.0;
    double l2_hit_rate_pct = 0.0;
    uint64_t dram_read_bytes = 0;
    uint64_t dram_write_bytes = 0;
    double tensor_active_pct = 0.0;
    std::string user_scope;
    int32_t scope_depth = 0;
};

namespace model {

// JSON arrays of device objects.
std::string devicesToJson(const std::vector<DeviceSample>& devices);
std::string staticDevicesToJson(const std::vector<GpuStaticDeviceInfo>& devices);
// Only the elements whose vendor equals `vendor` exactly.
std::string staticDevicesToJsonForVendor(const std::vector<GpuStaticDeviceInfo>& devices,
                                         const std::string& vendor);

// Each model refers to a record it does not own; the record must outlive the write.
class InitEventModel : public InPlaceJsonModel {
public:
    explicit InitEventModel(const InitEvent& event) : event_(&event) {}
    void appendJson(json::LineBuffer& out) const override;
    Channel channel() const override { return Channel::All; }
    ~InitEventModel() override = default;

private:
    const InitEvent* event_;
};

class ShutdownEventModel : public InPlaceJsonModel {
public:
    explicit ShutdownEventModel(const ShutdownEvent& event) : event_(&event) {}
    void appendJson(json::LineBuffer& out) const override;
    Channel channel() const override { return Channel::All; }
    ~ShutdownEventModel() override = default;

private:
    const ShutdownEvent* event_;
};

class SystemStartModel : public InPlaceJsonModel {
public:
    explicit SystemStartModel(const SystemStartEvent& event) : event_(&event) {}
    void appendJson(json::LineBuffer& out) const override;
    Channel channel() const override { return Channel::System; }
    ~SystemStartModel() override = default;

private:
    const SystemStartEvent* event_;
};

class SystemStopModel : public InPlaceJsonModel {
public:
    explicit SystemStopModel(const SystemStopEvent& event) : event_(&event) {}
    void appendJson(json::LineBuffer& out) const override;
    Channel channel() const override { return Channel::System; }
    ~SystemStopModel() override = default;

private:
    const SystemStopEvent* event_;
};

class SassConfigModel : public InPlaceJsonModel {
public:
    explicit SassConfigModel(const SassConfigEvent& event) : event_(&event) {}
    explicit SassConfigModel(const SassConfigEvent* event) : event_(event) {}  // not null
    void appendJson(json::LineBuffer& out) const override;
    Channel channel() const override { return Channel::Device; }
    ~SassConfigModel() override = default;

private:
    const SassConfigEvent* event_;
};

class PerfMetricModel : public InPlaceJsonModel {
public:
    explicit PerfMetricModel(const PerfMetricEvent& event) : event_(&event) {}
    void appendJson(json::LineBuffer& out) const override;
    Channel channel() const override { return Channel::Scope; }
    ~PerfMetricModel() override = default;

private:
    const PerfMetricEvent* event_;
};

}  // namespace model
}  // namespace mervo
