#pragma once
// The record every producer hands to the collector through g_monitorBuffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/util/utf8.h"

namespace mervo {

// Kind of an ActivityRecord. 2 and 7 are never produced; the collector drops them
// and anything above GraphLaunch.
enum class TraceType : uint8_t {
    Kernel = 0,
    ProfileSample = 1,
    Range = 3,
    Memcpy = 4,
    Memset = 5,
    NvtxMarker = 6,
    Synchronization = 8,
    MemoryAlloc = 9,
    GraphLaunch = 10,
};

// The fields only profile samples carry: every other kind leaves them as
// value-initialised. Kept apart so that a slot reused after any other record
// need not read or clear them (see ActivityRecord::clearForReuse).
struct ActivityRecordSampleFields {
    uint32_t source_line = 0;
    uint32_t sample_count = 0;
    uint32_t stall_reason = 0;
    uint32_t pc_offset = 0;
    uint64_t metric_value = 0;
    std::string reason_name;  // the only owning member
    char sample_source[32] = {};  // "pc_sampling"; a leading 's' marks a metric sample
    char metric_name[64] = {};
    char source_file[256] = {};
    char function_name[256] = {};
};

// The numbers every kind may carry, those of a kernel record first.
struct ActivityRecordCommonFields {
    uint8_t type = 0;  // TraceType
    uint8_t external_kind = 0;
    uint8_t cache_config_requested = 0;
    uint8_t cache_config_executed = 0;
    uint32_t device_id = 0;
    uint32_t corr_id = 0;  // NVTX markers: the marker id
    uint32_t name_id = 0;  // KernelNames() id of the whole name; 0: `name` is all there is
    uint64_t stream_id = 0;
    int64_t start_ns = 0;
    int64_t api_start_ns = 0;
    int64_t api_exit_ns = 0;
    int64_t duration_ns = 0;
    uint64_t external_id = 0;
    uint64_t stack_id = 0;  // StackRegistry key, 0 = none
    bool has_details = false;
    int32_t grid_x = 0;
    int32_t grid_y = 0;
    int32_t grid_z = 0;
    int32_t block_x = 0;
    int32_t block_y = 0;
    int32_t block_z = 0;
    int32_t dyn_shared = 0;
    int32_t static_shared = 0;
    int32_t local_bytes = 0;
    int32_t const_bytes = 0;
    int32_t num_regs = 0;
    float occupancy = 0.0f;
    float reg_occupancy = 0.0f;
    float smem_occupancy = 0.0f;
    float warp_occupancy = 0.0f;
    float block_occupancy = 0.0f;
    int32_t max_active_blocks = 0;
    uint32_t local_mem_total_bytes = 0;
    uint32_t local_mem_per_thread_bytes = 0;
    uint32_t shared_mem_executed_bytes = 0;
    // Set: user_scope holds the scope prefix ("outer|inner|") and the
    // KernelNames() text of this id completes it.
    uint32_t scope_name_id = 0;
    // Set: the whole prefix is ScopePrefixes()' text of this id (user_scope
    // holds it cut to the field).
    uint32_t scope_prefix_id = 0;
    int32_t scope_depth = 0;
    uint32_t graph_id = 0;
    uint32_t context_id = 0;
    uint64_t bytes = 0;
    uint32_t copy_kind = 0;
    uint32_t src_kind = 0;
    uint32_t dst_kind = 0;
    uint8_t memory_op = 0;
    uint8_t memory_kind = 0;
    uint8_t sync_type = 0;
    uint32_t event_id = 0;
    uint64_t address = 0;
};

// The fixed texts every kind may carry, read up to their first NUL.
struct ActivityRecordTexts {
    char limiting_resource[16] = {};
    // Cut at a character boundary. A record with a name_id may leave it
    // empty: the id names the whole text.
    char name[128] = {};
    char user_scope[256] = {};  // NVTX markers: the domain name
};

// Zeroes N bytes, sixteen a store. For a block of a record's size the compiler
// would pick a string store, which takes longer to start than these take in all.
template <size_t N>
inline void ZeroBlock(void* block) {
#if defined(__SSE2__)
    static_assert(N >= 16);
    char* at = static_cast<char*>(block);
    const __m128i zero = _mm_setzero_si128();
    [&]<size_t... I>(std::index_sequence<I...>) {
        (_mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16 * I), zero), ...);
    }(std::make_index_sequence<N / 16>{});
    if constexpr (N % 16 != 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(at + N - 16), zero);  // the tail, overlapping
#else
    std::memset(block, 0, N);
#endif
}

// Value-initialised to all zeros and empty texts by its member initialisers.
// It owns reason_name, so it must never be memset or memcpy'd: start every record
// from `ActivityRecord rec{};` and fill only what the producer knows.
struct ActivityRecord : ActivityRecordCommonFields, ActivityRecordTexts, ActivityRecordSampleFields {
    // Makes a used record read as `ActivityRecord{}` again, touching as little
    // of it as that takes: a ring slot is reused for every record, and most
    // records are much smaller than the slot. The numbers are zeroed; a fixed
    // text is emptied by its first byte; the sample fields are cleared only
    // after a profile sample, and never even read after any other kind (their
    // cache lines stay cold).
    void clearForReuse() {
        const bool sample = type == static_cast<uint8_t>(TraceType::ProfileSample);
        // All its members read as zero from zero bytes.
        static_assert(std::is_trivially_copyable_v<ActivityRecordCommonFields>);
        ZeroBlock<sizeof(ActivityRecordCommonFields)>(static_cast<ActivityRecordCommonFields*>(this));
        limiting_resource[0] = '\0';
        name[0] = '\0';
        user_scope[0] = '\0';
        if (sample) static_cast<ActivityRecordSampleFields&>(*this) = ActivityRecordSampleFields{};
    }
};

// Copies at most N-1 bytes of a NUL-terminated text into a fixed field and
// always terminates it. A text that does not fit is cut before the character
// that would be split, so the field stays valid UTF-8. A null source leaves the
// field empty.
template <size_t N>
inline void CopyFixedText(char (&dst)[N], const char* src) {
    static_assert(N > 0);
    size_t len = 0;
    if (src != nullptr) {
        len = strnlen(src, N);  // N means longer than the field
        if (len == N) len = utf8::boundaryBefore(src, N - 1);
        std::memcpy(dst, src, len);
    }
    dst[len] = '\0';
}

template <size_t N>
inline void CopyFixedText(char (&dst)[N], const std::string& src) {
    static_assert(N > 0);
    size_t len = src.size();
    if (len > N - 1) len = utf8::boundaryBefore(src.data(), N - 1);
    std::memcpy(dst, src.data(), len);
    dst[len] = '\0';
}

// user_scope as a scope prefix completed by the name of `nameId`; without an
// id, `name` is appended to the field instead, cut to fit.
inline void SetScopeOfName(ActivityRecord& rec, const char* prefix, uint32_t nameId, const char* name = nullptr) {
    CopyFixedText(rec.user_scope, prefix);
    rec.scope_name_id = nameId;
    if (nameId != 0 || name == nullptr) return;
    const size_t used = strnlen(rec.user_scope, sizeof(rec.user_scope));
    const size_t room = sizeof(rec.user_scope) - 1 - used;
    size_t n = strlen(name);
    if (n > room) n = utf8::boundaryBefore(name, room);
    std::memcpy(rec.user_scope + used, name, n);
    rec.user_scope[used + n] = '\0';
}

// Reads a fixed field up to its NUL or its end, whichever comes first.
template <size_t N>
inline std::string FixedText(const char (&src)[N]) {
    return std::string(src, strnlen(src, N));
}

}  // namespace mervo
