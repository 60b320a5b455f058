// The in-place writers against the string writers they replaced, kept here as
// they were: thousands of generated rows of every batch type, kernel details
// and event lines must come out byte for byte the same, and so must the
// escaping and the two double forms on their own.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/util/host_identity.h"
#include "json/json.h"
#include "json/line_buffer.h"
#include "model/line_writer.h"
#include "model/models.h"

namespace mervo {
namespace {

// ---- the writers as they were -------------------------------------------------

class OldLineWriter {
public:
    // Appends raw text with no escaping. Callers pass only JSON punctuation, key names and the
    // fixed column lists.
    OldLineWriter& lit(std::string_view text) {
        out_.append(text);
        return *this;
    }
    OldLineWriter& ch(char c) {
        out_.push_back(c);
        return *this;
    }
    // Escaping goes through json::escape. The new writers are held to this same function by the
    // escaping test below.
    OldLineWriter& esc(const std::string& text) {
        out_.append(json::escape(text));
        return *this;
    }
    // Bool is cast to unsigned so true prints as 1. Signed types widen to int64_t and unsigned
    // types to uint64_t, so 8-bit fields print as numbers, not characters. 24 bytes hold the
    // longest result: 20 digits for uint64_t max, or a sign and 19 digits for int64_t min.
    template <typename T>
    OldLineWriter& num(T value) {
        char buf[24];
        std::to_chars_result r;
        if constexpr (std::is_same_v<T, bool>) {
            r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(value));
        } else if constexpr (std::is_signed_v<T>) {
            r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
        } else {
            r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(value));
        }
        out_.append(buf, r.ptr);
        return *this;
    }
    // A non-finite value becomes 0, since JSON has no NaN or infinity. Six significant digits in
    // general form match printf's %.6g, so 0.333333343 prints as 0.333333 and 1e300 as 1e+300.
    OldLineWriter& general(double value) {
        if (!std::isfinite(value)) value = 0.0;
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
        out_.append(buf, r.ptr);
        return *this;
    }
    OldLineWriter& fixed(double value, int decimals) {
        if (!std::isfinite(value)) value = 0.0;
        // Fixed form writes every integer digit. The largest finite double has 309 of them, so 352
        // bytes leave room for a sign, the point and the decimals asked for here.
        char buf[352];
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
        out_.append(buf, r.ptr);
        return *this;
    }
    // Hands the finished line over by move; each writer builds one line.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// A row's values after "dt_ns", comma first.
template <typename Row, typename Fields>
std::string oldBatch(const std::vector<Row>& rows, std::string_view type, const std::string& session, uint64_t id,
                     std::string_view columns, Fields fields, bool with_host = false) {
    // A batch with no rows renders as an empty string. The harness below never passes one, since
    // its smallest count is 1.
    if (rows.empty()) return {};
    // Each row's time is written as its offset from the first row's time. The subtraction is done
    // in uint64_t and cast back, so extreme values wrap instead of overflowing a signed value. For
    // example, base INT64_MIN and ts INT64_MAX give 2^64 - 1, which comes back as -1.
    const int64_t base = rows.front().ts_ns;
    OldLineWriter w;
    w.lit("{\"version\":1,\"type\":\"").lit(type);
    w.lit("\",\"session_id\":\"").esc(session).ch('"');
    // Only the host metric batch passes with_host, adding the local hostname and IP address as
    // escaped strings.
    if (with_host) {
        w.lit(",\"hostname\":\"").esc(getLocalHostname());
        w.lit("\",\"ip_addr\":\"").esc(getLocalIpAddr()).ch('"');
    }
    w.lit(",\"batch_id\":").num(id).lit(",\"base_time_ns\":").num(base);
    w.lit(",\"columns\":[").lit(columns).lit("],\"rows\":[");
    bool first = true;
    for (const Row& r : rows) {
        if (!first) w.ch(',');
        first = false;
        // The first cell of each row is dt_ns. The fields callback then appends the remaining
        // cells, each with its own leading comma.
        w.ch('[').num(static_cast<int64_t>(static_cast<uint64_t>(r.ts_ns) - static_cast<uint64_t>(base)));
        fields(w, r);
        w.ch(']');
    }
    w.lit("]}");
    return w.take();
}

// Appends ",v" for each value.
struct Cells {
    // Functor over the writer that turns a list of row fields into cells.
    OldLineWriter& w;
    template <typename... T>
    void operator()(T... values) {
        ((w.ch(',').num(values)), ...);
    }
};

// Renders one kernel detail line. Grid and block become quoted "(x,y,z)" strings, and the five
// occupancies use the six-significant-digit form.
std::string oldKernelDetail(const KernelDetailRow& r) {
    OldLineWriter w;
    w.lit("{\"version\":1,\"type\":\"kernel_detail\",\"session_id\":\"").esc(r.session_id);
    w.lit("\",\"pid\":").num(r.pid).lit(",\"app\":\"").esc(r.app).lit("\",\"corr_id\":").num(r.corr_id);
    w.lit(",\"grid\":\"(").num(r.grid_x).ch(',').num(r.grid_y).ch(',').num(r.grid_z);
    w.lit(")\",\"block\":\"(").num(r.block_x).ch(',').num(r.block_y).ch(',').num(r.block_z);
    w.lit(")\",\"static_shared\":").num(r.static_shared).lit(",\"local_bytes\":").num(r.local_bytes);
    w.lit(",\"const_bytes\":").num(r.const_bytes).lit(",\"occupancy\":").general(r.occupancy);
    w.lit(",\"reg_occupancy\":").general(r.reg_occupancy).lit(",\"smem_occupancy\":").general(r.smem_occupancy);
    w.lit(",\"warp_occupancy\":").general(r.warp_occupancy).lit(",\"block_occupancy\":").general(r.block_occupancy);
    // limiting_resource is a fixed char array that the tests fill by memcpy without a terminator.
    // strnlen stops at the array size, so a full array is read whole and nothing past it is read.
    const std::string limiting(r.limiting_resource, strnlen(r.limiting_resource, sizeof r.limiting_resource));
    w.lit(",\"limiting_resource\":\"").esc(limiting).lit("\",\"max_active_blocks\":").num(r.max_active_blocks);
    w.lit(",\"local_mem_total_bytes\":").num(r.local_mem_total_bytes);
    w.lit(",\"local_mem_per_thread_bytes\":").num(r.local_mem_per_thread_bytes);
    w.lit(",\"cache_config_requested\":").num(r.cache_config_requested);
    w.lit(",\"cache_config_executed\":").num(r.cache_config_executed);
    w.lit(",\"shared_mem_executed_bytes\":").num(r.shared_mem_executed_bytes);
    w.lit(",\"user_scope\":\"").esc(r.user_scope).lit("\",\"stack_trace\":\"").esc(r.stack_trace).lit("\"}");
    return w.take();
}

// Renders a memset event line. device_id and stream_id are written as numbers inside quotes, so
// they come out as JSON strings; the new writer must produce the same.
std::string oldMemset(const MemsetEvent& e) {
    OldLineWriter w;
    w.lit("{\"type\":\"memset_event\",\"pid\":").num(e.pid).lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id).lit("\",\"name\":\"").esc(e.name);
    w.lit("\",\"platform\":\"").esc(e.platform).lit("\",\"device_id\":\"").num(e.device_id);
    w.lit("\",\"stream_id\":\"").num(e.stream_id).lit("\",\"stack_trace\":\"").esc(e.stack_trace);
    w.lit("\",\"user_scope\":\"").esc(e.user_scope).lit("\",\"scope_depth\":").num(e.scope_depth);
    w.lit(",\"start_ns\":").num(e.start_ns).lit(",\"end_ns\":").num(e.end_ns);
    w.lit(",\"api_start_ns\":").num(e.api_start_ns).lit(",\"api_exit_ns\":").num(e.api_exit_ns);
    w.lit(",\"corr_id\":").num(e.corr_id).lit(",\"bytes\":").num(e.bytes).ch('}');
    return w.take();
}

