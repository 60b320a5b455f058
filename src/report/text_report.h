#pragma once
// Offline session report: reads one session's channel files back and renders
// a fixed-layout text report. The map of this folder is in README.md.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/hints.h"  // the hints are part of the report's interface
#include "report/report_model.h"
#include "report/reading/session_files.h"

namespace mervo::report {

class TextReport {
 public:
  struct Options {
    std::string log_dir;      // directory of the channel files
    std::string file_prefix;  // file name prefix, already without ".log"
    int32_t top_n = 10;       // 0 or less: list everything
    // A longer line is skipped and counted as an unreadable input.
    size_t max_line_bytes = kMaxLineBytes;
  };

  explicit TextReport(const Options& options);
  ~TextReport();

  std::string generate() const;

  // Files that were read, oldest first per channel, and problems met while
  // reading (unreadable files, broken compressed data, overlong lines). Never thrown.
  const std::vector<std::string>& filesRead() const { return files_read_; }
  const std::vector<std::string>& problems() const { return problems_; }

  const SessionInfo& session() const { return model_.session; }

 private:
  ReportModel model_;
  int32_t top_n_ = 10;
  std::vector<std::string> files_read_;
  std::vector<std::string> problems_;
};

}  // namespace mervo::report
