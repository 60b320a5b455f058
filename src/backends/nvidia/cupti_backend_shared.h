#pragma once
// What the back end's two files share. The life cycle (cupti_backend_lifecycle.cpp)
// waits for the callbacks and buffers in flight and ends a session's ids; the
// counts and the ids live beside the callbacks that keep them (cupti_backend.cpp),
// so that the callbacks reach them directly. Internal to the back end.

#include <cstdint>

#include "core/ring/activity_record.h"
#include "core/ring/ring_buffer.h"

namespace mervo {

// Returns once no callback or buffer runs anywhere in the process, but those of
// the calling thread (a shutdown from inside a callback).
void WaitForCallsInFlight();
// The newest correlation id any call was given; exact once the calls in flight have drained.
uint32_t NewestHandedOut();
// A session has ended that waited for or was delivered ids up to `newest`:
// records of those ids that come later are an ended session's.
void RaiseEndedSessionFloor(uint64_t newest);
// The active backend changed (initialize, a refused subscription, shutdown,
// destruction): what a callback settled on a thread under the one before
// holds no longer.
void NoteActiveBackendChanged();
// The tables of the records no handler reads (cupti_records.cpp): made when
// the library loads, and new in a forked child.
void MakeRecordTables();
void ForgetParentRecordTables();

namespace {

// In an unnamed namespace on purpose: each file its own copy with internal
// linkage, called and inlined as when both lived in one file.
inline void Push(const ActivityRecord& rec) { (void)g_monitorBuffer.tryPush(rec); }

}  // namespace

}  // namespace mervo
