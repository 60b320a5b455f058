#pragma once
// Reading one session's channel files into the report model.

#include <cstddef>
#include <string>
#include <vector>

#include "report/report_model.h"

namespace mervo::report {

// Reads the session of the files `dir`/`prefix`.{device,scope,system}...:
// the one started last, or every line when none names a session. Appends
// every file found to `files_read` (oldest first per channel) and what went
// wrong (unreadable files, broken compressed data, lines longer than
// `max_line` bytes, which are skipped) to `problems`; never throws for bad
// input.
void readSession(const std::string& dir, const std::string& prefix, size_t max_line, ReportModel& model,
                 std::vector<std::string>& files_read, std::vector<std::string>& problems);

}  // namespace mervo::report
