#include "backends/nvidia/handlers/call_side.h"

#include "core/ring/activity_record.h"
#include "core/ring/name_table.h"

namespace mervo {

// The name as text, cut to the name field (a record named by its id may
// have left that empty).
void CopyScopeWithNameText(const LaunchMeta& m, ActivityRecord& rec) {
    char cut[sizeof(rec.name)];
    const char* name = rec.name;
    if (rec.name[0] == '\0' && rec.name_id != 0) {
        CopyFixedText(cut, KernelNames().text(rec.name_id).data());
        name = cut;
    }
    SetScopeOfName(rec, m.scope, 0, name);
}

void CopyCallSide(const LaunchMeta& m, ActivityRecord& rec) {
    CopyCallSideWith(m, rec, [&] { return KernelNames().text(rec.name_id).size() < sizeof(rec.name); });
}

}  // namespace mervo
