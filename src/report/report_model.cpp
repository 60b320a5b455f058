#include "report/report_model.h"

namespace mervo::report {

namespace {

const std::string kNoName;

}  // namespace

void ReportModel::clearRecords() {
  session = SessionInfo();
  kernels.clear();
  estimated_kernels = 0;
  details.clear();
  memcpys.clear();
  device_metrics.clear();
  host_metrics.clear();
  scope_events.clear();
  profile_samples.clear();
  reason_names.clear();
  kernel_dict.clear();
  scope_dict.clear();
  function_dict.clear();
  metric_dict.clear();
  sass_active = false;
}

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
