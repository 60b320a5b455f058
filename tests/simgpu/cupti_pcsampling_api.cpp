// Stand-in libcupti.so.13: the PC Sampling API and the SASS-to-source correlation.
#include <cupti.h>
#include <cupti_pcsampling.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core.h"
#include "profiling_internal.h"

using simgpu::Call;
using simgpu::prof::S;

// On an injected failure the call returns at once with the injected code cast to CUptiResult,
// before any parameter check or locking. The macro expands to a bare if statement.
#define SIMGPU_INJECT(call) \
  if ((call).failed()) return (call).done(static_cast<CUptiResult>((call).injected()))

namespace {

// The context a call names, or the thread's current one.
CUctx_st* ResolveContext(CUcontext ctx) { return ctx ? ctx : simgpu::CurrentContext(); }

// The copy comes from strdup, so the caller owns it. An empty optional gives nullptr, not an empty
// string.
char* DupOrNull(const std::optional<std::string>& s) { return s ? strdup(s->c_str()) : nullptr; }

// Moves up to `limit` pending records into the caller's buffer, as a read
// does. Names come from malloc, one per function and read, shared by that
// read's records: the caller frees each once. Callers hold the profiling mutex.
void FillLocked(CUpti_PCSamplingData* data, size_t limit) {
  // The count is the smallest of the caller's capacity, the pending records and the limit. With
  // collectNumPcs 100, 3 pending and a limit of 2, two records move and one stays for the next
  // read.
  size_t n = std::min(data->collectNumPcs, S().pcRecords.size());
  n = std::min(n, limit);
  std::map<std::string, char*> names;
  uint64_t samples = 0;
  for (size_t i = 0; i < n; ++i) {
    // The record is copied rather than referenced because pop_front on the next line destroys the
    // front element.
    const simgpu::prof::PcRecord r = S().pcRecords.front();
    S().pcRecords.pop_front();
    CUpti_PCSamplingPCData& out = data->pPcData[i];
    out.cubinCrc = r.crc;
    out.pcOffset = r.pcOffset;
    // functionIndex is always 0 here, and a record with no function keeps a null name.
    out.functionIndex = 0;
    out.functionName = nullptr;
    if (r.function) {
      // operator[] inserts a null entry the first time a function appears in this read, so strdup
      // runs only for that first record.
      char*& name = names[*r.function];
      if (!name) name = strdup(r.function->c_str());
      out.functionName = name;
    }
    out.correlationId = r.correlationId;
    // stallReasonCount comes in as the capacity of the record's array.
    const size_t k = out.stallReason ? std::min(out.stallReasonCount, r.stalls.size()) : 0;
    // With a null stall array k is 0, so nothing is written or counted. With room for 2 and 3
    // stalls, only the first 2 are copied and added to the sample total.
    for (size_t j = 0; j < k; ++j) {
      out.stallReason[j].pcSamplingStallReasonIndex = r.stalls[j].first;
      out.stallReason[j].samples = r.stalls[j].second;
      samples += r.stalls[j].second;
    }
    // The field is overwritten with the number of entries actually written, so after the call it
    // no longer holds the capacity.
    out.stallReasonCount = k;
  }
  data->totalNumPcs = n;
  // This is the count still queued after this read, so a caller can keep reading until it reaches
  // 0.
  data->remainingNumPcs = S().pcRecords.size();
  // Dropped samples count toward totalSamples and are also reported on their own. For example, 40
  // copied stall samples and 5 dropped give totalSamples 45 and droppedSamples 5. The drop count
  // is then reset, so only one read reports each drop.
  data->totalSamples = samples + S().pcDroppedSamples;
  data->droppedSamples = S().pcDroppedSamples;
  // A full hardware buffer is reported by cuptiPCSamplingGetData before any record moves, never by
  // this fill.
  data->hardwareBufferFull = 0;
  S().pcDroppedSamples = 0;
}

}  // namespace

