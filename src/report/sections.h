#pragma once
// The report's sections, in the order the report prints them. Each writes
// its frame and tables from the model alone.

#include <cstdint>
#include <sstream>

#include "report/report_model.h"

namespace mervo::report {

// section_session.cpp
void writeHeader(std::ostringstream& out);
void writeSessionSummary(std::ostringstream& out, const ReportModel& model);

// section_kernels.cpp: the summary, the top kernels and their details.
void writeKernelSections(std::ostringstream& out, const ReportModel& model, int32_t top_n);

// section_transfers.cpp
void writeTransferSummary(std::ostringstream& out, const ReportModel& model);

// section_system_metrics.cpp
void writeSystemMetrics(std::ostringstream& out, const ReportModel& model);

// section_scopes.cpp
void writeScopeSummary(std::ostringstream& out, const ReportModel& model);

// section_profile.cpp, with the hints of hints.cpp.
void writeProfileAnalysis(std::ostringstream& out, const ReportModel& model, int32_t top_n);

}  // namespace mervo::report
