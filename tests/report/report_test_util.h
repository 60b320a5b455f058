/*
 * Fixtures for report tests. TempDir makes a unique directory under the system temp path, writes
 * plain or gzip-compressed line files into it, and deletes it with its contents when destroyed.
 * The line builders produce JSON log lines in the session writer's shapes: job start, kernel batch
 * with rows, and dictionary update. lineWith and section pick report text apart for assertions.
 */
#pragma once
// Small session fixtures written into a fresh temporary directory.

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mervo::report::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mervo-report-XXXXXX").string();
    // mkdtemp fills in the six X's within tmpl's own buffer and returns that buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::vector<std::string>& lines) const {
    std::ofstream out(file(name), std::ios::binary);
    // Every line gets a newline, the last one too.
    for (const auto& l : lines) out << l << "\n";
  }
  void writeGz(const std::string& name, const std::vector<std::string>& lines) const {
    gzFile f = gzopen(file(name).c_str(), "wb");
    for (const auto& l : lines) {
      // Each line is compressed with a trailing newline, matching the plain write.
      gzwrite(f, l.data(), static_cast<unsigned>(l.size()));
      gzwrite(f, "\n", 1);
    }
    gzclose(f);
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Line builders in the writer's shapes.
inline std::string jobStart(const std::string& app, const std::string& sid, long long ts,
                            const std::string& extra = "") {
  return "{\"version\":1,\"type\":\"job_start\",\"pid\":1,\"app\":\"" + app + "\",\"session_id\":\"" + sid +
         "\",\"ts_ns\":" + std::to_string(ts) + extra + "}";
}

inline std::string kernelBatch(const std::string& sid, const std::string& rows) {
  // The column order matches kernelRow's fields: dt 0, kernel id, stream 7, duration, correlation
  // id, then zeros.
  return "{\"version\":1,\"type\":\"kernel_event_batch\",\"session_id\":\"" + sid +
         "\",\"batch_id\":1,\"base_time_ns\":1000,\"columns\":[\"dt_ns\",\"kernel_id\",\"stream_id\",\"duration_ns\","
         "\"corr_id\",\"dyn_shared\",\"num_regs\",\"has_details\",\"external_kind\",\"external_id\"],\"rows\":[" +
         rows + "]}";
}

// One kernel row: kernel id, duration in ns, correlation id.
inline std::string kernelRow(int id, long long ns, int corr) {
  return "[0," + std::to_string(id) + ",7," + std::to_string(ns) + "," + std::to_string(corr) + ",0,0,0,0,0]";
}

inline std::string dictLine(const std::string& sid, const std::string& members) {
  return "{\"version\":1,\"type\":\"dictionary_update\",\"session_id\":\"" + sid + "\"," + members + "}";
}

// The report line that starts with `label`, or "" when there is none.
inline std::string lineWith(const std::string& text, const std::string& label) {
  // rfind(label, 0) == 0 is a prefix test; the first matching line wins.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(label, 0) == 0) return line;
  return "";
}

// The lines between a section's frame and the next section.
inline std::string section(const std::string& text, const std::string& title) {
  const std::string rule(79, '=');
  size_t start = text.find("\n  " + title + "\n");
  if (start == std::string::npos) return "";
  // Skips past the rule framing the title and starts at the line after it.
  start = text.find('\n', text.find(rule, start + 1)) + 1;
  // The section ends before the next rule line, or at the end of the text if there is none.
  size_t end = text.find("\n" + rule, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace mervo::report::testing