// Renders a perf metric event line. Percentages use fixed form with 4 decimals, so a NaN
// percentage prints as 0.0000.
std::string oldPerfMetric(const PerfMetricEvent& e) {
    OldLineWriter w;
    w.lit("{\"type\":\"perf_metric_event\",\"pid\":").num(e.pid).lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id).lit("\",\"name\":\"").esc(e.name);
    w.lit("\",\"start_ns\":").num(e.start_ns).lit(",\"end_ns\":").num(e.end_ns);
    w.lit(",\"device_id\":").num(e.device_id).lit(",\"sm_throughput_pct\":").fixed(e.sm_throughput_pct, 4);
    w.lit(",\"l1_hit_rate_pct\":").fixed(e.l1_hit_rate_pct, 4).lit(",\"l2_hit_rate_pct\":").fixed(e.l2_hit_rate_pct, 4);
    w.lit(",\"dram_read_bytes\":").num(e.dram_read_bytes).lit(",\"dram_write_bytes\":").num(e.dram_write_bytes);
    w.lit(",\"tensor_active_pct\":").fixed(e.tensor_active_pct, 4).lit(",\"user_scope\":\"").esc(e.user_scope);
    w.lit("\",\"scope_depth\":").num(e.scope_depth).ch('}');
    return w.take();
}

// Renders a system start line. cpu_pct uses 1 fixed decimal, and devices become a JSON array with
// a comma before every element but the first; an empty list gives "devices":[].
std::string oldSystemStart(const SystemStartEvent& e) {
    OldLineWriter w;
    w.lit("{\"type\":\"system_start\",\"pid\":").num(e.pid).lit(",\"app\":\"").esc(e.app);
    w.lit("\",\"session_id\":\"").esc(e.session_id).lit("\",\"name\":\"").esc(e.name);
    w.lit("\",\"ts_ns\":").num(e.ts_ns).lit(",\"host\":{\"cpu_pct\":").fixed(e.cpu_pct, 1);
    w.lit(",\"ram_used_mib\":").num(e.ram_used_mib).lit(",\"ram_total_mib\":").num(e.ram_total_mib);
    w.lit("},\"devices\":[");
    for (size_t i = 0; i < e.devices.size(); ++i) {
        const DeviceSample& d = e.devices[i];
        if (i) w.ch(',');
        w.lit("{\"id\":").num(d.id).lit(",\"name\":\"").esc(d.name).lit("\",\"uuid\":\"").esc(d.uuid);
        w.lit("\",\"vendor\":\"").esc(d.vendor).lit("\",\"pci_bus\":").num(d.pci_bus);
        w.lit(",\"used_mib\":").num(d.used_mib).lit(",\"free_mib\":").num(d.free_mib);
        w.lit(",\"total_mib\":").num(d.total_mib).lit(",\"util_gpu_pct\":").num(d.util_gpu_pct);
        w.lit(",\"util_mem_pct\":").num(d.util_mem_pct).lit(",\"temp_c\":").num(d.temp_c);
        w.lit(",\"power_mw\":").num(d.power_mw).lit(",\"clk_gfx_mhz\":").num(d.clk_gfx_mhz);
        w.lit(",\"clk_sm_mhz\":").num(d.clk_sm_mhz).lit(",\"clk_mem_mhz\":").num(d.clk_mem_mhz);
        w.lit(",\"throttle_pwr\":").num(d.throttle_pwr).lit(",\"throttle_therm\":").num(d.throttle_therm);
        w.lit(",\"pcie_rx_bw_bps\":").num(d.pcie_rx_bw_bps).lit(",\"pcie_tx_bw_bps\":").num(d.pcie_tx_bw_bps).ch('}');
    }
    w.lit("]}");
    return w.take();
}

