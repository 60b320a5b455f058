/*
 * Produces the offline text report in two phases. The constructor reads the session's channel
 * files into the model once, recording which files were read and any problems met. generate then
 * renders every section from that stored model into a single string. generate only reads the
 * model, so it can be called repeatedly.
 */
#include "report/text_report.h"

#include <locale>
#include <sstream>

#include "report/reading/reader.h"
#include "report/sections.h"

namespace mervo::report {

TextReport::TextReport(const Options& options) : top_n_(options.top_n) {
  readSession(options.log_dir, options.file_prefix, options.max_line_bytes, model_, files_read_, problems_);
}

TextReport::~TextReport() = default;

// The order of these calls is the report's section order. Each writer appends to the same stream.
std::string TextReport::generate() const {
  std::ostringstream out;
  // Numbers read the same under any global locale the program set.
  out.imbue(std::locale::classic());
  writeHeader(out);
  writeSessionSummary(out, model_);
  writeKernelSections(out, model_, top_n_);
  writeTransferSummary(out, model_);
  writeSystemMetrics(out, model_);
  writeScopeSummary(out, model_);
  writeProfileAnalysis(out, model_, top_n_);
  return out.str();
}

}  // namespace mervo::report
