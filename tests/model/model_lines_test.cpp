// Every line type rendered byte for byte, with a fully filled and a minimal record.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/util/host_identity.h"
#include "json/json.h"
#include "model/line_writer.h"
#include "model/models.h"

namespace mervo {
namespace {

// Checks that each model type renders exactly the expected JSON line from a hand-built record,
// once with edge values and once with a default record, and that every line parses as an object
// with no raw newline. goldenCases pairs each expected text with a closure made by render or
// renderBatch, so a model is built only when the test loop calls the closure inside its trace
// scope. Other tests check the channel for each line type, empty output for batches with no rows,
// and the 18-column device-metric form. They also check the bounded read of limiting_resource,
// that LineWriter number text matches printf conversions, and the exact vendor filter. The last
// test checks that KernelDetailRenderer's kept tails give the same bytes as plain
// appendKernelDetail. Expected text that involves the host is built at run time by hostPart, so
// the goldens hold on any machine.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Largest uint32_t value; the goldens expect 4294967295, so a field printed through a signed
// 32-bit type would show up as -1.
constexpr uint32_t kU32Max = 4294967295u;
// Largest uint64_t value; the expected digits 18446744073709551615 are beyond both int64_t and the
// exact range of a double, so only a true unsigned 64-bit print matches.
constexpr uint64_t kU64Max = 18446744073709551615ull;

// Sets every device field to a distinct value so a swapped key shows up in the golden text. The
// name holds a quote to test escaping, pci_bus is negative, and util_gpu_pct is at the uint32
// limit.
DeviceSample fullDevice() {
    DeviceSample d;
    d.id = 1;
    d.name = "A100 \"x\"";
    d.uuid = "GPU-1";
    d.vendor = "NVIDIA";
    d.pci_bus = -2;
    d.free_mib = 3;
    d.total_mib = 5;
    d.used_mib = 2;
    d.util_gpu_pct = kU32Max;
    d.util_mem_pct = 6;
    d.temp_c = 7;
    d.power_mw = 8;
    d.clk_gfx_mhz = 9;
    d.clk_sm_mhz = 10;
    d.clk_mem_mhz = 11;
    d.fan_speed_pct = 12;  // not part of the device object
    d.energy_uj = 99;      // nor this
    d.throttle_pwr = true;
    d.throttle_therm = false;
    d.pcie_rx_bw_bps = 13;
    d.pcie_tx_bw_bps = 14;
    return d;
}
// Expected text of fullDevice(). Key order is fixed by the model, not by assignment order
// (used_mib comes before free_mib). The booleans print as 1 and 0, and fan_speed_pct and energy_uj
// never appear.
const std::string kFullDevice =
    R"({"id":1,"name":"A100 \"x\"","uuid":"GPU-1","vendor":"NVIDIA","pci_bus":-2,"used_mib":2,)"
    R"("free_mib":3,"total_mib":5,"util_gpu_pct":4294967295,"util_mem_pct":6,"temp_c":7,)"
    R"("power_mw":8,"clk_gfx_mhz":9,"clk_sm_mhz":10,"clk_mem_mhz":11,"throttle_pwr":1,)"
    R"("throttle_therm":0,"pcie_rx_bw_bps":13,"pcie_tx_bw_bps":14})";
// A default DeviceSample still writes every key, with empty strings and zeros, so no device key is
// left out for being zero.
const std::string kZeroDevice =
    R"({"id":0,"name":"","uuid":"","vendor":"","pci_bus":0,"used_mib":0,"free_mib":0,)"
    R"("total_mib":0,"util_gpu_pct":0,"util_mem_pct":0,"temp_c":0,"power_mw":0,"clk_gfx_mhz":0,)"
    R"("clk_sm_mhz":0,"clk_mem_mhz":0,"throttle_pwr":0,"throttle_therm":0,"pcie_rx_bw_bps":0,)"
    R"("pcie_tx_bw_bps":0})";

// Builds a GpuStaticDeviceInfo in one call so the device list below fits in a single initializer.
GpuStaticDeviceInfo staticDevice(int32_t id, const char* name, const char* uuid, const char* vendor,
                                 const char* arch, int32_t major, int32_t minor, int32_t l2,
                                 int32_t smem, int32_t regs, int32_t sms, int32_t warp) {
    GpuStaticDeviceInfo s;
    s.id = id;
    s.name = name;
    s.uuid = uuid;
    s.vendor = vendor;
    s.architecture = arch;
    s.compute_major = major;
    s.compute_minor = minor;
    s.l2_cache_size_bytes = l2;
    s.shared_mem_per_block_bytes = smem;
    s.regs_per_block = regs;
    s.multi_processor_count = sms;
    s.warp_size = warp;
    return s;
}
// Four devices in id order: an exact "NVIDIA", an exact "AMD" with a negative l2 size, and two
// vendors that match "NVIDIA" only when case or a trailing blank is ignored. job_start's
// gpu_static_devices must list all four, while the per-vendor lists take only the exact matches.
std::vector<GpuStaticDeviceInfo> staticDevices() {
    return {staticDevice(0, "H100", "GPU-aa", "NVIDIA", "", 9, 0, 52428800, 49152, 65536, 132, 32),
            staticDevice(1, "MI300", "u", "AMD", "gfx942", 0, 0, -1, 0, 0, 0, 64),
            // Vendor differs only in case / by a trailing blank: in no vendor list.
            staticDevice(2, "", "", "nvidia", "", 0, 0, 0, 0, 0, 0, 0),
            staticDevice(3, "", "", "NVIDIA ", "", 0, 0, 0, 0, 0, 0, 0)};
}
// An empty architecture is still written as "" rather than left out.
const std::string kStaticNvidia =
    R"({"id":0,"name":"H100","uuid":"GPU-aa","vendor":"NVIDIA","architecture":"",)"
    R"("compute_major":9,"compute_minor":0,"l2_cache_size_bytes":52428800,)"
    R"("shared_mem_per_block_bytes":49152,"regs_per_block":65536,"multi_processor_count":132,)"
    R"("warp_size":32})";
// A negative l2_cache_size_bytes (-1) must print signed.
const std::string kStaticAmd =
    R"({"id":1,"name":"MI300","uuid":"u","vendor":"AMD","architecture":"gfx942",)"
    R"("compute_major":0,"compute_minor":0,"l2_cache_size_bytes":-1,)"
    R"("shared_mem_per_block_bytes":0,"regs_per_block":0,"multi_processor_count":0,"warp_size":64})";
// Expected text for devices 2 and 3, whose numbers are all zero and whose texts are empty. The
// vendor is pasted unescaped, so only vendor strings that need no JSON escaping can be passed.
std::string staticOdd(int id, const char* vendor) {
    return std::string(R"({"id":)") + std::to_string(id) + R"(,"name":"","uuid":"","vendor":")" +
           vendor +
           R"(","architecture":"","compute_major":0,"compute_minor":0,"l2_cache_size_bytes":0,)"
           R"("shared_mem_per_block_bytes":0,"regs_per_block":0,"multi_processor_count":0,)"
           R"("warp_size":0})";
}

