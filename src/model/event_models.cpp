/*
 * Renders session events, system events and device arrays as single-line JSON, appending literal
 * fragments, escaped strings and numbers through LineWriter. Private helpers write the nested
 * pieces: device objects, the host object and string arrays. The models share these helpers, and
 * each model appends one object to a caller's LineBuffer. The free *ToJson functions instead build
 * a standalone string with a default-constructed writer and return it through take(). A string's
 * closing quote is written at the start of the literal that follows it, so reordering members
 * means moving those quotes as well.
 */
#include "model/event_models.h"

#include "core/util/host_identity.h"
#include "model/line_writer.h"

namespace mervo::model {
namespace {

using detail::LineWriter;

// Writes a sample as one JSON object. fan_speed_pct, temp_mem_c, temp_junction_c, voltage_mv,
// energy_uj and the ecc counters are not written by this function.
void writeDevice(LineWriter& w, const DeviceSample& d) {
    w.lit("{\"id\":").num(d.id);
    w.lit(",\"name\":\"").esc(d.name);
    w.lit("\",\"uuid\":\"").esc(d.uuid);
    w.lit("\",\"vendor\":\"").esc(d.vendor);
    w.lit("\",\"pci_bus\":").num(d.pci_bus);
    w.lit(",\"used_mib\":").num(d.used_mib);
    w.lit(",\"free_mib\":").num(d.free_mib);
    w.lit(",\"total_mib\":").num(d.total_mib);
    w.lit(",\"util_gpu_pct\":").num(d.util_gpu_pct);
    w.lit(",\"util_mem_pct\":").num(d.util_mem_pct);
    w.lit(",\"temp_c\":").num(d.temp_c);
    w.lit(",\"power_mw\":").num(d.power_mw);
    w.lit(",\"clk_gfx_mhz\":").num(d.clk_gfx_mhz);
    w.lit(",\"clk_sm_mhz\":").num(d.clk_sm_mhz);
    w.lit(",\"clk_mem_mhz\":").num(d.clk_mem_mhz);
    w.lit(",\"throttle_pwr\":").num(d.throttle_pwr);
    w.lit(",\"throttle_therm\":").num(d.throttle_therm);
    w.lit(",\"pcie_rx_bw_bps\":").num(d.pcie_rx_bw_bps);
    w.lit(",\"pcie_tx_bw_bps\":").num(d.pcie_tx_bw_bps);
    w.ch('}');
}

void writeStaticDevice(LineWriter& w, const GpuStaticDeviceInfo& d) {
    w.lit("{\"id\":").num(d.id);
    w.lit(",\"name\":\"").esc(d.name);
    w.lit("\",\"uuid\":\"").esc(d.uuid);
    w.lit("\",\"vendor\":\"").esc(d.vendor);
    w.lit("\",\"architecture\":\"").esc(d.architecture);
    w.lit("\",\"compute_major\":").num(d.compute_major);
    w.lit(",\"compute_minor\":").num(d.compute_minor);
    w.lit(",\"l2_cache_size_bytes\":").num(d.l2_cache_size_bytes);
    w.lit(",\"shared_mem_per_block_bytes\":").num(d.shared_mem_per_block_bytes);
    w.lit(",\"regs_per_block\":").num(d.regs_per_block);
    w.lit(",\"multi_processor_count\":").num(d.multi_processor_count);
    w.lit(",\"warp_size\":").num(d.warp_size);
    w.ch('}');
}

void writeDevices(LineWriter& w, const std::vector<DeviceSample>& devices) {
    w.ch('[');
    for (size_t i = 0; i < devices.size(); ++i) {
        // A comma goes before every element except the first, so an empty vector gives [].
        if (i) w.ch(',');
        writeDevice(w, devices[i]);
    }
    w.ch(']');
}

// With a null vendor, every device is written; otherwise only exact matches are, so "NVIDIA" skips
// a device whose vendor is "nvidia". A flag places the commas instead of the index, because a
// skipped first element would otherwise leave a leading comma.
void writeStaticDevices(LineWriter& w, const std::vector<GpuStaticDeviceInfo>& devices,
                        const std::string* vendor) {
    w.ch('[');
    bool first = true;
    for (const auto& d : devices) {
        if (vendor && d.vendor != *vendor) continue;
        if (!first) w.ch(',');
        first = false;
        writeStaticDevice(w, d);
    }
    w.ch(']');
}

// The nested host object, always one decimal for the CPU share.
void writeHost(LineWriter& w, double cpu_pct, uint64_t ram_used_mib, uint64_t ram_total_mib) {
    w.lit("{\"cpu_pct\":").fixed(cpu_pct, 1);
    w.lit(",\"ram_used_mib\":").num(ram_used_mib);
    w.lit(",\"ram_total_mib\":").num(ram_total_mib);
    w.ch('}');
}

void writeStringArray(LineWriter& w, const std::vector<std::string>& items) {
    w.ch('[');
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) w.ch(',');
        // Each item is quoted and escaped, and an empty string yields "".
        w.ch('"').esc(items[i]).ch('"');
    }
    w.ch(']');
}

