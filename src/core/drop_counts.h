#pragma once
// Records lost in one monitoring cycle, by where they were lost. Each is a
// count the user must see (standard error, the "shutdown" line, the report).

#include <cstdint>

namespace mervo {

// A record is counted once: a kernel record that never came and was written
// as an estimate at stop is a synthetic kernel, not also one CUPTI dropped.
struct DropCounts {
    uint64_t ring = 0;               // the ring buffer stayed full
    uint64_t cupti = 0;              // CUPTI's own dropped-record count, less those written as estimates
    // Not losses: launches that lost only their call-side fields at the
    // pending-launch cap (their records are written, scope unknown).
    uint64_t pending_launches = 0;
    // Not losses either: copy and set rows written without their call's
    // fields (a call the session never saw, or one let go at the table's bound).
    uint64_t copies_without_call = 0;
    uint64_t synthetic_kernels = 0;  // launches without a record, written at stop with estimated times
    // Copies and sets whose call was seen but whose record never came: no row
    // (what moved, and how much, is only in the record).
    uint64_t copies = 0;
    uint64_t sets = 0;
    uint64_t graph_launches = 0;     // graph launches none of whose node records came
    uint64_t late_records = 0;       // records that came after the session of their call had ended
    uint64_t collector = 0;          // records the collector could not make lines of (no memory for them)
    uint64_t write_failed = 0;       // lines the session's files could not take (the session fills it in)
    uint64_t rotated_out = 0;        // lines in files rotation deleted past its cap (the session fills it in)
    uint64_t upload = 0;             // lines not delivered to the backend; the files have them (the session fills it in)
    // write_failed and upload are the figures of the "shutdown" line; these
    // are the lines lost after it was made, as the files and the upload closed.
    uint64_t write_failed_at_close = 0;
    uint64_t upload_at_close = 0;
    // Not counts of records: where the collector's time went in the cycle,
    // said beside records lost at the ring (what was slow).
    uint64_t naming_ms = 0;     // naming call stacks
    uint64_t file_wait_ms = 0;  // waiting for log files to take lines
    // Records really missing from the files.
    bool lost() const {
        return ring != 0 || cupti != 0 || synthetic_kernels != 0 || copies != 0 || sets != 0 ||
               graph_launches != 0 || late_records != 0 || collector != 0 || write_failed != 0 || rotated_out != 0 || write_failed_at_close != 0;
    }
    bool any() const {
        return lost() || pending_launches != 0 || copies_without_call != 0 || upload != 0 || upload_at_close != 0;
    }
};

}  // namespace mervo