// Builds the "hostname" and "ip_addr" pair from the local machine at test time, escaped with
// json::escape. It has no surrounding braces or commas, so each caller adds its own.
std::string hostPart() {
    return R"("hostname":")" + json::escape(getLocalHostname()) + R"(","ip_addr":")" +
           json::escape(getLocalIpAddr()) + R"(")";
}

// Copies the record into the closure, so the model is built fresh each time the closure is called,
// and only when it is called.
template <typename Model, typename Record>
std::function<std::string()> render(Record record) {
    return [record] { return Model(record).buildJson(); };
}
// Same as render for batch models, which take rows, a session id and a batch id.
template <typename Model, typename Row>
std::function<std::string()> renderBatch(std::vector<Row> rows, std::string session, uint64_t id) {
    return [rows, session, id] { return Model(rows, session, id).buildJson(); };
}
// Reads the channel from a model built over the given record.
template <typename Model, typename Record>
Channel channelOf(Record record) {
    return Model(record).channel();
}
// Builds the batch over no rows, an empty session and id 0, so the channel is read from a model
// whose line would be empty (see EveryBatchOverNoRowsIsEmpty).
template <typename Model, typename Row>
Channel batchChannelOf() {
    std::vector<Row> rows;
    return Model(rows, "", 0).channel();
}

// One golden case: a label for SCOPED_TRACE, a deferred renderer, the line type's channel, and the
// exact bytes expected.
struct GoldenCase {
    const char* name;
    std::function<std::string()> build;
    Channel channel;
    std::string expected;
};

