/*
 * Renders batch lines and kernel_detail lines into a line buffer. renderBatch writes a shared
 * header through writeHeader, then each row into room reserved from the buffer through a Cursor,
 * with its time as an offset from the first row's ts_ns; each model's lambda appends the remaining
 * values in its column order. A kernel_detail line is four parts (head, corr_id, shape, tail):
 * appendKernelDetail writes them in one pass, while KernelDetailRenderer keeps rendered heads, up
 * to 8 shapes, 128 tails and one joined shape-and-tail text, so a repeated kernel costs a few
 * copies. Each kept text has its flag cleared before it is rewritten and set only after, so a flag
 * that is set always means its text is complete.
 */
#include "model/batch_models.h"

#include <cstring>

#include "core/util/host_identity.h"
#include "model/line_writer.h"

namespace mervo::model {
namespace {

using detail::LineWriter;
using detail::Cursor;

// Header up to and including the opening bracket of "rows".
void writeHeader(LineWriter& w, std::string_view type, const std::string& session_id,
                 uint64_t batch_id, int64_t base, std::string_view columns, bool with_host) {
    // The type name goes through lit, not esc, so it must be a fixed name that needs no escaping.
    w.lit("{\"version\":1,\"type\":\"").lit(type);
    w.lit("\",\"session_id\":\"").esc(session_id).ch('"');
    // Only the host metric batch passes with_host; the hostname and address are escaped because
    // they come from the system.
    if (with_host) {
        w.lit(",\"hostname\":\"").esc(getLocalHostname());
        w.lit("\",\"ip_addr\":\"").esc(getLocalIpAddr()).ch('"');
    }
    w.lit(",\"batch_id\":").num(batch_id);
    w.lit(",\"base_time_ns\":").num(base);
    // The column list is copied as it is: each model passes quoted names, the first being "dt_ns".
    w.lit(",\"columns\":[").lit(columns);
    w.lit("],\"rows\":[");
}

// Renders every row with `row(b, r)`, which appends the values after "dt_ns".
template <typename Row, typename RowFn>
void renderBatch(json::LineBuffer& out, const std::vector<Row>& rows, std::string_view type,
                 const std::string& session_id, uint64_t batch_id, std::string_view columns, RowFn row,
                 bool with_host = false) {
    // An empty batch writes nothing, not even a header, so the line stays empty.
    if (rows.empty()) return;
    // The first row's timestamp, not the smallest one, is the base, so unsorted rows give negative
    // offsets: with ts_ns 1000, 1250 and 900, dt_ns is 0, 250 and -100.
    const int64_t base = rows.front().ts_ns;
    LineWriter w(out);
    writeHeader(w, type, session_id, batch_id, base, columns, with_host);
    bool first = true;
    for (const Row& r : rows) {
        // Each row reserves kRowRoom bytes afresh, and setEnd keeps only what the cursor wrote; a
        // row's lambda must therefore fit within kRowRoom.
        Cursor b(out.room(Cursor::kRowRoom));
        if (!first) b.ch(',');
        first = false;
        b.ch('[');
        // Wrapping difference, so extreme timestamps cannot overflow.
        b.put(static_cast<int64_t>(static_cast<uint64_t>(r.ts_ns) - static_cast<uint64_t>(base)));
        // The lambda's values must match the column names one for one, because rows carry no keys.
        row(b, r);
        b.ch(']');
        out.setEnd(b.end());
    }
    w.lit("]}");
}

}  // namespace

namespace {

// The text of a run of a row's values, kept while the next row's are the same:
// the values that stay the same from kernel to kernel (its id and stream, its
// registers and tags) are copied rather than written again.
template <size_t W, typename Key>
struct KeptValues {
    // False until the first put, so the zero key never matches a real key by chance.
    bool kept = false;
    Key key{};
    size_t size = 0;
    // Whatever write produces must fit in W bytes; the sizes are chosen where the type is used.
    char text[W] = {};
    // The values' text at `b`, `write` making it when the key changed.
    template <typename Write>
    void put(Cursor& b, const Key& now, Write write) {
        // Keys are compared as raw bytes, so a Key type must have no padding, which the
        // static_assert below checks for the kernel keys.
        if (!kept || std::memcmp(&key, &now, sizeof key) != 0) {
            Cursor t(text);
            write(t);
            size = static_cast<size_t>(t.end() - text);
            key = now;
            kept = true;
        }
        // Copies the kept text into the row, whether it was just written or kept from an earlier
        // row.
        b.rawPadded(text, size);
    }
};

}  // namespace

void KernelEventBatchModel::appendJson(json::LineBuffer& out) const {
    struct Ids {
        uint32_t kernel_id, stream_id;
    };
    struct Tags {
        int32_t dyn_shared, num_regs;
        uint32_t has_details, external_kind;
        uint64_t external_id;
    };
    // The 8 and 24 byte sizes are exactly the sums of the members, so memcmp sees no padding bytes
    // of unknown value.
    static_assert(sizeof(Ids) == 8 && sizeof(Tags) == 24);  // no padding: compared as bytes
    // ",<kernel_id>,<stream_id>,": 23 bytes at most; ",<dyn_shared>,...,<external_id>]": 54.
    KeptValues<32, Ids> ids;
    KeptValues<64, Tags> tags;
    // Three plain integers (dt, duration, corr_id) at 21 bytes each, plus both kept texts at their
    // full sizes, must fit in one row's room.
    static_assert(Cursor::kRowRoom >= 21 * 3 + 32 + 64);
    renderBatch(
        out, *rows_, "kernel_event_batch", session_id_, batch_id_,
        R"("dt_ns","kernel_id","stream_id","duration_ns","corr_id","dyn_shared","num_regs","has_details","external_kind","external_id")",
        [&ids, &tags](Cursor& b, const KernelBatchRow& r) {
            // next puts a comma before its value, while dt was written with put; the ids text ends
            // in a comma, so the duration follows with put. A row may read
            // [120,7,3,4500,88,0,32,1,0,0], where the kept ids text is ",7,3,".
            ids.put(b, Ids{r.kernel_id, r.stream_id},
                    [&r](Cursor& t) { t.next(r.kernel_id).next(r.stream_id).ch(','); });
            b.put(r.duration_ns).next(r.corr_id);
            // The tags come after corr_id in the column order and close the row's values, so
            // consecutive kernels with equal tags copy all five values at once.
            tags.put(b, Tags{r.dyn_shared, r.num_regs, r.has_details, r.external_kind, r.external_id},
                     [&r](Cursor& t) {
                         t.next(r.dyn_shared).next(r.num_regs);
                         t.next(r.has_details).next(r.external_kind).next(r.external_id);
                     });
        });
}

void MemcpyEventBatchModel::appendJson(json::LineBuffer& out) const {
    renderBatch(out, *rows_, "memcpy_event_batch", session_id_, batch_id_,
                       R"("dt_ns","stream_id","duration_ns","bytes","copy_kind","corr_id")",
        [](Cursor& b, const MemcpyBatchRow& r) {
                           b.next(r.stream_id).next(r.duration_ns);
                           b.next(r.bytes).next(r.copy_kind);
                           b.next(r.corr_id);
                       });
}

void ScopeEventBatchModel::appendJson(json::LineBuffer& out) const {
    renderBatch(out, *rows_, "scope_event_batch", session_id_, batch_id_,
                       R"("dt_ns","scope_instance_id","name_id","event_type","depth")",
        [](Cursor& b, const ScopeBatchRow& r) {
                           b.next(r.scope_instance_id).next(r.name_id);
                           b.next(r.event_type).next(r.depth);
                       });
}

void ProfileSampleBatchModel::appendJson(json::LineBuffer& out) const {
    renderBatch(
        out, *rows_, "profile_sample_batch", session_id_, batch_id_,
        R"("dt_ns","corr_id","device_id","function_id","pc_offset","metric_id","metric_value","stall_reason","sample_kind","scope_name_id","source_file_id","source_line")",
        [](Cursor& b, const ProfileSampleBatchRow& r) {
            b.next(r.corr_id).next(r.device_id).next(r.function_id);
            b.next(r.pc_offset).next(r.metric_id).next(r.metric_value);
            b.next(r.stall_reason).next(r.sample_kind);
            b.next(r.scope_name_id).next(r.source_file_id);
            b.next(r.source_line);
        });
}

void SynchronizationEventBatchModel::appendJson(json::LineBuffer& out) const {
    renderBatch(
        out, *rows_, "synchronization_event_batch", session_id_, batch_id_,
        R"("dt_ns","duration_ns","sync_type","stream_id","event_id","context_id","corr_id","function_id")",
        [](Cursor& b, const SynchronizationEventBatchRow& r) {
            b.next(r.duration_ns).next(r.sync_type).next(r.stream_id);
            b.next(r.event_id).next(r.context_id).next(r.corr_id);
            b.next(r.function_id);
        });
}

void MemoryAllocEventBatchModel::appendJson(json::LineBuffer& out) const {
    renderBatch(
        out, *rows_, "memory_alloc_event_batch", session_id_, batch_id_,
        R"("dt_ns","duration_ns","memory_op","memory_kind","address","bytes","device_id","stream_id","corr_id")",
        [](Cursor& b, const MemoryAllocEventBatchRow& r) {
            b.next(r.duration_ns).next(r.memory_op).next(r.memory_kind);
            b.next(r.address).next(r.bytes).next(r.device_id);
            b.next(r.stream_id).next(r.corr_id);
        });
}

void DeviceMetricBatchModel::appendJson(json::LineBuffer& out) const {
    static constexpr std::string_view kBase =
        R"("dt_ns","device_id","gpu_util","mem_util","temp_c","power_mw","used_mib","total_mib","clock_sm")";
    static constexpr std::string_view kExtended =
        R"("dt_ns","device_id","gpu_util","mem_util","temp_c","power_mw","used_mib","total_mib","clock_sm","fan_speed_pct","temp_mem_c","temp_junction_c","voltage_mv","energy_uj","clock_mem","pcie_bw_bps","ecc_corrected","ecc_uncorrected")";
    // Picks one column set for the whole batch: if any row has a nonzero extended value, every row
    // writes all 18 columns (zeros included), otherwise every row writes 9.
    bool extended = false;
    for (const auto& r : *rows_) {
        if (r.fan_speed_pct || r.temp_mem_c || r.temp_junction_c || r.voltage_mv || r.energy_uj ||
            r.clock_mem || r.pcie_bw_bps || r.ecc_corrected || r.ecc_uncorrected) {
            extended = true;
            break;
        }
    }
    renderBatch(out, *rows_, "device_metric_batch", session_id_, batch_id_,
                       extended ? kExtended : kBase,
                       [extended](Cursor& b, const DeviceMetricBatchRow& r) {
                           b.next(r.device_id).next(r.gpu_util);
                           b.next(r.mem_util).next(r.temp_c);
                           b.next(r.power_mw).next(r.used_mib);
                           b.next(r.total_mib).next(r.clock_sm);
                           // Keeps each row as wide as kBase when the batch is not extended.
                           if (!extended) return;
                           b.next(r.fan_speed_pct).next(r.temp_mem_c);
                           b.next(r.temp_junction_c).next(r.voltage_mv);
                           b.next(r.energy_uj).next(r.clock_mem);
                           b.next(r.pcie_bw_bps).next(r.ecc_corrected);
                           b.next(r.ecc_uncorrected);
                       });
}

void HostMetricBatchModel::appendJson(json::LineBuffer& out) const {
    // The only batch that carries hostname and ip_addr in its header.
    renderBatch(out, *rows_, "host_metric_batch", session_id_, batch_id_,
                       R"("dt_ns","cpu_pct_x100","ram_used_mib","ram_total_mib")",
        [](Cursor& b, const HostMetricBatchRow& r) {
                           b.next(r.cpu_pct_x100).next(r.ram_used_mib);
                           b.next(r.ram_total_mib);
                       },
                       /*with_host=*/true);
}

namespace {

// A line's three parts: the session's head up to "corr_id", the kernel's
// shape and occupancy, and the texts that end it.
constexpr size_t kHeadRoom = 128;
// The head stops just before the corr_id value, so a kept head can be copied and followed by each
// line's own id.
void writeHead(Cursor& w, const KernelDetailTexts& texts, int32_t pid) {
    w.lit("{\"version\":1,\"type\":\"kernel_detail\",\"session_id\":\"").esc(texts.session_id);
    w.lit("\",\"pid\":").put(pid);
    w.lit(",\"app\":\"").esc(texts.app);
    w.lit("\",\"corr_id\":");
}
// 128 bytes cover the fixed keys and the pid; each byte of session id and app may grow by
// kEscapeGrowth when escaped.
size_t headRoom(const KernelDetailTexts& texts) {
    return kHeadRoom + json::kEscapeGrowth * (texts.session_id.size() + texts.app.size());
}

// Names and brackets (under 600 bytes), 21 per integer, 32 per double, the escaped name.
constexpr size_t kShapeRoom = 600 + 21 * 18 + 32 * 5 + json::kEscapeGrowth * sizeof(KernelDetailRow{}.limiting_resource);
// Starts with a comma so it can follow the corr_id directly; grid and block are written as quoted
// "(x,y,z)" strings.
void writeShape(Cursor& w, const KernelDetailRow& r) {
    // The array need not hold a NUL; never read past it. Escaped so an odd
    // value cannot break the line (the usual names are unchanged by escaping).
    const std::string_view limiting(r.limiting_resource, strnlen(r.limiting_resource, sizeof r.limiting_resource));
    w.lit(",\"grid\":\"(").put(r.grid_x).ch(',').put(r.grid_y).ch(',').put(r.grid_z);
    w.lit(")\",\"block\":\"(").put(r.block_x).ch(',').put(r.block_y).ch(',').put(r.block_z);
    w.lit(")\",\"static_shared\":").put(r.static_shared);
    w.lit(",\"local_bytes\":").put(r.local_bytes);
    w.lit(",\"const_bytes\":").put(r.const_bytes);
    // general is used for the double-valued occupancy fields, at up to 32 bytes each in
    // kShapeRoom.
    w.lit(",\"occupancy\":").general(r.occupancy);
    w.lit(",\"reg_occupancy\":").general(r.reg_occupancy);
    w.lit(",\"smem_occupancy\":").general(r.smem_occupancy);
    w.lit(",\"warp_occupancy\":").general(r.warp_occupancy);
    w.lit(",\"block_occupancy\":").general(r.block_occupancy);
    w.lit(",\"limiting_resource\":\"").esc(limiting);
    w.lit("\",\"max_active_blocks\":").put(r.max_active_blocks);
    w.lit(",\"local_mem_total_bytes\":").put(r.local_mem_total_bytes);
    w.lit(",\"local_mem_per_thread_bytes\":").put(r.local_mem_per_thread_bytes);
    w.lit(",\"cache_config_requested\":").put(r.cache_config_requested);
    w.lit(",\"cache_config_executed\":").put(r.cache_config_executed);
    w.lit(",\"shared_mem_executed_bytes\":").put(r.shared_mem_executed_bytes);
}

// Enough for the fixed keys, quotes and the closing brace.
constexpr size_t kTailRoom = 40;
void writeTail(Cursor& w, const KernelDetailTexts& texts) {
    // Both texts empty: one literal, with nothing to escape.
    if (texts.user_scope.empty() && texts.stack_trace.empty()) {
        w.lit(",\"user_scope\":\"\",\"stack_trace\":\"\"}");
        return;
    }
    w.lit(",\"user_scope\":\"");
    // A user scope the caller marks plain is copied as it is; esc is skipped only on that promise.
    if (texts.user_scope_plain)
        w.raw(texts.user_scope);
    else
        w.esc(texts.user_scope);
    w.lit("\",\"stack_trace\":\"").esc(texts.stack_trace);
    w.lit("\"}");
}
size_t tailRoom(const KernelDetailTexts& texts) {
    return kTailRoom + json::kEscapeGrowth * (texts.user_scope.size() + texts.stack_trace.size());
}

}  // namespace

void appendKernelDetail(json::LineBuffer& out, const KernelDetailRow& r, const KernelDetailTexts& texts) {
    // One reservation holds the worst case of every part, 21 bytes for the corr_id among them;
    // setEnd then keeps only the written length.
    Cursor w(out.room(headRoom(texts) + 21 + kShapeRoom + tailRoom(texts)));
    writeHead(w, texts, r.pid);
    w.put(r.corr_id);
    writeShape(w, r);
    writeTail(w, texts);
    out.setEnd(w.end());
}

size_t KernelDetailRenderer::tailSlot(const TailKey& key) {
    // The name id moves fastest: a program's names in turn take slots in turn.
    const uint64_t mixed = key.ids[1] + key.ids[0] * 0x9E3779B97F4A7C15ull + (key.ids[2] ^ (key.ids[2] >> 29)) * 31;
    return static_cast<size_t>(mixed % kTails);
}

bool KernelDetailRenderer::knowsTail(const TailKey& key) const {
    const size_t at = tailSlot(key);
    // A slot holds one key; another key hashing to the same slot fails here, and append will
    // overwrite that slot.
    if (!tails_[at].kept || std::memcmp(&tails_[at].key, &key, sizeof key) != 0) return false;
    // Records the slot for appendKnownTail, appendRepeated and appendSuffixed_, which use found_
    // without checking the key again.
    found_ = at;
    return true;
}

void KernelDetailRenderer::append(json::LineBuffer& out, const KernelDetailRow& r, const KernelDetailTexts& texts,
                                  const TailKey* tail) {
    last_of_kept_ = false;  // until a line of kept parts is whole
    if (tail != nullptr && knowsTail(*tail)) {
        appendKept_(out, r, texts, tails_[found_].text);
        last_of_kept_ = true;
        return;
    }
    // With no key, the tail is written into unkeyed_, which no later lookup can find.
    Tail* slot = tail != nullptr ? &tails_[tailSlot(*tail)] : nullptr;
    json::LineBuffer& text = slot != nullptr ? slot->text : unkeyed_;
    if (slot != nullptr) slot->kept = false;  // until its text is whole
    // The joined suffix may hold this slot's old text, so it is no longer trusted.
    suffix_kept_ = false;
    text.clear();
    Cursor t(text.room(tailRoom(texts)));
    writeTail(t, texts);
    text.setEnd(t.end());
    if (slot != nullptr) {
        slot->key = *tail;
        slot->kept = true;
    }
    // This path leaves last_of_kept_ false, so appendRepeatOfLast refuses the next line.
    appendKept_(out, r, texts, text);
}

// Relies on found_ from the caller's latest knowsTail that returned true; there is no key here to
// check.
void KernelDetailRenderer::appendKnownTail(json::LineBuffer& out, const KernelDetailRow& r,
                                           const KernelDetailTexts& texts) {
    last_of_kept_ = false;  // until the line is whole
    appendKept_(out, r, texts, tails_[found_].text);
    last_of_kept_ = true;
}

void KernelDetailRenderer::appendKept_(json::LineBuffer& out, const KernelDetailRow& r,
                                       const KernelDetailTexts& texts, const json::LineBuffer& tail) {
    // The head is rebuilt when the pid, session or app differs; copies of those strings are kept
    // for the next comparison.
    if (!head_kept_ || head_pid_ != r.pid || texts.session_id != head_session_ || texts.app != head_app_) {
        head_kept_ = false;  // until its text is whole
        head_session_.assign(texts.session_id);
        head_app_.assign(texts.app);
        head_pid_ = r.pid;
        head_.clear();
        Cursor h(head_.room(headRoom(texts)));
        writeHead(h, texts, r.pid);
        head_.setEnd(h.end());
        head_kept_ = true;
    }
    const ShapeKey key = shapeKeyOf(r);
    // The newest shape is tried first, then all 8 slots in turn, then the slot at next_ is
    // replaced in rotation: with slot next_ = 7 replaced, next_ becomes 0.
    size_t at = newest_;
    const auto same = [&key](const Shape& s) { return s.used && std::memcmp(&s.key, &key, sizeof key) == 0; };
    if (!same(shapes_[at])) {
        at = kShapes;
        for (size_t i = 0; i < kShapes && at == kShapes; ++i)
            if (same(shapes_[i])) at = i;
        if (at == kShapes) {
            at = next_;
            next_ = (next_ + 1) % kShapes;
            Shape& s = shapes_[at];
            s.used = false;  // until its text is whole
            // The joined suffix may contain this slot's old text, so it must be rebuilt.
            suffix_kept_ = false;
            s.text.clear();
            Cursor m(s.text.room(kShapeRoom));
            writeShape(m, r);
            s.text.setEnd(m.end());
            s.key = key;
            s.used = true;
        }
        newest_ = at;
    }
    const json::LineBuffer& shape = shapes_[at].text;
    // One reservation for the head, up to 21 id digits, the shape and the tail; the parts are then
    // copied in that order.
    char* p = out.room(head_.size() + 21 + shape.size() + tail.size());
    std::memcpy(p, head_.data(), head_.size());
    Cursor w(p + head_.size());
    w.put(r.corr_id);
    char* s = w.end();
    std::memcpy(s, shape.data(), shape.size());
    std::memcpy(s + shape.size(), tail.data(), tail.size());
    out.setEnd(s + shape.size() + tail.size());
}

bool KernelDetailRenderer::appendRepeated(json::LineBuffer& out, uint32_t corr_id, int32_t pid,
                                          const KernelDetailTexts& texts, const ShapeKey& shape) {
    // Only the newest shape slot is compared, not the other seven; false sends the caller back to
    // append.
    if (!headHolds_(pid, texts)) return false;
    const Shape& s = shapes_[newest_];
    if (!s.used || std::memcmp(&s.key, &shape, sizeof shape) != 0) return false;
    appendSuffixed_(out, corr_id);
    return true;
}

bool KernelDetailRenderer::appendRepeatOfLast(json::LineBuffer& out, uint32_t corr_id, int32_t pid,
                                              const KernelDetailTexts& texts) {
    // Trusts the caller that the row matches the last line; only the session's texts are checked.
    if (!last_of_kept_ || !headHolds_(pid, texts)) return false;
    appendSuffixed_(out, corr_id);
    return true;
}

void KernelDetailRenderer::appendSuffixed_(json::LineBuffer& out, uint32_t corr_id) {
    const Shape& shape = shapes_[newest_];
    const json::LineBuffer& tail = tails_[found_].text;
    // The suffix is rebuilt only when a pair other than the one it holds arrives twice in a row.
    if (!suffix_kept_ || suffix_shape_ != newest_ || suffix_tail_ != found_) {
        // Kernels of other scopes in turn give a pair once at a time: a pair
        // is joined only when it comes a second time in a row.
        if (last_shape_ != newest_ || last_tail_ != found_) {
            // For the sequence A, A, B, A: the first A is copied from its parts, the second joins
            // A's texts, B is copied from its parts, and the last A reuses the joined text.
            last_shape_ = newest_;
            last_tail_ = found_;
            char* p = out.room(head_.size() + 21 + shape.text.size() + tail.size());
            std::memcpy(p, head_.data(), head_.size());
            Cursor w(p + head_.size());
            w.put(corr_id);
            std::memcpy(w.end(), shape.text.data(), shape.text.size());
            std::memcpy(w.end() + shape.text.size(), tail.data(), tail.size());
            out.setEnd(w.end() + shape.text.size() + tail.size());
            last_of_kept_ = true;
            return;
        }
        suffix_kept_ = false;  // until its text is whole
        suffix_.clear();
        suffix_.append(shape.text.view());
        suffix_.append(tail.view());
        suffix_shape_ = newest_;
        suffix_tail_ = found_;
        suffix_kept_ = true;
    }
    // Head, id and one copy of the joined suffix.
    char* p = out.room(head_.size() + 21 + suffix_.size());
    std::memcpy(p, head_.data(), head_.size());
    Cursor w(p + head_.size());
    w.put(corr_id);
    std::memcpy(w.end(), suffix_.data(), suffix_.size());
    out.setEnd(w.end() + suffix_.size());
    last_of_kept_ = true;
}

void KernelDetailRenderer::clear() {
    last_of_kept_ = false;
    // SIZE_MAX matches no slot index, so the next appendSuffixed_ writes from parts.
    last_shape_ = last_tail_ = SIZE_MAX;
    suffix_kept_ = false;
    suffix_.release();
    head_kept_ = false;
    head_session_.clear();
    head_app_.clear();
    head_.release();
    for (Shape& s : shapes_) {
        s.used = false;
        s.text.release();
    }
    // The rotation starts again at slot 0, which is also looked at first.
    newest_ = next_ = 0;
    for (Tail& t : tails_) {
        t.kept = false;
        t.text.release();
    }
    unkeyed_.release();
}

void KernelDetailModel::appendJson(json::LineBuffer& out) const {
    const KernelDetailRow& r = *row_;
    // The row's own strings become the texts; user_scope_plain stays false, so the user scope is
    // always escaped.
    appendKernelDetail(out, r, {r.session_id, r.app, r.user_scope, r.stack_trace});
}

}  // namespace mervo::model