extern "C" {

// Only one enable may be active: a second enable before a disable fails with
// CUPTI_ERROR_INVALID_OPERATION. The resolved context is checked but not stored.
CUptiResult CUPTIAPI cuptiPCSamplingEnable(CUpti_PCSamplingEnableParams* p) {
  Call c("cuptiPCSamplingEnable");
  SIMGPU_INJECT(c);
  if (!p || p->size == 0) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  // A null ctx falls back to the thread's current context. If neither exists, the call fails
  // before taking the lock.
  if (!ResolveContext(p->ctx)) return c.done(CUPTI_ERROR_INVALID_CONTEXT);
  std::lock_guard<std::mutex> lk(S().mu);
  if (S().pcEnabled) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  S().pcEnabled = true;
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiPCSamplingDisable(CUpti_PCSamplingDisableParams* p) {
  Call c("cuptiPCSamplingDisable");
  SIMGPU_INJECT(c);
  if (!p || p->size == 0) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  if (!S().pcEnabled) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  // What is still pending goes to the sampling data buffer of the configuration.
  auto buffer = S().pcAttributes.find(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER);
  // The attribute holds the buffer address as an integer. It is absent or 0 when no buffer was
  // configured, and then nothing is flushed. Records beyond that buffer's collectNumPcs stay
  // pending.
  if (buffer != S().pcAttributes.end() && buffer->second != 0) {
    auto* data = reinterpret_cast<CUpti_PCSamplingData*>(static_cast<uintptr_t>(buffer->second));
    if (data->pPcData) FillLocked(data, data->collectNumPcs);
  }
  S().pcEnabled = false;
  // Clearing drops the stored buffer address along with every other attribute, so a later disable
  // writes into no buffer unless the configuration is set again.
  S().pcAttributes.clear();
  return c.done(CUPTI_SUCCESS);
}

// When stallCount is set, it replaces the real number of reasons, even if it differs from what
// cuptiPCSamplingGetStallReasons can fill.
CUptiResult CUPTIAPI cuptiPCSamplingGetNumStallReasons(CUpti_PCSamplingGetNumStallReasonsParams* p) {
  Call c("cuptiPCSamplingGetNumStallReasons");
  SIMGPU_INJECT(c);
  if (!p || p->size == 0 || !p->numStallReasons) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  *p->numStallReasons = S().stallCount.value_or(S().stallReasons.size());
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiPCSamplingGetStallReasons(CUpti_PCSamplingGetStallReasonsParams* p) {
  Call c("cuptiPCSamplingGetStallReasons", "%zu", p ? p->numStallReasons : size_t(0));
  SIMGPU_INJECT(c);
  if (!p || p->size == 0 || !p->stallReasonIndex || !p->stallReasons) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  // Copies no more than the caller's numStallReasons or the known reasons. numStallReasons is not
  // updated to the number written.
  const size_t n = std::min(p->numStallReasons, S().stallReasons.size());
  for (size_t i = 0; i < n; ++i) {
    p->stallReasonIndex[i] = S().stallReasons[i].first;
    // snprintf truncates each name to CUPTI_STALL_REASON_STRING_SIZE - 1 characters and always
    // null-terminates it. Each caller array must hold that many bytes.
    std::snprintf(p->stallReasons[i], CUPTI_STALL_REASON_STRING_SIZE, "%s", S().stallReasons[i].second.c_str());
  }
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiPCSamplingSetConfigurationAttribute(CUpti_PCSamplingConfigurationInfoParams* p) {
  Call c("cuptiPCSamplingSetConfigurationAttribute", "%zu", p ? p->numAttributes : size_t(0));
  SIMGPU_INJECT(c);
  if (!p || p->size == 0 || p->numAttributes == 0 || !p->pPCSamplingConfigurationInfo)
    return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  // Attributes are stored in order, so a type repeated in one call keeps its last value. Values
  // are stored without validation, whether or not sampling is enabled.
  for (size_t i = 0; i < p->numAttributes; ++i) {
    const CUpti_PCSamplingConfigurationInfo& a = p->pPCSamplingConfigurationInfo[i];
    uint64_t v = 0;
    switch (a.attributeType) {
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_PERIOD: v = a.attributeData.samplingPeriodData.samplingPeriod; break;
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SCRATCH_BUFFER_SIZE: v = a.attributeData.scratchBufferSizeData.scratchBufferSize; break;
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_HARDWARE_BUFFER_SIZE: v = a.attributeData.hardwareBufferSizeData.hardwareBufferSize; break;
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE: v = a.attributeData.collectionModeData.collectionMode; break;
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_ENABLE_START_STOP_CONTROL: v = a.attributeData.enableStartStopControlData.enableStartStopControl; break;
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_OUTPUT_DATA_FORMAT: v = a.attributeData.outputDataFormatData.outputDataFormat; break;
      // The pointer is kept as an integer so that one map of uint64_t can hold every attribute.
      // cuptiPCSamplingDisable casts it back.
      case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER: v = reinterpret_cast<uintptr_t>(a.attributeData.samplingDataBufferData.samplingDataBuffer); break;
      // An unknown type stores the first word of its raw data rather than being rejected.
      default: v = a.attributeData.invalidData.data[0]; break;
    }
    S().pcAttributes[static_cast<int>(a.attributeType)] = v;
  }
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiPCSamplingGetData(CUpti_PCSamplingGetDataParams* p) {
  Call c("cuptiPCSamplingGetData");
  SIMGPU_INJECT(c);
  if (!p || p->size == 0 || !p->pcSamplingData) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  auto* data = static_cast<CUpti_PCSamplingData*>(p->pcSamplingData);
  // A zero collectNumPcs with a null pPcData is accepted. No records move, but the header is still
  // filled.
  if (data->size == 0 || (data->collectNumPcs > 0 && !data->pPcData)) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  if (!S().pcEnabled) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  // The full-buffer report comes before any read. Records stay pending, and the full count is
  // reported once and then cleared, so the next call reads normally.
  if (S().pcBufferFullSamples > 0) {
    // The header: a full hardware buffer gives no PC data and CUPTI_ERROR_OUT_OF_MEMORY.
    data->totalNumPcs = 0;
    data->remainingNumPcs = S().pcRecords.size();
    data->totalSamples = S().pcBufferFullSamples;
    data->droppedSamples = 0;
    data->hardwareBufferFull = 1;
    S().pcBufferFullSamples = 0;
    return c.done(CUPTI_ERROR_OUT_OF_MEMORY);
  }
  // A positive pcPerRead caps each read below the caller's capacity, so draining takes several
  // reads: 5 pending with pcPerRead 2 come out as 2, 2 and 1. A value of 0 leaves the capacity as
  // the only limit.
  FillLocked(data, S().pcPerRead > 0 ? S().pcPerRead : data->collectNumPcs);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiGetSassToSourceCorrelation(CUpti_GetSassToSourceCorrelationParams* p) {
  Call c("cuptiGetSassToSourceCorrelation", "%s,%llu", p && p->functionName ? p->functionName : "(null)",
         p ? static_cast<unsigned long long>(p->pcOffset) : 0ull);
  SIMGPU_INJECT(c);
  if (!p || p->size == 0 || !p->cubin || p->cubinSize == 0 || !p->functionName)
    return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  // The lookup is by exact function name and PC offset. The cubin is only checked to be non-null
  // with a non-zero size, never read. An unknown pair returns INVALID_PARAMETER and leaves the
  // outputs untouched.
  auto it = S().sources.find({p->functionName, p->pcOffset});
  if (it == S().sources.end()) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  p->lineNumber = it->second.line;
  p->fileName = DupOrNull(it->second.file);  // the caller frees these
  p->dirName = DupOrNull(it->second.dir);
  return c.done(CUPTI_SUCCESS);
}

}  // extern "C"