// Shared by SystemStartEvent and SystemStopEvent, which declare the same members in different
// orders; Event only needs those names. The type argument goes through lit unescaped, as the
// fragment literals do, so it must contain no quote or backslash.
template <typename Event>
void systemLine(json::LineBuffer& out, const char* type, const Event& e) {
    LineWriter w(out);
    w.lit("{\"type\":\"").lit(type);
    w.lit("\",\"pid\":").num(e.pid);
    w.lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id);
    w.lit("\",\"name\":\"").esc(e.name);
    w.lit("\",\"ts_ns\":").num(e.ts_ns);
    w.lit(",\"host\":");
    writeHost(w, e.cpu_pct, e.ram_used_mib, e.ram_total_mib);
    w.lit(",\"devices\":");
    writeDevices(w, e.devices);
    w.ch('}');
}

}  // namespace

// take() returns the text built up in the writer's own buffer.
std::string devicesToJson(const std::vector<DeviceSample>& devices) {
    LineWriter w;
    writeDevices(w, devices);
    return w.take();
}

std::string staticDevicesToJson(const std::vector<GpuStaticDeviceInfo>& devices) {
    LineWriter w;
    writeStaticDevices(w, devices, nullptr);
    return w.take();
}

// When no device matches the vendor, the result is [].
std::string staticDevicesToJsonForVendor(const std::vector<GpuStaticDeviceInfo>& devices,
                                         const std::string& vendor) {
    LineWriter w;
    writeStaticDevices(w, devices, &vendor);
    return w.take();
}

// The hostname and IP address are looked up on every call rather than stored in InitEvent, so two
// writes of the same event can differ. The static device list is written three times: all devices,
// then the NVIDIA-only and AMD-only subsets, so a device with any other vendor appears only in the
// first.
void InitEventModel::appendJson(json::LineBuffer& out) const {
    const InitEvent& e = *event_;
    const std::string hostname = getLocalHostname();
    const std::string ip = getLocalIpAddr();
    LineWriter w(out);
    w.lit("{\"version\":1,\"type\":\"job_start\",\"pid\":").num(e.pid);
    w.lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id);
    w.lit("\",\"log_path\":\"").esc(e.log_path);
    w.lit("\",\"ts_ns\":").num(e.ts_ns);
    w.lit(",\"hostname\":\"").esc(hostname);
    w.lit("\",\"ip_addr\":\"").esc(ip);
    w.lit("\",\"host\":");
    writeHost(w, e.cpu_pct, e.ram_used_mib, e.ram_total_mib);
    w.lit(",\"devices\":");
    writeDevices(w, e.devices);
    w.lit(",\"gpu_static_devices\":");
    writeStaticDevices(w, e.gpu_static_devices, nullptr);
    // These function-local statics are initialized once, on the first call.
    static const std::string& kNvidia = *new std::string("NVIDIA");  // never destroyed: written during exit too
    static const std::string& kAmd = *new std::string("AMD");
    w.lit(",\"cuda_static_devices\":");
    writeStaticDevices(w, e.gpu_static_devices, &kNvidia);
    w.lit(",\"rocm_static_devices\":");
    writeStaticDevices(w, e.gpu_static_devices, &kAmd);
    // session_kind is always written, even when empty, unlike profiling_engine.
    w.lit(",\"session_kind\":\"").esc(e.session_kind).ch('"');
    if (!e.profiling_engine.empty()) {
        w.lit(",\"profiling_engine\":\"").esc(e.profiling_engine).ch('"');
    }
    w.ch('}');
}