// Builds each line type's cases, most with a full and a minimal record. Records are locals here,
// but render copies them, so the closures outlive this function without dangling.
std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> cases;

    // ---- session and system events
    InitEvent init;
    init.pid = 42;
    init.app = "train";
    init.session_id = "s-1";
    init.log_path = "logs/run.log";
    // 1700000000000000000 is above 2^53, so the exact digits in the golden show ts_ns is written
    // as an integer, not through a double.
    init.ts_ns = 1700000000000000000;
    init.cpu_pct = 12.5;
    init.ram_used_mib = 2048;
    init.ram_total_mib = 16384;
    init.devices = {fullDevice()};
    init.gpu_static_devices = staticDevices();
    init.session_kind = "trace";
    init.profiling_engine = "nvidia.pc_sampling";
    // After ts_ns the host pair, host object and device arrays follow. gpu_static_devices keeps
    // all four static devices in input order, cuda_static_devices only the exact "NVIDIA" one, and
    // rocm_static_devices only the exact "AMD" one.
    cases.push_back(
        {"job_start full", render<model::InitEventModel>(init), Channel::All,
         R"({"version":1,"type":"job_start","pid":42,"app":"train","session_id":"s-1",)"
         R"("log_path":"logs/run.log","ts_ns":1700000000000000000,)" + hostPart() +
             R"(,"host":{"cpu_pct":12.5,"ram_used_mib":2048,"ram_total_mib":16384},"devices":[)" +
             kFullDevice + R"(],"gpu_static_devices":[)" + kStaticNvidia + "," + kStaticAmd + "," +
             staticOdd(2, "nvidia") + "," + staticOdd(3, "NVIDIA ") +
             R"(],"cuda_static_devices":[)" + kStaticNvidia + R"(],"rocm_static_devices":[)" +
             kStaticAmd + R"(],"session_kind":"trace","profiling_engine":"nvidia.pc_sampling"})"});
    // The default record writes session_kind as "" but has no profiling_engine key at all, and its
    // host cpu_pct prints as 0.0.
    cases.push_back(
        {"job_start minimal", render<model::InitEventModel>(InitEvent{}), Channel::All,
         R"({"version":1,"type":"job_start","pid":0,"app":"","session_id":"","log_path":"",)"
         R"("ts_ns":0,)" + hostPart() +
             R"(,"host":{"cpu_pct":0.0,"ram_used_mib":0,"ram_total_mib":0},"devices":[],)"
             R"("gpu_static_devices":[],"cuda_static_devices":[],"rocm_static_devices":[],)"
             R"("session_kind":""})"});

    // Shutdown lines carry no version key, unlike job_start. With every lost-record counter zero,
    // no "dropped" object is written.
    ShutdownEvent sd{42, "train", "s1", 500};
    cases.push_back({"shutdown full", render<model::ShutdownEventModel>(sd), Channel::All,
                     R"({"type":"shutdown","pid":42,"app":"train","session_id":"s1","ts_ns":500})"});
    cases.push_back({"shutdown minimal", render<model::ShutdownEventModel>(ShutdownEvent{}),
                     Channel::All,
                     R"({"type":"shutdown","pid":0,"app":"","session_id":"","ts_ns":0})"});
    // One nonzero counter among the leading three (cupti here) brings out the whole "dropped"
    // object with all three keys, zeros included.
    ShutdownEvent lossy{42, "train", "s1", 500, 0, 3, 0};
    cases.push_back({"shutdown with lost records", render<model::ShutdownEventModel>(lossy), Channel::All,
                     R"({"type":"shutdown","pid":42,"app":"train","session_id":"s1","ts_ns":500,)"
                     R"("dropped":{"ring_buffer":0,"cupti":3,"pending_launches":0}})"});
    // write_failed alone also brings out "dropped": the three base counters print as 0 and
    // write_failed is appended after them only because it is nonzero. The next two cases check the
    // same for copies_without_call and rotated_out.
    ShutdownEvent unwritten{42, "train", "s1", 500};
    unwritten.write_failed = 7;
    cases.push_back({"shutdown with lines not written", render<model::ShutdownEventModel>(unwritten), Channel::All,
                     R"({"type":"shutdown","pid":42,"app":"train","session_id":"s1","ts_ns":500,)"
                     R"("dropped":{"ring_buffer":0,"cupti":0,"pending_launches":0,"write_failed":7}})"});
    ShutdownEvent copies{42, "train", "s1", 500};
    copies.copies_without_call = 4;
    cases.push_back({"shutdown with copies without their calls", render<model::ShutdownEventModel>(copies),
                     Channel::All,
                     R"({"type":"shutdown","pid":42,"app":"train","session_id":"s1","ts_ns":500,)"
                     R"("dropped":{"ring_buffer":0,"cupti":0,"pending_launches":0,"copies_without_call":4}})"});
    ShutdownEvent rotated{42, "train", "s1", 500};
    rotated.rotated_out = 9;
    cases.push_back({"shutdown with lines deleted by rotation", render<model::ShutdownEventModel>(rotated),
                     Channel::All,
                     R"({"type":"shutdown","pid":42,"app":"train","session_id":"s1","ts_ns":500,)"
                     R"("dropped":{"ring_buffer":0,"cupti":0,"pending_launches":0,"rotated_out":9}})"});
    // With every lost-record counter zero, this line gets no "dropped" object at all; only the
    // top-level stderr_lines_dropped key is added.
    ShutdownEvent stalled{42, "train", "s1", 500};
    stalled.stderr_lines_dropped = 4;  // not records: beside "dropped", not in it
    cases.push_back({"shutdown with standard error lines dropped", render<model::ShutdownEventModel>(stalled),
                     Channel::All,
                     R"({"type":"shutdown","pid":42,"app":"train","session_id":"s1","ts_ns":500,)"
                     R"("stderr_lines_dropped":4})"});

    SystemStartEvent ss;
    ss.pid = 7;
    // The tab must come out as the two-character escape \t.
    ss.app = "a\tb";
    ss.name = "warm up";
    ss.session_id = "s";
    // A negative ts_ns must print signed (-5).
    ss.ts_ns = -5;
    // Host cpu_pct is written with one fixed decimal: 99.04 becomes 99.0, and 7 in system_stop
    // becomes 7.0.
    ss.cpu_pct = 99.04;
    ss.ram_used_mib = 1;
    ss.ram_total_mib = 2;
    // A default DeviceSample as the second device renders as kZeroDevice, and the devices are
    // joined by a comma.
    ss.devices = {fullDevice(), DeviceSample{}};
    // system_start has no version key, and session_id comes before name, unlike the field
    // assignment order.
    cases.push_back({"system_start full", render<model::SystemStartModel>(ss), Channel::System,
                     R"({"type":"system_start","pid":7,"app":"a\tb","session_id":"s",)"
                     R"("name":"warm up","ts_ns":-5,"host":{"cpu_pct":99.0,"ram_used_mib":1,)"
                     R"("ram_total_mib":2},"devices":[)" +
                         kFullDevice + "," + kZeroDevice + "]}"});
    cases.push_back({"system_start minimal", render<model::SystemStartModel>(SystemStartEvent{}),
                     Channel::System,
                     R"({"type":"system_start","pid":0,"app":"","session_id":"","name":"",)"
                     R"("ts_ns":0,"host":{"cpu_pct":0.0,"ram_used_mib":0,"ram_total_mib":0},)"
                     R"("devices":[]})"});

    SystemStopEvent st;
    st.pid = 7;
    st.app = "app";
    st.session_id = "s";
    st.name = "cool down";
    st.ts_ns = 9;
    st.cpu_pct = 7;
    st.ram_used_mib = 3;
    st.ram_total_mib = 4;
    st.devices = {fullDevice()};
    cases.push_back({"system_stop full", render<model::SystemStopModel>(st), Channel::System,
                     R"({"type":"system_stop","pid":7,"app":"app","session_id":"s",)"
                     R"("name":"cool down","ts_ns":9,"host":{"cpu_pct":7.0,"ram_used_mib":3,)"
                     R"("ram_total_mib":4},"devices":[)" +
                         kFullDevice + "]}"});
    cases.push_back({"system_stop minimal", render<model::SystemStopModel>(SystemStopEvent{}),
                     Channel::System,
                     R"({"type":"system_stop","pid":0,"app":"","session_id":"","name":"",)"
                     R"("ts_ns":0,"host":{"cpu_pct":0.0,"ram_used_mib":0,"ram_total_mib":0},)"
                     R"("devices":[]})"});

    // Positional fields: session, ts_ns, device_id at the uint32 limit, configured and skipped
    // metrics. The quote inside a metric name is escaped within the array.
    SassConfigEvent sc{"s", 9, kU32Max, {"A", "B\"q"}, {"C"}};
    cases.push_back({"sass_config full", render<model::SassConfigModel>(sc), Channel::Device,
                     R"({"version":1,"type":"sass_config","session_id":"s","ts_ns":9,)"
                     R"("device_id":4294967295,"configured_metrics":["A","B\"q"],)"
                     R"("skipped_metrics":["C"]})"});
    // Empty metric lists print as [] rather than being left out.
    cases.push_back({"sass_config minimal", render<model::SassConfigModel>(SassConfigEvent{}),
                     Channel::Device,
                     R"({"version":1,"type":"sass_config","session_id":"","ts_ns":0,"device_id":0,)"
                     R"("configured_metrics":[],"skipped_metrics":[]})"});

    // Perf metric percentages use four fixed decimals, so 0.5 prints as 0.5000 and 12.34567 rounds
    // to 12.3457.
    PerfMetricEvent pm;
    pm.pid = 3;
    pm.app = "app";
    pm.session_id = "s";
    pm.name = "scope";
    pm.start_ns = 100;
    pm.end_ns = 250;
    pm.device_id = -1;
    pm.sm_throughput_pct = 0.5;
    // 99.99999 rounded to four decimals carries into the integer part and prints as 100.0000.
    pm.l1_hit_rate_pct = 99.99999;
    pm.l2_hit_rate_pct = 12.34567;
    // dram_read_bytes at the uint64 limit must come out with all 20 digits.
    pm.dram_read_bytes = kU64Max;
    pm.dram_write_bytes = 2;
    pm.tensor_active_pct = kNaN;  // must not break the line
    pm.user_scope = "outer|inner";
    pm.scope_depth = 2;
    cases.push_back(
        {"perf_metric_event full", render<model::PerfMetricModel>(pm), Channel::Scope,
         R"({"type":"perf_metric_event","pid":3,"app":"app","session_id":"s","name":"scope",)"
         R"("start_ns":100,"end_ns":250,"device_id":-1,"sm_throughput_pct":0.5000,)"
         R"("l1_hit_rate_pct":100.0000,"l2_hit_rate_pct":12.3457,)"
         R"("dram_read_bytes":18446744073709551615,"dram_write_bytes":2,)"
         R"("tensor_active_pct":0.0000,"user_scope":"outer|inner","scope_depth":2})"});
    cases.push_back(
        {"perf_metric_event minimal", render<model::PerfMetricModel>(PerfMetricEvent{}),
         Channel::Scope,
         R"({"type":"perf_metric_event","pid":0,"app":"","session_id":"","name":"",)"
         R"("start_ns":0,"end_ns":0,"device_id":0,"sm_throughput_pct":0.0000,)"
         R"("l1_hit_rate_pct":0.0000,"l2_hit_rate_pct":0.0000,"dram_read_bytes":0,)"
         R"("dram_write_bytes":0,"tensor_active_pct":0.0000,"user_scope":"","scope_depth":0})"});

    // ---- activity events
    MemsetEvent ms;
    ms.pid = 1;
    ms.app = "app";
    ms.name = "memset \x01";
    ms.platform = "cuda";
    ms.session_id = "s";
    ms.device_id = 0;
    ms.stream_id = kU32Max;
    ms.start_ns = 10;
    ms.end_ns = 20;
    ms.api_start_ns = 5;
    ms.api_exit_ns = 25;
    ms.corr_id = 77;
    ms.user_scope = "a|b";
    ms.scope_depth = 2;
    ms.stack_trace = "main|f";
    ms.bytes = 4096;
    // In memset_event, device_id and stream_id are written as quoted strings, "0" and
    // "4294967295", unlike the numeric ids on other lines.
    cases.push_back(
        {"memset_event full", render<model::MemsetEventModel>(ms), Channel::Device,
         R"({"type":"memset_event","pid":1,"app":"app","session_id":"s","name":"memset \u0001",)"
         R"("platform":"cuda","device_id":"0","stream_id":"4294967295","stack_trace":"main|f",)"
         R"("user_scope":"a|b","scope_depth":2,"start_ns":10,"end_ns":20,"api_start_ns":5,)"
         R"("api_exit_ns":25,"corr_id":77,"bytes":4096})"});
    MemsetEvent ms0;
    ms0.platform = "unknown";
    cases.push_back(
        {"memset_event minimal", render<model::MemsetEventModel>(ms0), Channel::Device,
         R"({"type":"memset_event","pid":0,"app":"","session_id":"","name":"",)"
         R"("platform":"unknown","device_id":"0","stream_id":"0","stack_trace":"","user_scope":"",)"
         R"("scope_depth":0,"start_ns":0,"end_ns":0,"api_start_ns":0,"api_exit_ns":0,)"
         R"("corr_id":0,"bytes":0})"});

    // Positional fields, matched by the golden: pid, app, session, name with quotes, domain ending
    // in a newline, start, end, duration, and marker_id at the uint32 limit. The newline must
    // become \n so the line stays single.
    NvtxMarkerEvent nv{1, "app", "s", "step \"1\"", "dom\n", 100, 350, 250, kU32Max};
    cases.push_back(
        {"nvtx_marker_event full", render<model::NvtxMarkerModel>(nv), Channel::Scope,
         R"({"type":"nvtx_marker_event","pid":1,"app":"app","session_id":"s",)"
         R"("name":"step \"1\"","domain":"dom\n","start_ns":100,"end_ns":350,)"
         R"("duration_ns":250,"marker_id":4294967295})"});
    cases.push_back(
        {"nvtx_marker_event minimal", render<model::NvtxMarkerModel>(NvtxMarkerEvent{}),
         Channel::Scope,
         R"({"type":"nvtx_marker_event","pid":0,"app":"","session_id":"","name":"","domain":"",)"
         R"("start_ns":0,"end_ns":0,"duration_ns":0,"marker_id":0})"});

    // Positional fields, matched by the golden: pid, app, session, start, end, duration, graph_id,
    // device_id at the uint32 limit, stream_id and corr_id.
    GraphLaunchEvent gl{1, "app", "s", 10, 30, 20, 5, kU32Max, 7, 9};
    cases.push_back(
        {"graph_launch_event full", render<model::GraphLaunchEventModel>(gl), Channel::Scope,
         R"({"type":"graph_launch_event","pid":1,"app":"app","session_id":"s","start_ns":10,)"
         R"("end_ns":30,"duration_ns":20,"graph_id":5,"device_id":4294967295,"stream_id":7,)"
         R"("corr_id":9})"});
    cases.push_back(
        {"graph_launch_event minimal", render<model::GraphLaunchEventModel>(GraphLaunchEvent{}),
         Channel::Scope,
         R"({"type":"graph_launch_event","pid":0,"app":"","session_id":"","start_ns":0,)"
         R"("end_ns":0,"duration_ns":0,"graph_id":0,"device_id":0,"stream_id":0,"corr_id":0})"});

    // ---- batches
    const std::string kKernelCols =
        R"("columns":["dt_ns","kernel_id","stream_id","duration_ns","corr_id","dyn_shared",)"
        R"("num_regs","has_details","external_kind","external_id"])";
    // Third row is older than the first: negative offset.
    std::vector<KernelBatchRow> krows = {{1000, 3, kU32Max, 500, 11, 1024, 32, 1, 2, kU64Max},
                                         {1250, 4, 7, 600, 12, 0, 16, 0, 0, 0},
                                         {900, 5, 1, 1, 13, 0, 8, 0, 0, 0}};
    // base_time_ns is the first row's time (1000), not the smallest, and each dt_ns is the row
    // time minus the base: 1000→0, 1250→250, 900→-100. The session's quote is escaped, and
    // external_id keeps its full uint64 value.
    cases.push_back(
        {"kernel_event_batch full", renderBatch<model::KernelEventBatchModel>(krows, "s\"", 7),
         Channel::Device,
         R"({"version":1,"type":"kernel_event_batch","session_id":"s\"","batch_id":7,)"
         R"("base_time_ns":1000,)" + kKernelCols +
             R"(,"rows":[[0,3,4294967295,500,11,1024,32,1,2,18446744073709551615],)"
             R"([250,4,7,600,12,0,16,0,0,0],[-100,5,1,1,13,0,8,0,0,0]]})"});
    // A single default row still gives a full line with ten zero columns. Only an empty row list
    // gives empty output.
    cases.push_back(
        {"kernel_event_batch minimal",
         renderBatch<model::KernelEventBatchModel>(std::vector<KernelBatchRow>(1), "", 0),
         Channel::Device,
         R"({"version":1,"type":"kernel_event_batch","session_id":"","batch_id":0,)"
         R"("base_time_ns":0,)" + kKernelCols + R"(,"rows":[[0,0,0,0,0,0,0,0,0,0]]})"});

    // Base 5, so the second row's dt_ns is 8-5=3. corr_id at the uint32 limit is written in full.
    std::vector<MemcpyBatchRow> mrows = {{5, 1, 10, 1048576, 2, 99}, {8, 2, 20, 4, 1, kU32Max}};
    cases.push_back(
        {"memcpy_event_batch", renderBatch<model::MemcpyEventBatchModel>(mrows, "s", 2),
         Channel::Device,
         R"({"version":1,"type":"memcpy_event_batch","session_id":"s","batch_id":2,)"
         R"("base_time_ns":5,"columns":["dt_ns","stream_id","duration_ns","bytes","copy_kind",)"
         R"("corr_id"],"rows":[[0,1,10,1048576,2,99],[3,2,20,4,1,4294967295]]})"});

    // A depth of -1 must print signed, and scope_instance_id at the uint64 limit must print in
    // full. The second row's dt_ns is 150-100=50.
    std::vector<ScopeBatchRow> srows = {{100, kU64Max, 3, 0, 1}, {150, kU64Max, 3, 1, -1}};
    cases.push_back(
        {"scope_event_batch", renderBatch<model::ScopeEventBatchModel>(srows, "s", 3),
         Channel::Scope,
         R"({"version":1,"type":"scope_event_batch","session_id":"s","batch_id":3,)"
         R"("base_time_ns":100,"columns":["dt_ns","scope_instance_id","name_id","event_type",)"
         R"("depth"],"rows":[[0,18446744073709551615,3,0,1],[50,18446744073709551615,3,1,-1]]})"});

    // One row across all twelve profile columns, with metric_value at the uint64 limit.
    std::vector<ProfileSampleBatchRow> prows = {{10, 1, 2, 3, 4, 5, kU64Max, 6, 2, 7, 8, 9}};
    cases.push_back(
        {"profile_sample_batch", renderBatch<model::ProfileSampleBatchModel>(prows, "s", 4),
         Channel::Scope,
         R"({"version":1,"type":"profile_sample_batch","session_id":"s","batch_id":4,)"
         R"("base_time_ns":10,"columns":["dt_ns","corr_id","device_id","function_id",)"
         R"("pc_offset","metric_id","metric_value","stall_reason","sample_kind",)"
         R"("scope_name_id","source_file_id","source_line"],)"
         R"("rows":[[0,1,2,3,4,5,18446744073709551615,6,2,7,8,9]]})"});

    std::vector<SynchronizationEventBatchRow> yrows = {{20, 30, 3, 1, 2, 3, 4, 5}};
    cases.push_back(
        {"synchronization_event_batch",
         renderBatch<model::SynchronizationEventBatchModel>(yrows, "s", 5), Channel::Scope,
         R"({"version":1,"type":"synchronization_event_batch","session_id":"s","batch_id":5,)"
         R"("base_time_ns":20,"columns":["dt_ns","duration_ns","sync_type","stream_id",)"
         R"("event_id","context_id","corr_id","function_id"],"rows":[[0,30,3,1,2,3,4,5]]})"});

    // An address above 2^32 checks that the address column keeps its full 64-bit value.
    std::vector<MemoryAllocEventBatchRow> arows = {
        {40, 2, 1, 2, 140737488355328ull, 256, 0, kU32Max, 6}};
    cases.push_back(
        {"memory_alloc_event_batch",
         renderBatch<model::MemoryAllocEventBatchModel>(arows, "s", 6), Channel::Scope,
         R"({"version":1,"type":"memory_alloc_event_batch","session_id":"s","batch_id":6,)"
         R"("base_time_ns":40,"columns":["dt_ns","duration_ns","memory_op","memory_kind",)"
         R"("address","bytes","device_id","stream_id","corr_id"],)"
         R"("rows":[[0,2,1,2,140737488355328,256,0,4294967295,6]]})"});

    // The nine columns shared by the basic and extended device-metric forms.
    const std::string kDevCols9 =
        R"("dt_ns","device_id","gpu_util","mem_util","temp_c","power_mw","used_mib","total_mib",)"
        R"("clock_sm")";
    // Row 1 keeps every metric at zero and sets only ts_ns and device_id, so zero values are still
    // written in the row.
    std::vector<DeviceMetricBatchRow> drows(2);
    drows[0].ts_ns = 1000;
    drows[0].gpu_util = 50;
    drows[0].mem_util = 20;
    drows[0].temp_c = 60;
    drows[0].power_mw = 250000;
    drows[0].used_mib = 1024;
    drows[0].total_mib = 81920;
    drows[0].clock_sm = 1410;
    drows[1].ts_ns = 2000;
    drows[1].device_id = 1;
    // With no extended field set in any row, the batch has nine columns. dt_ns is 0 and
    // 2000-1000=1000.
    cases.push_back(
        {"device_metric_batch basic", renderBatch<model::DeviceMetricBatchModel>(drows, "s", 1),
         Channel::System,
         R"({"version":1,"type":"device_metric_batch","session_id":"s","batch_id":1,)"
         R"("base_time_ns":1000,"columns":[)" + kDevCols9 +
             R"(],"rows":[[0,0,50,20,60,250000,1024,81920,1410],[1000,1,0,0,0,0,0,0,0]]})"});
    auto erows = drows;
    erows[1].energy_uj = 5;  // one extended value switches the whole batch
    // The extended form adds nine columns after the base nine. energy_uj is the fifth of them, so
    // the 5 lands at index 9+4=13 of row two, and row one, which has no extended value, gets zeros
    // in all nine new slots.
    cases.push_back(
        {"device_metric_batch extended", renderBatch<model::DeviceMetricBatchModel>(erows, "s", 2),
         Channel::System,
         R"({"version":1,"type":"device_metric_batch","session_id":"s","batch_id":2,)"
         R"("base_time_ns":1000,"columns":[)" + kDevCols9 +
             R"(,"fan_speed_pct","temp_mem_c","temp_junction_c","voltage_mv","energy_uj",)"
             R"("clock_mem","pcie_bw_bps","ecc_corrected","ecc_uncorrected"],)"
             R"("rows":[[0,0,50,20,60,250000,1024,81920,1410,0,0,0,0,0,0,0,0,0],)"
             R"([1000,1,0,0,0,0,0,0,0,0,0,0,0,5,0,0,0,0]]})"});

    // cpu_pct_x100 is a plain integer column. This batch writes the host pair between session_id
    // and batch_id, and the second row's dt_ns is 200-100=100.
    std::vector<HostMetricBatchRow> hrows = {{100, 1234, 2048, 16384}, {200, 0, 0, 0}};
    cases.push_back(
        {"host_metric_batch", renderBatch<model::HostMetricBatchModel>(hrows, "s", 9),
         Channel::System,
         R"({"version":1,"type":"host_metric_batch","session_id":"s",)" + hostPart() +
             R"(,"batch_id":9,"base_time_ns":100,"columns":["dt_ns","cpu_pct_x100",)"
             R"("ram_used_mib","ram_total_mib"],"rows":[[0,1234,2048,16384],[100,0,0,0]]})"});

    KernelDetailRow kd;
    kd.corr_id = 11;
    kd.session_id = "s";
    kd.pid = 42;
    kd.app = "app";
    kd.grid_x = 128;
    kd.grid_y = 1;
    kd.grid_z = 1;
    kd.block_x = 256;
    kd.block_y = 1;
    kd.block_z = 1;
    kd.static_shared = 1024;
    kd.local_bytes = 16;
    kd.const_bytes = 8;
    // Float occupancies print in %.6g form: 0.75, 1 (not 1.0), 0.333333, and 1e-05 for 0.00001.
    // Infinity prints as 0.
    kd.occupancy = 0.75f;
    kd.reg_occupancy = 1.0f;
    kd.smem_occupancy = 0.333333343f;
    kd.warp_occupancy = std::numeric_limits<float>::infinity();
    kd.block_occupancy = 0.00001f;
    // limiting_resource is a fixed char array, so it is filled with strcpy rather than assigned.
    std::strcpy(kd.limiting_resource, "registers");
    kd.max_active_blocks = 4;
    kd.local_mem_total_bytes = kU32Max;
    kd.local_mem_per_thread_bytes = 16;
    kd.cache_config_requested = 1;
    kd.cache_config_executed = 2;
    kd.shared_mem_executed_bytes = 49152;
    kd.user_scope = "a";
    kd.stack_trace = "unknown";
    // grid and block print as "(x,y,z)" strings. Those chunks use the x delimiter because their
    // text holds )" which would end a plain raw string early.
    cases.push_back(
        {"kernel_detail full", render<model::KernelDetailModel>(kd), Channel::Device,
         R"({"version":1,"type":"kernel_detail","session_id":"s","pid":42,"app":"app",)"
         R"x("corr_id":11,"grid":"(128,1,1)","block":"(256,1,1)","static_shared":1024,)x"
         R"("local_bytes":16,"const_bytes":8,"occupancy":0.75,"reg_occupancy":1,)"
         R"("smem_occupancy":0.333333,"warp_occupancy":0,"block_occupancy":1e-05,)"
         R"("limiting_resource":"registers","max_active_blocks":4,)"
         R"("local_mem_total_bytes":4294967295,"local_mem_per_thread_bytes":16,)"
         R"("cache_config_requested":1,"cache_config_executed":2,)"
         R"("shared_mem_executed_bytes":49152,"user_scope":"a","stack_trace":"unknown"})"});
    // Default row: every number prints as 0, including the float occupancies, and the grid and
    // block texts print as (0,0,0).
    cases.push_back(
        {"kernel_detail minimal", render<model::KernelDetailModel>(KernelDetailRow{}),
         Channel::Device,
         R"({"version":1,"type":"kernel_detail","session_id":"","pid":0,"app":"","corr_id":0,)"
         R"x("grid":"(0,0,0)","block":"(0,0,0)","static_shared":0,"local_bytes":0,)x"
         R"("const_bytes":0,"occupancy":0,"reg_occupancy":0,"smem_occupancy":0,)"
         R"("warp_occupancy":0,"block_occupancy":0,"limiting_resource":"",)"
         R"("max_active_blocks":0,"local_mem_total_bytes":0,"local_mem_per_thread_bytes":0,)"
         R"("cache_config_requested":0,"cache_config_executed":0,)"
         R"("shared_mem_executed_bytes":0,"user_scope":"","stack_trace":""})"});
    return cases;
}

