#pragma once
// Finding and reading a session's channel files: the active file and its
// rotated (possibly gzip-compressed) predecessors.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervo::report {

// The writer's rule: a final ".log" extension is dropped once
// ("run.log" -> "run", "run.log.log" -> "run.log", ".log" stays).
std::string logBasePrefix(const std::string& base_path);

struct ChannelFile {
  std::string path;
  int number = 0;  // rotation number; 0 for the active file
  bool compressed = false;
};

// Every file of one channel in writing order: rotated files from the oldest
// (highest number) to the newest, then the active file. Only regular files
// count; when both N.log and N.log.gz exist the plain one is taken.
// File-system errors are appended to `problems`, never thrown.
std::vector<ChannelFile> findChannelFiles(const std::string& dir, const std::string& prefix,
                                          const std::string& channel, std::vector<std::string>& problems);

// Reads a file line by line in large chunks; gzip files are decompressed,
// plain files pass through. Lines exclude the newline byte.
class LineReader {
 public:
  explicit LineReader(const std::string& path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool ok() const { return file_ != nullptr || fd_ >= 0; }
  // Next line, valid until the following call; false at the end.
  bool next(std::string_view& line);
  // Empty while nothing went wrong.
  const std::string& error() const { return error_; }

 private:
  bool fill_();
  // Up to n bytes read into `into`; 0 at the end, -1 on an error.
  int read_(char* into, size_t n);

  void* file_ = nullptr;  // a compressed file, through zlib
  int fd_ = -1;           // or a plain one
  std::string path_;
  std::string buf_;
  size_t pos_ = 0;  // the next line starts here
  size_t len_ = 0;  // bytes of buf_ read
  bool eof_ = false;
  std::string error_;
};

}  // namespace mervo::report
