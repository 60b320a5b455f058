// Stand-in libcupti.so.13: profiler initialisation and the SASS metrics API.
#include <cupti.h>
#include <cupti_profiler_target.h>
#include <cupti_sass_metrics.h>

#include <algorithm>

#include "core.h"
#include "profiling_internal.h"

using simgpu::Call;
using simgpu::prof::S;

// Same early return on an injected failure, before any parameter check or lock.
#define SIMGPU_INJECT(call) \
  if ((call).failed()) return (call).done(static_cast<CUptiResult>((call).injected()))

namespace {
CUctx_st* ResolveContext(CUcontext ctx) { return ctx ? ctx : simgpu::CurrentContext(); }
}  // namespace

extern "C" {

// Only a flag is set, with no count. Repeated initializes are accepted, and one deinitialize
// undoes all of them.
CUptiResult CUPTIAPI cuptiProfilerInitialize(CUpti_Profiler_Initialize_Params* p) {
  Call c("cuptiProfilerInitialize");
  SIMGPU_INJECT(c);
  if (!p || p->structSize == 0) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  S().profilerInitialized = true;
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiProfilerDeInitialize(CUpti_Profiler_DeInitialize_Params* p) {
  Call c("cuptiProfilerDeInitialize");
  SIMGPU_INJECT(c);
  if (!p || p->structSize == 0) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  S().profilerInitialized = false;
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiSassMetricsGetProperties(CUpti_SassMetrics_GetProperties_Params* p) {
  Call c("cuptiSassMetricsGetProperties", "%s", p && p->pMetricName ? p->pMetricName : "(null)");
  SIMGPU_INJECT(c);
  if (!p || p->structSize == 0 || !p->pMetricName) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  // The chip name only has to be non-empty. Its value is not compared against anything.
  if (!p->pChipName || !*p->pChipName) return c.done(CUPTI_ERROR_INVALID_CHIP_NAME);
  std::lock_guard<std::mutex> lk(S().mu);
  // Metric lookup requires cuptiProfilerInitialize to have run and not been undone.
  if (!S().profilerInitialized) return c.done(CUPTI_ERROR_NOT_INITIALIZED);
  auto it = S().metrics.find(p->pMetricName);
  if (it == S().metrics.end()) return c.done(CUPTI_ERROR_INVALID_METRIC_NAME);
  p->metric.metricId = it->second;
  p->metric.pMetricName = simgpu::Intern(it->first);
  // A string literal, so the pointer stays valid for the life of the program.
  p->metric.pMetricDescription = "simulated SASS metric";
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiSassMetricsSetConfig(CUpti_SassMetricsSetConfig_Params* p) {
  Call c("cuptiSassMetricsSetConfig", "%u,%zu", p ? p->deviceIndex : 0u, p ? p->numOfMetricConfig : size_t(0));
  SIMGPU_INJECT(c);
  if (!p || p->structSize == 0 || !p->pConfigs || p->numOfMetricConfig == 0)
    return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  // Each device index holds one configuration, and a second set fails until
  // cuptiSassMetricsUnsetConfig erases it. Metric ids are stored without being checked against the
  // known metrics.
  if (S().sassConfig.count(p->deviceIndex)) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < p->numOfMetricConfig; ++i) ids.push_back(p->pConfigs[i].metricId);
  S().sassConfig[p->deviceIndex] = std::move(ids);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiSassMetricsUnsetConfig(CUpti_SassMetricsUnsetConfig_Params* p) {
  Call c("cuptiSassMetricsUnsetConfig", "%u", p ? p->deviceIndex : 0u);
  SIMGPU_INJECT(c);
  if (!p || p->structSize == 0) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  // erase returns the number removed, so unsetting a device with no configuration fails. Whether
  // metrics are enabled is not checked.
  if (!S().sassConfig.erase(p->deviceIndex)) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiSassMetricsEnable(CUpti_SassMetricsEnable_Params* p) {
  Call c("cuptiSassMetricsEnable", "%u", p ? static_cast<unsigned>(p->enableLazyPatching) : 0u);
  SIMGPU_INJECT(c);
  if (!p || p->structSize == 0) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  CUctx_st* ctx = ResolveContext(p->ctx);
  if (!ctx) return c.done(CUPTI_ERROR_INVALID_CONTEXT);
  std::lock_guard<std::mutex> lk(S().mu);
  // Enable requires a configuration for the device of the resolved context, and no enable already
  // active.
  if (S().sassEnabled || !S().sassConfig.count(static_cast<uint32_t>(ctx->device)))
    return c.done(CUPTI_ERROR_INVALID_OPERATION);
  S().sassEnabled = true;
  S().lazyPatching = p->enableLazyPatching != 0;
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiSassMetricsDisable(CUpti_SassMetricsDisable_Params* p) {
  Call c("cuptiSassMetricsDisable");
  SIMGPU_INJECT(c);
  if (!p || p->structSize == 0) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  if (!S().sassEnabled) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  S().sassEnabled = false;
  // Every pending record counts once per instance, so 3 records with 4 instances report 12
  // dropped. The records are then discarded, not flushed.
  p->numOfDroppedRecords = S().sassRecords.size() * S().instances;
  S().sassRecords.clear();
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiSassMetricsGetDataProperties(CUpti_SassMetricsGetDataProperties_Params* p) {
  Call c("cuptiSassMetricsGetDataProperties");
  SIMGPU_INJECT(c);
  if (!p || p->structSize == 0) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  if (!S().sassEnabled) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  // This is the pending count at this moment. A later flush copies at most the count the caller
  // passes back.
  p->numOfPatchedInstructionRecords = S().sassRecords.size();
  p->numOfInstances = S().instances;
  return c.done(CUPTI_SUCCESS);
}

CUptiResult CUPTIAPI cuptiSassMetricsFlushData(CUpti_SassMetricsFlushData_Params* p) {
  Call c("cuptiSassMetricsFlushData", "%zu,%zu", p ? p->numOfPatchedInstructionRecords : size_t(0),
         p ? p->numOfInstances : size_t(0));
  SIMGPU_INJECT(c);
  if (!p || p->structSize == 0 || !p->pMetricsData) return c.done(CUPTI_ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lk(S().mu);
  if (!S().sassEnabled) return c.done(CUPTI_ERROR_INVALID_OPERATION);
  // n is clamped to the caller's record count, so extra pending records stay for a later flush.
  const size_t n = std::min(p->numOfPatchedInstructionRecords, S().sassRecords.size());
  for (size_t i = 0; i < n; ++i) {
    const simgpu::prof::SassRecord& r = S().sassRecords[i];
    CUpti_SassMetrics_Data& out = p->pMetricsData[i];
    out.cubinCrc = r.crc;
    // functionIndex is the record's position within this flush, so the same function can get a
    // different index in another flush.
    out.functionIndex = static_cast<uint32_t>(i);
    out.functionName = r.function;
    out.pcOffset = r.pcOffset;
    // A record without an instance array still counts as flushed and is erased with the others.
    if (!out.pInstanceValues) continue;
    // Writes numOfInstances entries per record, as the caller gave it. Slots past the record's
    // values get a zero id and value: 2 values with 4 instances give two zero pairs.
    for (size_t k = 0; k < p->numOfInstances; ++k) {
      out.pInstanceValues[k].metricId = k < r.values.size() ? r.values[k].first : 0;
      out.pInstanceValues[k].value = k < r.values.size() ? r.values[k].second : 0;
    }
  }
  // Only the first n records, the ones copied, are removed, and the remaining records keep their
  // order.
  S().sassRecords.erase(S().sassRecords.begin(), S().sassRecords.begin() + static_cast<long>(n));
  return c.done(CUPTI_SUCCESS);
}

}  // extern "C"
