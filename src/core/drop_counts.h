#pragma once
// Records lost in one monitoring cycle, by where they were lost. Each is a
// count the user must see (standard error, the "shutdown" line, the report).

#include <cstdint>

namespace mervo {

struct DropCounts {
    uint64_t ring = 0;              // the ring buffer stayed full
    uint64_t cupti = 0;             // CUPTI's own dropped-record count
    uint64_t pending_launches = 0;  // launches refused by the pending-launch cap
    uint64_t write_failed = 0;      // lines the session's files could not take (the session fills it in)
    bool any() const { return ring != 0 || cupti != 0 || pending_launches != 0 || write_failed != 0; }
};

}  // namespace mervo
