#pragma once
// The offline text report of a session's log files.

#include <string>

namespace mervo {

// Writes the text report of the last session found under the current log base
// path (the one the last init opened) to out_path, or to standard output when
// out_path is empty. Returns false, with an error line on standard error
// (whatever the debug switch), when no session file exists, a file could not be
// read, or the output could not be written whole. A file that could not be read
// still gives a report, of the rest (it counts what it could not read); the
// other failures leave an existing output file as it was. Never overwrites one
// of the session's own log files. Never throws.
bool generateReport(const std::string& out_path);

// The same for an explicit log base path (as given to init as log_path).
bool generateReportFromBase(const std::string& log_base_path, const std::string& out_path);

}  // namespace mervo