// The dropped object appears only when some counter is non-zero. Inside it, ring_buffer, cupti and
// pending_launches are always written and the rest only when non-zero. For example,
// copies_dropped=3 alone gives
// "dropped":{"ring_buffer":0,"cupti":0,"pending_launches":0,"copies":3}. stderr_lines_dropped sits
// outside this object and does not cause it to appear.
void ShutdownEventModel::appendJson(json::LineBuffer& out) const {
    const ShutdownEvent& e = *event_;
    LineWriter w(out);
    w.lit("{\"type\":\"shutdown\",\"pid\":").num(e.pid);
    w.lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id);
    w.lit("\",\"ts_ns\":").num(e.ts_ns);
    // A new counter must be added both to this test and to the writes below; otherwise a line
    // whose only non-zero counter is the new one would omit dropped entirely.
    if (e.ring_dropped != 0 || e.cupti_dropped != 0 || e.pending_launches_dropped != 0 || e.synthetic_kernels != 0 ||
        e.copies_dropped != 0 || e.sets_dropped != 0 || e.graph_launches_dropped != 0 || e.late_records_dropped != 0 ||
        e.collector_dropped != 0 || e.write_failed != 0 || e.rotated_out != 0 || e.upload != 0 || e.copies_without_call != 0) {
        w.lit(",\"dropped\":{\"ring_buffer\":").num(e.ring_dropped);
        w.lit(",\"cupti\":").num(e.cupti_dropped);
        w.lit(",\"pending_launches\":").num(e.pending_launches_dropped);
        if (e.synthetic_kernels != 0) w.lit(",\"synthetic_kernels\":").num(e.synthetic_kernels);
        if (e.copies_dropped != 0) w.lit(",\"copies\":").num(e.copies_dropped);
        if (e.sets_dropped != 0) w.lit(",\"sets\":").num(e.sets_dropped);
        if (e.graph_launches_dropped != 0) w.lit(",\"graph_launches\":").num(e.graph_launches_dropped);
        if (e.late_records_dropped != 0) w.lit(",\"late_records\":").num(e.late_records_dropped);
        if (e.collector_dropped != 0) w.lit(",\"collector\":").num(e.collector_dropped);
        // The output key order follows these statements, not the order of the test above.
        if (e.copies_without_call != 0) w.lit(",\"copies_without_call\":").num(e.copies_without_call);
        if (e.write_failed != 0) w.lit(",\"write_failed\":").num(e.write_failed);
        if (e.rotated_out != 0) w.lit(",\"rotated_out\":").num(e.rotated_out);
        if (e.upload != 0) w.lit(",\"upload\":").num(e.upload);
        w.ch('}');
    }
    if (e.stderr_lines_dropped != 0) w.lit(",\"stderr_lines_dropped\":").num(e.stderr_lines_dropped);
    if (!e.profiling_engine.empty()) w.lit(",\"profiling_engine\":\"").esc(e.profiling_engine).ch('"');
    w.ch('}');
}

// The two system lines differ only in their type string.
void SystemStartModel::appendJson(json::LineBuffer& out) const { systemLine(out, "system_start", *event_); }

void SystemStopModel::appendJson(json::LineBuffer& out) const { systemLine(out, "system_stop", *event_); }

// Carries version 1 like job_start but has no pid or app. Both metric lists are always written,
// and an empty list appears as [].
void SassConfigModel::appendJson(json::LineBuffer& out) const {
    const SassConfigEvent& e = *event_;
    LineWriter w(out);
    w.lit("{\"version\":1,\"type\":\"sass_config\",\"session_id\":\"").esc(e.session_id);
    w.lit("\",\"ts_ns\":").num(e.ts_ns);
    w.lit(",\"device_id\":").num(e.device_id);
    w.lit(",\"configured_metrics\":");
    writeStringArray(w, e.configured_metrics);
    w.lit(",\"skipped_metrics\":");
    writeStringArray(w, e.skipped_metrics);
    w.ch('}');
}

// The four percentages are written in fixed notation with four decimals, so 87.5 becomes 87.5000,
// while the byte counts are written as integers.
void PerfMetricModel::appendJson(json::LineBuffer& out) const {
    const PerfMetricEvent& e = *event_;
    LineWriter w(out);
    w.lit("{\"type\":\"perf_metric_event\",\"pid\":").num(e.pid);
    w.lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id);
    w.lit("\",\"name\":\"").esc(e.name);
    w.lit("\",\"start_ns\":").num(e.start_ns);
    w.lit(",\"end_ns\":").num(e.end_ns);
    w.lit(",\"device_id\":").num(e.device_id);
    w.lit(",\"sm_throughput_pct\":").fixed(e.sm_throughput_pct, 4);
    w.lit(",\"l1_hit_rate_pct\":").fixed(e.l1_hit_rate_pct, 4);
    w.lit(",\"l2_hit_rate_pct\":").fixed(e.l2_hit_rate_pct, 4);
    w.lit(",\"dram_read_bytes\":").num(e.dram_read_bytes);
    w.lit(",\"dram_write_bytes\":").num(e.dram_write_bytes);
    w.lit(",\"tensor_active_pct\":").fixed(e.tensor_active_pct, 4);
    w.lit(",\"user_scope\":\"").esc(e.user_scope);
    w.lit("\",\"scope_depth\":").num(e.scope_depth);
    w.ch('}');
}

}  // namespace mervo::model
