/*
 * Renders three activity records (a memset, an NVTX marker and a graph launch) as one JSON object
 * each, appended to a line buffer. Each appendJson reads the event its model points at and chains
 * LineWriter calls: lit for fixed key text, esc for string values, num for numbers, and ch for the
 * closing brace. A string value's quotes are split across literals, so the lit after an esc begins
 * with the quote that closes that value. The key order here, not the struct's member order, sets
 * the order of keys in the line.
 */
#include "model/activity_models.h"

#include "model/line_writer.h"

namespace mervo::model {

using detail::LineWriter;

void MemsetEventModel::appendJson(json::LineBuffer& out) const {
    // The model holds only a pointer, so the event must still be alive when this runs; it is not
    // checked for null.
    const MemsetEvent& e = *event_;
    LineWriter w(out);
    // Every line starts with its own "type" key naming the record kind, followed by the unquoted
    // pid.
    w.lit("{\"type\":\"memset_event\",\"pid\":").num(e.pid);
    w.lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id);
    w.lit("\",\"name\":\"").esc(e.name);
    w.lit("\",\"platform\":\"").esc(e.platform);
    // The two ids are quoted numbers in this line only.
    w.lit("\",\"device_id\":\"").num(e.device_id);
    w.lit("\",\"stream_id\":\"").num(e.stream_id);
    w.lit("\",\"stack_trace\":\"").esc(e.stack_trace);
    w.lit("\",\"user_scope\":\"").esc(e.user_scope);
    // scope_depth is unquoted, so this literal only closes the previous string, and the keys after
    // it open with a bare comma.
    w.lit("\",\"scope_depth\":").num(e.scope_depth);
    w.lit(",\"start_ns\":").num(e.start_ns);
    w.lit(",\"end_ns\":").num(e.end_ns);
    w.lit(",\"api_start_ns\":").num(e.api_start_ns);
    w.lit(",\"api_exit_ns\":").num(e.api_exit_ns);
    w.lit(",\"corr_id\":").num(e.corr_id);
    w.lit(",\"bytes\":").num(e.bytes);
    w.ch('}');
}

void NvtxMarkerModel::appendJson(json::LineBuffer& out) const {
    const NvtxMarkerEvent& e = *event_;
    LineWriter w(out);
    // The same pattern as the memset line, with fewer fields and no stack or scope texts.
    w.lit("{\"type\":\"nvtx_marker_event\",\"pid\":").num(e.pid);
    w.lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id);
    w.lit("\",\"name\":\"").esc(e.name);
    w.lit("\",\"domain\":\"").esc(e.domain);
    w.lit("\",\"start_ns\":").num(e.start_ns);
    w.lit(",\"end_ns\":").num(e.end_ns);
    w.lit(",\"duration_ns\":").num(e.duration_ns);
    w.lit(",\"marker_id\":").num(e.marker_id);
    w.ch('}');
}

void GraphLaunchEventModel::appendJson(json::LineBuffer& out) const {
    const GraphLaunchEvent& e = *event_;
    LineWriter w(out);
    // No name or string field follows app and session_id here, so every value after session_id is
    // an unquoted number.
    w.lit("{\"type\":\"graph_launch_event\",\"pid\":").num(e.pid);
    w.lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id);
    w.lit("\",\"start_ns\":").num(e.start_ns);
    w.lit(",\"end_ns\":").num(e.end_ns);
    w.lit(",\"duration_ns\":").num(e.duration_ns);
    w.lit(",\"graph_id\":").num(e.graph_id);
    w.lit(",\"device_id\":").num(e.device_id);
    w.lit(",\"stream_id\":").num(e.stream_id);
    w.lit(",\"corr_id\":").num(e.corr_id);
    w.ch('}');
}

}  // namespace mervo::model
