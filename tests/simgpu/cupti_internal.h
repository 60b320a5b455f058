// CUPTI state operations of the simulator core, used by the stand-in libcupti.
#pragma once

#include "core.h"

namespace simgpu::cupti {

SIMGPU_EXPORT CUptiResult Subscribe(CUpti_SubscriberHandle* sub, CUpti_CallbackFunc cb, void* user);
SIMGPU_EXPORT CUptiResult Unsubscribe(CUpti_SubscriberHandle sub);
SIMGPU_EXPORT CUptiResult EnableCallback(uint32_t enable, CUpti_SubscriberHandle sub, CUpti_CallbackDomain domain,
                                         CUpti_CallbackId cbid);
SIMGPU_EXPORT CUptiResult EnableDomain(uint32_t enable, CUpti_SubscriberHandle sub, CUpti_CallbackDomain domain);
SIMGPU_EXPORT bool CallbackState(CUpti_CallbackDomain domain, CUpti_CallbackId cbid);
SIMGPU_EXPORT CUptiResult RegisterBuffers(CUpti_BuffersCallbackRequestFunc req, CUpti_BuffersCallbackCompleteFunc comp);
SIMGPU_EXPORT CUptiResult SetKind(CUpti_ActivityKind kind, bool enable);
// API records of one function on or off, whatever its kind says.
SIMGPU_EXPORT CUptiResult SetApiRecord(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, bool enable);
SIMGPU_EXPORT CUptiResult SetTimestampCallback(uint64_t (*fn)());
// CUPTI's timestamp: the client's clock once one registered it, as the records' times are.
SIMGPU_EXPORT uint64_t Timestamp();
SIMGPU_EXPORT void SetEventDeviceTimestamps(bool enable);
SIMGPU_EXPORT bool EventDeviceTimestamps();
SIMGPU_EXPORT bool BuffersRegistered();
SIMGPU_EXPORT void FlushAll();
// CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER.
SIMGPU_EXPORT void SetPerThreadBuffers(bool on);
SIMGPU_EXPORT bool PerThreadBuffers();
SIMGPU_EXPORT void SetFlushPeriod(uint32_t ms);
SIMGPU_EXPORT void PushExternal(uint32_t kind, uint64_t id);
SIMGPU_EXPORT bool PopExternal(uint32_t kind, uint64_t* last);
SIMGPU_EXPORT size_t Dropped();
// Records dropped since the last call; resets the count, as CUPTI does on read.
SIMGPU_EXPORT size_t TakeDropped();
SIMGPU_EXPORT bool ChipName(size_t device, std::string* out);

}  // namespace simgpu::cupti