// ---- generated values ---------------------------------------------------------

class Gen {
public:
    // A fixed seed makes every run draw the same values, so a failing case comes back on the next
    // run.
    explicit Gen(uint32_t seed) : rng_(seed) {}

    // Edge values often, any bit pattern otherwise, small numbers in between.
    template <typename T>
    T integer() {
        using L = std::numeric_limits<T>;
        // Six cases, equally likely. Case 3 gives 0..19. Case 4 gives -999..0 for signed types and
        // 0..999999, truncated to T, for unsigned ones. The default keeps only the low bits of a
        // 64-bit draw.
        switch (pick(6)) {
            case 0: return L::max();
            case 1: return L::min();
            case 2: return T(0);
            case 3: return static_cast<T>(pick(20));
            // The conditional's common type is uint64_t, so a negative draw wraps there first; the
            // cast to a signed T brings it back. For example, -5 becomes 2^64 - 5 and then -5
            // again.
            case 4: return static_cast<T>(std::is_signed_v<T> ? -static_cast<int64_t>(pick(1000)) : pick(1000000));
            default: return static_cast<T>(rng_());
        }
    }
    template <typename T>
    void fill(T& field) {
        // T is deduced from the field, so each field gets the edge values of its own type.
        field = integer<T>();
    }

    // Occupancy-like ratios, round and ragged decimals, ties, extremes.
    double real() {
        switch (pick(10)) {
            // Multiples of 1/64 from 0 to 1.0: exact binary fractions like the occupancy ratios.
            case 0: return static_cast<double>(pick(65)) / 64.0;
            case 1: return static_cast<double>(pick(100)) / static_cast<double>(1 + pick(99));
            // Halves up to about a million. These include ties such as 999999.5, where six-digit
            // rounding has to settle which way to go.
            case 2: return static_cast<double>(pick(2000000)) / 2.0;                    // halves
            case 3: return static_cast<double>(pick(20000000)) / 1000.0;                // 3 decimals
            // A 64-bit draw scaled by 2^-90 up to 2^29. This spreads magnitudes over many
            // exponents, from tiny fractions to values near 2^93.
            case 4: return std::ldexp(static_cast<double>(rng_()), static_cast<int>(pick(120)) - 90);
            // Recursion gives the negative of any other case. Each call recurses again with
            // probability 1/10, so it ends.
            case 5: return -real();
            case 6: {
                // A fixed list of boundary values. It includes negative zero, whose sign must
                // survive, and 5e-324, the smallest positive subnormal double.
                static const double kOdd[] = {0.0,     -0.0,     1e-4,   9.99999e-5, 0.00099999949, 999999.5,
                                              999999.4, 1e6,     1e300,  5e-324,     0.5,           0.05,
                                              99.04,    0.333333343, 123456.5, 1234565.0, 0.00012345650000000001};
                return kOdd[pick(sizeof kOdd / sizeof kOdd[0])];
            }
            case 7: {
                // NaN and both infinities. Every writer must map them to 0.
                const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity()};
                return special[pick(3)];
            }
            // A value that has been through float, as the occupancy fields have, with the extra
            // binary digits float conversion leaves behind.
            case 8: return static_cast<double>(static_cast<float>(std::uniform_real_distribution<double>(0, 1)(rng_)));
            default: return std::uniform_real_distribution<double>(-1e7, 1e7)(rng_);
        }
    }
    // Narrowing keeps NaN and infinities non-finite; values beyond float's range become infinity.
    float realFloat() { return static_cast<float>(real()); }

    // ASCII mostly, with quotes, backslashes, control bytes, well-formed
    // UTF-8 and bytes of no well-formed sequence; long runs sometimes.
    std::string text() {
        std::string s;
        // One time in four the length is up to 299, otherwise up to 39. The last piece appended
        // may make the text a few bytes longer than n.
        const size_t n = pick(4) == 0 ? pick(300) : pick(40);
        static const char* const kPieces[] = {"\"", "\\", "\n", "\t", "\r", "\x01", "\x1f", "\x7f",
                                              "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3",
                                              "\xff", "\xed\xa0\x80", "\xe0\x80\xaf", "|"};
        while (s.size() < n) {
            // One character in eight is a special piece; the rest is printable ASCII from ' ' to
            // '~' (95 characters).
            if (pick(8) == 0)
                s += kPieces[pick(sizeof kPieces / sizeof kPieces[0])];
            else
                s += static_cast<char>(' ' + pick(95));
        }
        return s;
    }

    // pick(0) returns 0 instead of dividing by zero. Otherwise the result is a modulo of a 64-bit
    // draw, in 0..n-1.
    uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

