/*
 * Resets a ReportModel's figures and dictionaries, and looks names up by id, with a fallback when
 * the id has no entry.
 */
#include "report/report_model.h"

namespace mervo::report {

namespace {

// A lasting empty string, so that the name lookups can return a reference even for an id that has
// no entry.
const std::string kNoName;

}  // namespace

void ReportModel::clearRecords() {
  session = SessionInfo();
  kernel_count = 0;
  estimated_kernels = 0;
  kernel_names.clear();
  kernel_figures = KernelFigures();
  transfer_count = transfer_bytes = 0;
  transfer_kinds.clear();
  gpu_metrics = GpuFigures();
  host_metrics = HostFigures();
  scope_event_count = 0;
  scope_timing.clear();
  profile_samples.clear();
  reason_names.clear();
  kernel_dict.clear();
  scope_dict.clear();
  function_dict.clear();
  metric_dict.clear();
  sass_active = false;
}

// Returns by value because an unknown id gets a name built from it: id 7 gives "scope_7".
std::string ReportModel::scopeName(int32_t id) const {
  auto it = scope_dict.find(id);
  return it != scope_dict.end() ? it->second : "scope_" + std::to_string(id);
}

const std::string& ReportModel::functionName(int32_t id) const {
  auto it = function_dict.find(id);
  return it != function_dict.end() ? it->second : kNoName;
}

const std::string& ReportModel::metricName(int32_t id) const {
  auto it = metric_dict.find(id);
  return it != metric_dict.end() ? it->second : kNoName;
}

}  // namespace mervo::report
