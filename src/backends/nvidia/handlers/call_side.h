#pragma once
// What a record takes from its call's launch-table entry, inline for the buffer
// thread's kernel records.

#include <cstdint>
#include <cstring>

#include "backends/nvidia/handlers/launch_table.h"
#include "core/ring/activity_record.h"

namespace mervo {

// What the call side knows of a record: its scope path and depth, its stack
// and the call's entry and exit times.
void CopyCallSide(const LaunchMeta& m, ActivityRecord& rec);

// The scope of a record whose name has no id to go by. Out of line: its
// buffer and calls would widen every record's frame.
[[gnu::noinline]] void CopyScopeWithNameText(const LaunchMeta& m, ActivityRecord& rec);

// `nameFits()`: whether the whole text of rec.name_id fits rec.name, asked
// only when the scope needs it.
template <typename NameFits>
inline void CopyCallSideWith(const LaunchMeta& m, ActivityRecord& rec, NameFits&& nameFits) {
    rec.scope_depth = m.scopeDepth;
    rec.stack_id = m.stackId;
    rec.scope_prefix_id = m.scopeId;
    rec.api_start_ns = m.apiEnterNs;
    rec.api_exit_ns = m.apiExitNs;
    if (m.scopeId != 0) {
        // The id names the whole prefix and readers take it from there.
        rec.scope_name_id = m.nameId;
        return;
    }
    // Without a name of the call's own, the record's completes the scope: by
    // its id when its whole text fits the name field, the text it would give.
    uint32_t nameId = m.nameId;
    if (nameId == 0 && rec.name_id != 0 && nameFits())
        nameId = rec.name_id;
    if (nameId != 0) {
        // The prefix ends within the entry's own field: the whole field is
        // copied, which costs less than finding its end (what follows the end
        // is never read), and a prefix that short leaves room for any name.
        static_assert(sizeof(m.scope) + sizeof(rec.name) <= sizeof(rec.user_scope));
        std::memcpy(rec.user_scope, m.scope, sizeof(m.scope));
        rec.scope_name_id = nameId;
        return;
    }
    CopyScopeWithNameText(m, rec);
}

// CopyCallSide for a caller that knows whether the whole text of rec.name_id
// fits rec.name: the name table is not asked again for every record.
inline void CopyCallSide(const LaunchMeta& m, ActivityRecord& rec, bool nameFits) {
    CopyCallSideWith(m, rec, [nameFits] { return nameFits; });
}

}  // namespace mervo