private:
    std::mt19937_64 rng_;
};

// Rows per batch and lines per test.
constexpr int kRows = 3000;

// Checks one batch model against its old string form. Model is the new type, Row its row type,
// Fill fills the fields after ts_ns, and Old renders the old form.
template <typename Model, typename Row, typename Fill, typename Old>
void expectBatchSame(const char* name, Fill fill, Old old) {
    SCOPED_TRACE(name);
    // The seed comes from the batch name, so each call draws its own sequence of values.
    Gen g(static_cast<uint32_t>(std::hash<std::string_view>{}(name)));
    std::vector<Row> rows(kRows);
    for (Row& r : rows) {
        // Random 64-bit times, extremes included, make the dt_ns subtraction wrap.
        r.ts_ns = g.integer<int64_t>();
        fill(g, r);
    }
    // Lines of many sizes: one row, a few, all of them.
    for (size_t count : {size_t{1}, size_t{7}, rows.size()}) {
        // Each line takes a prefix of the same rows, so the one-row line is the first row of the
        // larger ones.
        const std::vector<Row> part(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
        const std::string session = g.text();
        const uint64_t id = g.integer<uint64_t>();
        const std::string expected = old(part, session, id);
        // Two models are built: one renders to a string, and a second appends to the buffer below.
        EXPECT_EQ(Model(part, session, id).buildJson(), expected);
        // Appended after what the buffer holds already, as the logger's reused buffer does.
        json::LineBuffer out;
        out.append("prefix");
        Model(part, session, id).appendJson(out);
        // A match shows appendJson adds after the buffer's contents without touching them.
        EXPECT_EQ(out.view(), "prefix" + expected);
    }
}

TEST(LineWriterEquivalence, EveryBatchTypeMatchesTheStringWriterByteForByte) {
    // Old kernel batch renderer, shared by the two kernel calls below.
    const auto oldKernelBatch = [](const auto& rows, const std::string& s, uint64_t id) {
        return oldBatch(rows, "kernel_event_batch", s, id,
                        R"("dt_ns","kernel_id","stream_id","duration_ns","corr_id","dyn_shared","num_regs","has_details","external_kind","external_id")",
                        [](OldLineWriter& w, const KernelBatchRow& r) {
                            Cells{w}(r.kernel_id, r.stream_id, r.duration_ns, r.corr_id, r.dyn_shared, r.num_regs,
                                     r.has_details, r.external_kind, r.external_id);
                        });
    };
    expectBatchSame<model::KernelEventBatchModel, KernelBatchRow>(
        "kernel",
        [](Gen& g, KernelBatchRow& r) {
            // The built-in comma operator runs the fills left to right, so the generator's draws
            // land on the fields in the same order on every run.
            g.fill(r.kernel_id), g.fill(r.stream_id), g.fill(r.duration_ns), g.fill(r.corr_id), g.fill(r.dyn_shared);
            g.fill(r.num_regs), g.fill(r.has_details), g.fill(r.external_kind), g.fill(r.external_id);
        },
        oldKernelBatch);
    // Kernels of a program: each value mostly the one it had, sometimes another,
    // so that runs of rows share some values and differ in the rest.
    expectBatchSame<model::KernelEventBatchModel, KernelBatchRow>(
        "kernel, values that repeat",
        [](Gen& g, KernelBatchRow& r) {
            // One time in six the field gets a random value of its own type, otherwise the usual
            // one. For example, kernel_id is 3 in about five rows out of six.
            const auto mostly = [&g](auto& field, auto usual) {
                field = g.pick(6) == 0 ? g.integer<std::remove_reference_t<decltype(field)>>() : usual;
            };
            mostly(r.kernel_id, 3u), mostly(r.stream_id, 7u), g.fill(r.duration_ns), g.fill(r.corr_id);
            mostly(r.dyn_shared, 0), mostly(r.num_regs, 32), mostly(r.has_details, uint8_t{1});
            mostly(r.external_kind, uint8_t{0}), mostly(r.external_id, uint64_t{0});
        },
        oldKernelBatch);
    // Memcpy batch: five fields after dt_ns, in the order of its column list.
    expectBatchSame<model::MemcpyEventBatchModel, MemcpyBatchRow>(
        "memcpy",
        [](Gen& g, MemcpyBatchRow& r) {
            g.fill(r.stream_id), g.fill(r.duration_ns), g.fill(r.bytes), g.fill(r.copy_kind), g.fill(r.corr_id);
        },
        [](const auto& rows, const std::string& s, uint64_t id) {
            return oldBatch(rows, "memcpy_event_batch", s, id,
                            R"("dt_ns","stream_id","duration_ns","bytes","copy_kind","corr_id")",
                            [](OldLineWriter& w, const MemcpyBatchRow& r) {
                                Cells{w}(r.stream_id, r.duration_ns, r.bytes, r.copy_kind, r.corr_id);
                            });
        });
    // Scope batch: four fields after dt_ns.
    expectBatchSame<model::ScopeEventBatchModel, ScopeBatchRow>(
        "scope",
        [](Gen& g, ScopeBatchRow& r) { g.fill(r.scope_instance_id), g.fill(r.name_id), g.fill(r.event_type), g.fill(r.depth); },
        [](const auto& rows, const std::string& s, uint64_t id) {
            return oldBatch(rows, "scope_event_batch", s, id,
                            R"("dt_ns","scope_instance_id","name_id","event_type","depth")",
                            [](OldLineWriter& w, const ScopeBatchRow& r) {
                                Cells{w}(r.scope_instance_id, r.name_id, r.event_type, r.depth);
                            });
        });
    // Profile sample batch, the widest list of plain integer cells here: eleven after dt_ns.
    expectBatchSame<model::ProfileSampleBatchModel, ProfileSampleBatchRow>(
        "profile",
        [](Gen& g, ProfileSampleBatchRow& r) {
            g.fill(r.corr_id), g.fill(r.device_id), g.fill(r.function_id), g.fill(r.pc_offset), g.fill(r.metric_id);
            g.fill(r.metric_value), g.fill(r.stall_reason), g.fill(r.sample_kind), g.fill(r.scope_name_id);
            g.fill(r.source_file_id), g.fill(r.source_line);
        },
        [](const auto& rows, const std::string& s, uint64_t id) {
            return oldBatch(
                rows, "profile_sample_batch", s, id,
                R"("dt_ns","corr_id","device_id","function_id","pc_offset","metric_id","metric_value","stall_reason","sample_kind","scope_name_id","source_file_id","source_line")",
                [](OldLineWriter& w, const ProfileSampleBatchRow& r) {
                    Cells{w}(r.corr_id, r.device_id, r.function_id, r.pc_offset, r.metric_id, r.metric_value,
                             r.stall_reason, r.sample_kind, r.scope_name_id, r.source_file_id, r.source_line);
                });
        });
    // Synchronization batch: seven fields after dt_ns.
    expectBatchSame<model::SynchronizationEventBatchModel, SynchronizationEventBatchRow>(
        "sync",
        [](Gen& g, SynchronizationEventBatchRow& r) {
            g.fill(r.duration_ns), g.fill(r.sync_type), g.fill(r.stream_id), g.fill(r.event_id), g.fill(r.context_id);
            g.fill(r.corr_id), g.fill(r.function_id);
        },
        [](const auto& rows, const std::string& s, uint64_t id) {
            return oldBatch(rows, "synchronization_event_batch", s, id,
                            R"("dt_ns","duration_ns","sync_type","stream_id","event_id","context_id","corr_id","function_id")",
                            [](OldLineWriter& w, const SynchronizationEventBatchRow& r) {
                                Cells{w}(r.duration_ns, r.sync_type, r.stream_id, r.event_id, r.context_id, r.corr_id,
                                         r.function_id);
                            });
        });
    // Memory allocation batch: eight fields after dt_ns, address included at full 64-bit range.
    expectBatchSame<model::MemoryAllocEventBatchModel, MemoryAllocEventBatchRow>(
        "alloc",
        [](Gen& g, MemoryAllocEventBatchRow& r) {
            g.fill(r.duration_ns), g.fill(r.memory_op), g.fill(r.memory_kind), g.fill(r.address), g.fill(r.bytes);
            g.fill(r.device_id), g.fill(r.stream_id), g.fill(r.corr_id);
        },
        [](const auto& rows, const std::string& s, uint64_t id) {
            return oldBatch(rows, "memory_alloc_event_batch", s, id,
                            R"("dt_ns","duration_ns","memory_op","memory_kind","address","bytes","device_id","stream_id","corr_id")",
                            [](OldLineWriter& w, const MemoryAllocEventBatchRow& r) {
                                Cells{w}(r.duration_ns, r.memory_op, r.memory_kind, r.address, r.bytes, r.device_id,
                                         r.stream_id, r.corr_id);
                            });
        });
    // Every field extended, so the longest row form is the one compared.
    expectBatchSame<model::DeviceMetricBatchModel, DeviceMetricBatchRow>(
        "device metric",
        [](Gen& g, DeviceMetricBatchRow& r) {
            g.fill(r.device_id), g.fill(r.gpu_util), g.fill(r.mem_util), g.fill(r.temp_c), g.fill(r.power_mw);
            g.fill(r.used_mib), g.fill(r.total_mib), g.fill(r.clock_sm), g.fill(r.fan_speed_pct), g.fill(r.temp_mem_c);
            g.fill(r.temp_junction_c), g.fill(r.voltage_mv), g.fill(r.energy_uj), g.fill(r.clock_mem);
            g.fill(r.pcie_bw_bps), g.fill(r.ecc_corrected), g.fill(r.ecc_uncorrected);
            // Setting the low bit makes voltage_mv odd, so it is nonzero in every row.
            r.voltage_mv |= 1;
        },
        [](const auto& rows, const std::string& s, uint64_t id) {
            return oldBatch(
                rows, "device_metric_batch", s, id,
                R"("dt_ns","device_id","gpu_util","mem_util","temp_c","power_mw","used_mib","total_mib","clock_sm","fan_speed_pct","temp_mem_c","temp_junction_c","voltage_mv","energy_uj","clock_mem","pcie_bw_bps","ecc_corrected","ecc_uncorrected")",
                [](OldLineWriter& w, const DeviceMetricBatchRow& r) {
                    Cells{w}(r.device_id, r.gpu_util, r.mem_util, r.temp_c, r.power_mw, r.used_mib, r.total_mib,
                             r.clock_sm, r.fan_speed_pct, r.temp_mem_c, r.temp_junction_c, r.voltage_mv, r.energy_uj,
                             r.clock_mem, r.pcie_bw_bps, r.ecc_corrected, r.ecc_uncorrected);
                });
        });
    // Host metric batch, the only one rendered with hostname and IP address.
    expectBatchSame<model::HostMetricBatchModel, HostMetricBatchRow>(
        "host metric",
        [](Gen& g, HostMetricBatchRow& r) { g.fill(r.cpu_pct_x100), g.fill(r.ram_used_mib), g.fill(r.ram_total_mib); },
        [](const auto& rows, const std::string& s, uint64_t id) {
            return oldBatch(
                rows, "host_metric_batch", s, id, R"("dt_ns","cpu_pct_x100","ram_used_mib","ram_total_mib")",
                [](OldLineWriter& w, const HostMetricBatchRow& r) {
                    Cells{w}(r.cpu_pct_x100, r.ram_used_mib, r.ram_total_mib);
                },
                /*with_host=*/true);
        });
}

TEST(LineWriterEquivalence, KernelDetailsMatchTheStringWriterByteForByte) {
    // Each iteration builds a fresh row with its own integers, floats and texts, and compares both
    // kernel detail paths.
    Gen g(43);
    for (int i = 0; i < kRows; ++i) {
        KernelDetailRow r;
        g.fill(r.corr_id), g.fill(r.pid), g.fill(r.grid_x), g.fill(r.grid_y), g.fill(r.grid_z), g.fill(r.block_x);
        g.fill(r.block_y), g.fill(r.block_z), g.fill(r.static_shared), g.fill(r.local_bytes), g.fill(r.const_bytes);
        r.occupancy = g.realFloat(), r.reg_occupancy = g.realFloat(), r.smem_occupancy = g.realFloat();
        r.warp_occupancy = g.realFloat(), r.block_occupancy = g.realFloat();
        const std::string limiting = g.text();
        // Copies at most the array's size, with no terminator when the text fills it.
        std::memcpy(r.limiting_resource, limiting.data(), std::min(limiting.size(), sizeof r.limiting_resource));
        g.fill(r.max_active_blocks), g.fill(r.local_mem_total_bytes), g.fill(r.local_mem_per_thread_bytes);
        g.fill(r.cache_config_requested), g.fill(r.cache_config_executed), g.fill(r.shared_mem_executed_bytes);
        r.session_id = g.text(), r.app = g.text(), r.user_scope = g.text(), r.stack_trace = g.text();
        SCOPED_TRACE(i);
        const std::string expected = oldKernelDetail(r);
        // ASSERT stops at the first differing line; SCOPED_TRACE reports its index.
        ASSERT_EQ(model::KernelDetailModel(r).buildJson(), expected);
        // The collector's form: the texts given beside the row's numbers.
        KernelDetailRow numbers = r;
        // The row's texts are replaced, so a match proves appendKernelDetail takes the texts from
        // its last argument and not from the row.
        numbers.session_id = numbers.app = numbers.user_scope = numbers.stack_trace = "unused";
        json::LineBuffer out;
        model::appendKernelDetail(out, numbers, {r.session_id, r.app, r.user_scope, r.stack_trace});
        ASSERT_EQ(out.view(), expected);
    }
}

// The collector's renderer keeps the parts that repeat: lines of a few
// kernel shapes, in turn, under sessions that change now and then (and a
// shape that differs from a kept one in a single number), with scope and
// stack texts given or named by a key, must come out as the string writer
// wrote each of them.
TEST(LineWriterEquivalence, KernelDetailsRenderedWithKeptPartsMatchTheStringWriter) {
    Gen g(44);
    // Twelve kernel shapes: the numeric part of a kernel detail row, without ids or texts.
    std::vector<KernelDetailRow> shapes(12);
    for (KernelDetailRow& r : shapes) {
        g.fill(r.grid_x), g.fill(r.grid_y), g.fill(r.grid_z), g.fill(r.block_x), g.fill(r.block_y), g.fill(r.block_z);
        g.fill(r.static_shared), g.fill(r.local_bytes), g.fill(r.const_bytes);
        r.occupancy = g.realFloat(), r.reg_occupancy = g.realFloat(), r.smem_occupancy = g.realFloat();
        r.warp_occupancy = g.realFloat(), r.block_occupancy = g.realFloat();
        const std::string limiting = g.text();
        std::memcpy(r.limiting_resource, limiting.data(), std::min(limiting.size(), sizeof r.limiting_resource));
        g.fill(r.max_active_blocks), g.fill(r.local_mem_total_bytes), g.fill(r.local_mem_per_thread_bytes);
        g.fill(r.cache_config_requested), g.fill(r.cache_config_executed), g.fill(r.shared_mem_executed_bytes);
    }
    // One number apart from the first shape, each in turn.
    shapes[1] = shapes[0], shapes[1].block_occupancy = shapes[0].block_occupancy == 0.25f ? 0.75f : 0.25f;
    shapes[2] = shapes[0], shapes[2].limiting_resource[15] = 'x';
    // Flipping the low bit always changes the value.
    shapes[3] = shapes[0], shapes[3].shared_mem_executed_bytes ^= 1;
    shapes[4] = shapes[0], shapes[4].grid_x ^= 1;
    // Six scope and stack pairs. Pair 1 is empty in both texts.
    std::vector<std::pair<std::string, std::string>> tails(6);
    for (auto& [scope, stack] : tails) scope = g.text(), stack = g.text();
    tails[1] = {"", ""};
    model::KernelDetailRenderer renderer;
    std::string session = g.text(), app = g.text();
    int32_t pid = 0;
    json::LineBuffer out;
    for (int i = 0; i < kRows; ++i) {
        SCOPED_TRACE(i);
        // Prime periods (97, 89 and 83) change the session, app and pid at different rates, so
        // their changes mostly fall on different lines. All three change at i = 0.
        if (i % 97 == 0) session = g.text();
        if (i % 89 == 0) app = g.text();
        if (i % 83 == 0) g.fill(pid);
        // Halfway through, the renderer's kept parts are cleared, and the lines after that must
        // still match.
        if (i == 1000) renderer.clear();
        // Lines at multiples of 7 step through all 12 shapes (i / 7 % 12). The other lines cycle
        // through shapes 0 to 4, so shape 0 and its one-field neighbours follow each other
        // closely. For example, i = 14 takes shape 2 and i = 15 takes shape 0.
        KernelDetailRow r = shapes[(i % 7 == 0) ? static_cast<size_t>(i / 7) % shapes.size() : static_cast<size_t>(i) % 5];
        // A fresh corr_id on every line, so no two lines are the same.
        g.fill(r.corr_id);
        r.pid = pid, r.session_id = session, r.app = app;
        // The buffer is reused but cleared, so each comparison covers one line only.
        out.clear();
        // Every third line gives its texts directly, with no key.
        if (i % 3 == 0) {
            r.user_scope = g.text(), r.stack_trace = g.text();
            renderer.append(out, r, {r.session_id, r.app, r.user_scope, r.stack_trace});
        } else {
            // Texts named by a key, in runs: the collector gives them only when the key is new.
            const size_t pick = static_cast<size_t>(i / 4) % tails.size();
            r.user_scope = tails[pick].first, r.stack_trace = tails[pick].second;
            // Only pick varies between keys, so each tail pair has exactly one key.
            const model::KernelDetailRenderer::TailKey key{{pick, 7, 0}, {'k'}};
            // A known tail both ways: as the collector writes it, and through append's own check.
            if (renderer.knowsTail(key) && i % 2 == 0)
                renderer.appendKnownTail(out, r, {r.session_id, r.app, {}, {}});
            else if (renderer.knowsTail(key))
                renderer.append(out, r, {r.session_id, r.app, {}, {}}, &key);
            else
                renderer.append(out, r, {r.session_id, r.app, r.user_scope, r.stack_trace}, &key);
        }
        // The old writer reads r, whose texts are always the real ones, so the expected line does
        // not depend on the path taken.
        ASSERT_EQ(out.view(), oldKernelDetail(r));
    }
}

TEST(LineWriterEquivalence, EventLinesMatchTheStringWriterByteForByte) {
    // Each iteration checks three event types in turn, all drawn from one generator.
    Gen g(7);
    for (int i = 0; i < kRows; ++i) {
        SCOPED_TRACE(i);
        MemsetEvent m;
        g.fill(m.pid), g.fill(m.device_id), g.fill(m.stream_id), g.fill(m.start_ns), g.fill(m.end_ns);
        g.fill(m.api_start_ns), g.fill(m.api_exit_ns), g.fill(m.corr_id), g.fill(m.scope_depth), g.fill(m.bytes);
        m.app = g.text(), m.name = g.text(), m.platform = g.text(), m.session_id = g.text();
        m.user_scope = g.text(), m.stack_trace = g.text();
        // Memset lines: quoted device and stream ids, and texts with every escape case.
        ASSERT_EQ(model::MemsetEventModel(m).buildJson(), oldMemset(m));

        PerfMetricEvent p;
        g.fill(p.pid), g.fill(p.start_ns), g.fill(p.end_ns), g.fill(p.device_id), g.fill(p.dram_read_bytes);
        g.fill(p.dram_write_bytes), g.fill(p.scope_depth);
        p.sm_throughput_pct = g.real(), p.l1_hit_rate_pct = g.real(), p.l2_hit_rate_pct = g.real();
        p.tensor_active_pct = g.real();
        p.app = g.text(), p.session_id = g.text(), p.name = g.text(), p.user_scope = g.text();
        // Perf metric lines: all four percentages come from real(), so NaN, infinities and ties
        // reach the 4-decimal fixed form.
        ASSERT_EQ(model::PerfMetricModel(p).buildJson(), oldPerfMetric(p));

        SystemStartEvent s;
        g.fill(s.pid), g.fill(s.ts_ns), g.fill(s.ram_used_mib), g.fill(s.ram_total_mib);
        s.cpu_pct = g.real(), s.app = g.text(), s.name = g.text(), s.session_id = g.text();
        // Zero, one or two devices, so the empty array and the comma between elements are both
        // covered.
        s.devices.resize(g.pick(3));
        for (DeviceSample& d : s.devices) {
            g.fill(d.id), g.fill(d.pci_bus), g.fill(d.free_mib), g.fill(d.total_mib), g.fill(d.used_mib);
            g.fill(d.util_gpu_pct), g.fill(d.util_mem_pct), g.fill(d.temp_c), g.fill(d.power_mw), g.fill(d.clk_gfx_mhz);
            g.fill(d.clk_sm_mhz), g.fill(d.clk_mem_mhz), g.fill(d.throttle_pwr), g.fill(d.throttle_therm);
            g.fill(d.pcie_rx_bw_bps), g.fill(d.pcie_tx_bw_bps);
            d.name = g.text(), d.uuid = g.text(), d.vendor = g.text();
        }
        // System start lines: nested host object, device array, and cpu_pct with one fixed
        // decimal.
        ASSERT_EQ(model::SystemStartModel(s).buildJson(), oldSystemStart(s));
    }
}

// The pieces on their own, over many more values than the lines above carry.
TEST(LineWriterEquivalence, EscapingAndDoubleFormsMatchTheLibraryConversions) {
    Gen g(1);
    // 100000 random texts and doubles, far more than the line tests draw.
    for (int i = 0; i < 100000; ++i) {
        const std::string text = g.text();
        // The buffer is sized for the worst growth per input byte given by json::kEscapeGrowth.
        // The + 1 keeps it nonempty when the text is empty.
        std::string out(json::kEscapeGrowth * text.size() + 1, '\0');
        // escapeTo returns the end of what it wrote; the span from the buffer start to that point
        // is compared with json::escape.
        const char* end = json::escapeTo(out.data(), text.data(), text.size());
        ASSERT_EQ(std::string_view(out.data(), static_cast<size_t>(end - out.data())), json::escape(text)) << text;

        const double v = g.real();
        // NaN and infinities become 0 before printf, matching what the writer is expected to do
        // with them.
        const double finite = std::isfinite(v) ? v : 0.0;
        // 512 bytes hold %.*f of the largest doubles: up to 309 integer digits, a sign, a point
        // and 9 decimals.
        char expect[512];
        std::snprintf(expect, sizeof expect, "%.6g", finite);
        model::detail::LineWriter general;
        general.general(v);
        ASSERT_EQ(general.str(), expect) << v;
        // Decimal counts 0, 1, 4 and 9 include the 4 and 1 used by the event lines.
        for (int decimals : {0, 1, 4, 9}) {
            std::snprintf(expect, sizeof expect, "%.*f", decimals, finite);
            model::detail::LineWriter fixed;
            fixed.fixed(v, decimals);
            ASSERT_EQ(fixed.str(), expect) << v << " with " << decimals;
        }
    }
}

// Each integer type at every digit count's edges (a power of ten and the value
// before it), its extremes, and random values of every width, against the
// library's conversion.
template <typename T>
void ExpectIntegersMatchTheLibrary(std::mt19937_64& rng) {
    // Extremes, zero and one come first, before the digit-count edges.
    std::vector<T> values = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T{0}, T{1}};
    // Walks powers of ten up to T's maximum. For uint8_t that is 1, 10 and 100, adding 0,1,2,
    // 9,10,11 and 99,100,101; then 1000 exceeds 255 and the loop ends.
    for (uint64_t p = 1; p != 0 && p <= static_cast<uint64_t>(std::numeric_limits<T>::max());) {
        for (uint64_t v : {p - 1, p, p + 1}) {
            if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) continue;
            values.push_back(static_cast<T>(v));
            // Signed types also get the negated value, so negative digit-count edges are covered.
            if constexpr (std::is_signed_v<T>) values.push_back(static_cast<T>(-static_cast<T>(v)));
        }
        // Stops before p * 10 would overflow uint64_t; for the 64-bit types the last power tried
        // is 10^19.
        if (p > std::numeric_limits<uint64_t>::max() / 10) break;
        p *= 10;
    }
    // Shifting by a random 0..63 bits gives values of every width, which the cast then truncates
    // to T.
    for (int i = 0; i < 2000; ++i) values.push_back(static_cast<T>(rng() >> (rng() % 64)));
    for (const T v : values) {
        char expect[32];
        // The library's to_chars is the expected text.
        const char* end = std::to_chars(expect, expect + sizeof expect, v).ptr;
        model::detail::LineWriter w;
        w.num(v);
        // Unary plus prints 8-bit values as numbers in the failure message.
        ASSERT_EQ(w.str(), std::string_view(expect, static_cast<size_t>(end - expect))) << +v;
    }
}

TEST(LineWriterEquivalence, IntegersMatchTheLibraryConversion) {
    std::mt19937_64 rng(7);
    ExpectIntegersMatchTheLibrary<int8_t>(rng);
    ExpectIntegersMatchTheLibrary<uint8_t>(rng);
    ExpectIntegersMatchTheLibrary<int16_t>(rng);
    ExpectIntegersMatchTheLibrary<uint16_t>(rng);
    ExpectIntegersMatchTheLibrary<int32_t>(rng);
    ExpectIntegersMatchTheLibrary<uint32_t>(rng);
    ExpectIntegersMatchTheLibrary<int64_t>(rng);
    ExpectIntegersMatchTheLibrary<uint64_t>(rng);
    // long long and unsigned long long may be types distinct from int64_t and uint64_t on some
    // platforms, so they are checked on their own.
    ExpectIntegersMatchTheLibrary<long long>(rng);
    ExpectIntegersMatchTheLibrary<unsigned long long>(rng);
}

}  // namespace
}  // namespace mervo