TEST(ModelLines, GoldenLinesByteForByte) {
    for (const auto& c : goldenCases()) {
        SCOPED_TRACE(c.name);
        // Calling the closure here builds the model inside the SCOPED_TRACE, so a failure reports
        // which case it came from.
        const std::string line = c.build();
        EXPECT_EQ(line, c.expected);
        // Every line must stay a parseable object (non-finite values included).
        EXPECT_EQ(json::parseJson(line).type(), json::JsonValue::Type::Object);
        // Each record must take exactly one line. Escaped newlines, such as the nvtx domain's,
        // must never come out as raw bytes.
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

// Channels are read from default records and from empty batches, and must equal the channels
// paired with the same line types in goldenCases.
TEST(ModelLines, ChannelsAreFixedPerLineType) {
    struct Case {
        const char* name;
        Channel actual;
        Channel expected;
    };
    const Case cases[] = {
        {"job_start", channelOf<model::InitEventModel>(InitEvent{}), Channel::All},
        {"shutdown", channelOf<model::ShutdownEventModel>(ShutdownEvent{}), Channel::All},
        {"system_start", channelOf<model::SystemStartModel>(SystemStartEvent{}), Channel::System},
        {"system_stop", channelOf<model::SystemStopModel>(SystemStopEvent{}), Channel::System},
        {"sass_config", channelOf<model::SassConfigModel>(SassConfigEvent{}), Channel::Device},
        {"perf_metric", channelOf<model::PerfMetricModel>(PerfMetricEvent{}), Channel::Scope},
        {"memset", channelOf<model::MemsetEventModel>(MemsetEvent{}), Channel::Device},
        {"nvtx", channelOf<model::NvtxMarkerModel>(NvtxMarkerEvent{}), Channel::Scope},
        {"graph", channelOf<model::GraphLaunchEventModel>(GraphLaunchEvent{}), Channel::Scope},
        {"kernel_detail", channelOf<model::KernelDetailModel>(KernelDetailRow{}), Channel::Device},
        {"kernel", batchChannelOf<model::KernelEventBatchModel, KernelBatchRow>(), Channel::Device},
        {"memcpy", batchChannelOf<model::MemcpyEventBatchModel, MemcpyBatchRow>(), Channel::Device},
        {"scope", batchChannelOf<model::ScopeEventBatchModel, ScopeBatchRow>(), Channel::Scope},
        {"profile", batchChannelOf<model::ProfileSampleBatchModel, ProfileSampleBatchRow>(),
         Channel::Scope},
        {"sync",
         batchChannelOf<model::SynchronizationEventBatchModel, SynchronizationEventBatchRow>(),
         Channel::Scope},
        {"alloc", batchChannelOf<model::MemoryAllocEventBatchModel, MemoryAllocEventBatchRow>(),
         Channel::Scope},
        {"device_metric", batchChannelOf<model::DeviceMetricBatchModel, DeviceMetricBatchRow>(),
         Channel::System},
        {"host_metric", batchChannelOf<model::HostMetricBatchModel, HostMetricBatchRow>(),
         Channel::System},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// A batch over no rows gives an empty string, not a line with an empty rows array. A single
// default row, by contrast, gives a full line.
TEST(ModelLines, EveryBatchOverNoRowsIsEmpty) {
    EXPECT_EQ(renderBatch<model::KernelEventBatchModel>(std::vector<KernelBatchRow>{}, "s", 1)(), "");
    EXPECT_EQ(renderBatch<model::MemcpyEventBatchModel>(std::vector<MemcpyBatchRow>{}, "s", 1)(), "");
    EXPECT_EQ(renderBatch<model::ScopeEventBatchModel>(std::vector<ScopeBatchRow>{}, "s", 1)(), "");
    EXPECT_EQ(renderBatch<model::ProfileSampleBatchModel>(std::vector<ProfileSampleBatchRow>{}, "s", 1)(), "");
    EXPECT_EQ(renderBatch<model::SynchronizationEventBatchModel>(std::vector<SynchronizationEventBatchRow>{}, "s", 1)(), "");
    EXPECT_EQ(renderBatch<model::MemoryAllocEventBatchModel>(std::vector<MemoryAllocEventBatchRow>{}, "s", 1)(), "");
    EXPECT_EQ(renderBatch<model::DeviceMetricBatchModel>(std::vector<DeviceMetricBatchRow>{}, "s", 1)(), "");
    EXPECT_EQ(renderBatch<model::HostMetricBatchModel>(std::vector<HostMetricBatchRow>{}, "s", 1)(), "");
}

// Each of the nine extended fields on its own must switch a batch to 18 columns.
TEST(ModelLines, AnyExtendedDeviceFieldExtendsTheBatch) {
    // The setters follow the extended column order, so setter i's value should land in column 9+i.
    // The generic lambdas convert to std::function over DeviceMetricBatchRow&.
    const std::vector<std::function<void(DeviceMetricBatchRow&)>> setters = {
        [](auto& r) { r.fan_speed_pct = 1; },   [](auto& r) { r.temp_mem_c = 1; },
        [](auto& r) { r.temp_junction_c = 1; }, [](auto& r) { r.voltage_mv = 1; },
        [](auto& r) { r.energy_uj = 1; },       [](auto& r) { r.clock_mem = 1; },
        [](auto& r) { r.pcie_bw_bps = 1; },     [](auto& r) { r.ecc_corrected = 1; },
        [](auto& r) { r.ecc_uncorrected = 1; },
    };
    for (size_t i = 0; i < setters.size(); ++i) {
        SCOPED_TRACE(i);
        // Only the second of two default rows is set, so extension must be decided across all
        // rows, and the untouched first row must also widen to 18 columns.
        std::vector<DeviceMetricBatchRow> rows(2);
        setters[i](rows[1]);
        const auto v = json::parseJson(model::DeviceMetricBatchModel(rows, "s", 1).buildJson());
        // ASSERT_EQ returns from the whole test body, not just this loop pass, so later rows are
        // not indexed when the column count is wrong.
        ASSERT_EQ(v["columns"].size(), 18u);
        EXPECT_EQ(v["rows"][size_t{0}].size(), 18u);
        // The set value lands in the column named after its field.
        EXPECT_EQ(v["rows"][size_t{1}][9 + i].as_int(-1), 1);
    }
}

// A limiting_resource that fills its whole array has no NUL: the bytes after
// the array (here max_active_blocks) must not leak into the text.
TEST(ModelLines, LimitingResourceIsReadWithinItsArray) {
    KernelDetailRow row;
    // Copies 16 letters with no terminating NUL, so the reader must stop at the array's end rather
    // than at a NUL.
    std::memcpy(row.limiting_resource, "ABCDEFGHIJKLMNOP", 16);
    // 0x00414141 (4276545) has printable low bytes and a zero high byte, so a read past the array
    // would show extra letters before stopping.
    row.max_active_blocks = 0x00414141;
    const std::string line = model::KernelDetailModel(row).buildJson();
    // The expected text puts max_active_blocks, in decimal, right after the 16 letters, which
    // shows nothing extra was read into the text.
    EXPECT_NE(line.find(R"("limiting_resource":"ABCDEFGHIJKLMNOP","max_active_blocks":4276545,)"),
              std::string::npos)
        << line;
}

// Doubles follow %.6g, or %.Nf where a line fixes its decimals, in the classic locale.
TEST(ModelLines, NumberFormsMatchTheCConversions) {
    // The values cross %.6g's switch points. 0.0001 stays fixed, 0.00001 becomes 1e-05, 1234567
    // becomes 1.23457e+06, and 999999.5 rounds to 1e+06. They also include a subnormal, a negative
    // zero and values near the double's limits.
    const double values[] = {12.5,    100.0,   0.0,        0.0001,      0.00001,  1234567.0,
                             123456.0, 999999.5, 0.333333343, -2.5,       1e300,    5e-324,
                             -0.0,    0.05,    0.25,       99.04,       7.0,      1e-300,
                             123.456789, 4294967296.0};
    for (double v : values) {
        SCOPED_TRACE(v);
        // 512 bytes holds "%.4f" of 1e300: 301 integer digits, a point and four decimals.
        char expect[512];
        // A fresh writer for each value, so str() holds only that one number.
        model::detail::LineWriter g;
        g.general(v);
        std::snprintf(expect, sizeof expect, "%.6g", v);
        EXPECT_EQ(g.str(), expect);
        // Both decimal counts used by the goldens: 1 for host cpu_pct and 4 for perf metrics.
        for (int decimals : {1, 4}) {
            model::detail::LineWriter f;
            f.fixed(v, decimals);
            std::snprintf(expect, sizeof expect, "%.*f", decimals, v);
            EXPECT_EQ(f.str(), expect);
        }
    }
    // Non-finite values become zero in the line's own mode.
    for (double v : {kNaN, std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        // printf would give "nan" or "inf", which JSON cannot hold, so each mode must print its
        // own form of zero instead.
        model::detail::LineWriter g, f1, f4;
        g.general(v);
        f1.fixed(v, 1);
        f4.fixed(v, 4);
        EXPECT_EQ(g.str(), "0");
        EXPECT_EQ(f1.str(), "0.0");
        EXPECT_EQ(f4.str(), "0.0000");
    }
}

// Vendor matching is exact and case-sensitive. "NVIDIA" skips "nvidia" and "NVIDIA " (trailing
// blank), "nvidia" picks only device 2, and an unknown vendor or an empty list gives [].
TEST(ModelLines, StaticDeviceVendorFilterIsExact) {
    const auto devices = staticDevices();
    EXPECT_EQ(model::staticDevicesToJsonForVendor(devices, "NVIDIA"), "[" + kStaticNvidia + "]");
    EXPECT_EQ(model::staticDevicesToJsonForVendor(devices, "nvidia"), "[" + staticOdd(2, "nvidia") + "]");
    EXPECT_EQ(model::staticDevicesToJsonForVendor(devices, "Intel"), "[]");
    EXPECT_EQ(model::staticDevicesToJson({}), "[]");
    EXPECT_EQ(model::devicesToJson({}), "[]");
    EXPECT_EQ(model::devicesToJson({fullDevice(), DeviceSample{}}),
              "[" + kFullDevice + "," + kZeroDevice + "]");
}

}  // namespace
}  // namespace mervo

namespace mervo {
namespace {

// Many scope and stack texts in turn, more keys than the renderer keeps, some
// of them sharing a slot: every line is the one the plain writer gives.
TEST(ModelLines, KeptDetailTailsMatchThePlainLineForManyKeysInTurn) {
    // One renderer lives across all 3000 lines, so its kept tails carry over from one iteration to
    // the next.
    model::KernelDetailRenderer renderer;
    KernelDetailRow r;
    // Comma expressions set the shared texts and pid. Grid and block x are 32, and every other
    // dimension stays at its default.
    r.session_id = "s", r.app = "a", r.pid = 7;
    r.grid_x = r.block_x = 32;
    std::vector<std::string> scopes;
    // 300 distinct scope texts, more keys than the renderer keeps, so kept tails have to give way
    // to others.
    for (int k = 0; k < 300; ++k) scopes.push_back("train|kernel_" + std::to_string(k) + "(float*)");
    json::LineBuffer got, want;
    for (uint32_t i = 0; i < 3000; ++i) {
        SCOPED_TRACE(i);
        // In turn, then in a stride that meets other keys' slots.
        const uint64_t k = i < 1500 ? i % scopes.size() : (i * 37) % scopes.size();
        // corr_id changes on every line, so the head of each line differs even when the tail is
        // reused.
        r.corr_id = i;
        // The key depends only on k, so a given scope text always comes with the same key.
        const model::KernelDetailRenderer::TailKey key{{k % 3, k, 5}, {'t'}};
        const model::KernelDetailTexts texts{r.session_id, r.app, scopes[k], "main|step"};
        // Comma expression clearing both buffers, so each comparison covers only this line.
        got.clear(), want.clear();
        // For a known key the line is finished from the kept tail with empty scope and stack
        // texts, so the output can only match if the tail already holds them. Otherwise the full
        // append is given the key.
        if (renderer.knowsTail(key))
            renderer.appendKnownTail(got, r, {r.session_id, r.app, {}, {}});
        else
            renderer.append(got, r, texts, &key);
        // The plain writer always gets the full texts, and serves as the reference for both
        // renderer paths.
        model::appendKernelDetail(want, r, texts);
        // Stops at the first mismatch, and the trace names the iteration i.
        ASSERT_EQ(got.view(), want.view());
    }
}

}  // namespace
}  // namespace mervo
