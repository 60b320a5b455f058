/*
 * Plain event records for three activity kinds, and the models that expose them as
 * InPlaceJsonModel. Each model stores the address of the one event passed to its constructor, so
 * that event must outlive the model and stay unchanged until appendJson has run. channel() sends
 * memsets to the Device channel and both NVTX markers and graph launches to the Scope channel.
 * Every field defaults to zero or empty, so a partly filled record still renders a whole line.
 */
#pragma once

// Activity kinds written one line each as soon as the collector takes them.

#include <cstdint>
#include <string>

#include "model/serializable.h"

namespace mervo {

struct MemsetEvent {
    int32_t pid = 0;
    std::string app;
    std::string name;
    std::string platform;  // adapter platform ("cuda"), "unknown" without adapter
    std::string session_id;
    // Unsigned ids, rendered as quoted numbers in the memset line but unquoted in the graph launch
    // line.
    uint32_t device_id = 0;
    uint32_t stream_id = 0;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    int64_t api_start_ns = 0;
    int64_t api_exit_ns = 0;
    // The corr_id is written unquoted after the timestamps, and the bytes value comes last.
    uint32_t corr_id = 0;
    std::string user_scope;
    int32_t scope_depth = 0;
    std::string stack_trace;
    uint64_t bytes = 0;
};

struct NvtxMarkerEvent {
    int32_t pid = 0;
    std::string app;
    std::string session_id;
    std::string name;
    std::string domain;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    // Stored as given, not worked out from start_ns and end_ns; appendJson writes it unchanged.
    int64_t duration_ns = 0;
    uint32_t marker_id = 0;
};

struct GraphLaunchEvent {
    int32_t pid = 0;
    std::string app;
    std::string session_id;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    int64_t duration_ns = 0;
    uint32_t graph_id = 0;
    uint32_t device_id = 0;
    uint32_t stream_id = 0;
    uint32_t corr_id = 0;
};

namespace model {

class MemsetEventModel : public InPlaceJsonModel {
public:
    // Keeps the address only: passing a temporary leaves the pointer dangling once the full
    // expression ends.
    explicit MemsetEventModel(const MemsetEvent& event) : event_(&event) {}
    void appendJson(json::LineBuffer& out) const override;
    Channel channel() const override { return Channel::Device; }
    ~MemsetEventModel() override = default;

private:
    // Not owned and never null when built through the constructor.
    const MemsetEvent* event_;
};

class NvtxMarkerModel : public InPlaceJsonModel {
public:
    explicit NvtxMarkerModel(const NvtxMarkerEvent& event) : event_(&event) {}
    void appendJson(json::LineBuffer& out) const override;
    // Markers go to the Scope channel, unlike memsets.
    Channel channel() const override { return Channel::Scope; }
    ~NvtxMarkerModel() override = default;

private:
    const NvtxMarkerEvent* event_;
};

class GraphLaunchEventModel : public InPlaceJsonModel {
public:
    explicit GraphLaunchEventModel(const GraphLaunchEvent& event) : event_(&event) {}
    void appendJson(json::LineBuffer& out) const override;
    Channel channel() const override { return Channel::Scope; }
    ~GraphLaunchEventModel() override = default;

private:
    const GraphLaunchEvent* event_;
};

}  // namespace model
}  // namespace mervo
