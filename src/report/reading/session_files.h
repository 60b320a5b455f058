#pragma once
// Finding and reading a session's channel files: the active file and its
// rotated (possibly gzip-compressed) predecessors.

#include <sys/types.h>

#include <cstdint>
#include <memory>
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

// The longest line read whole: far beyond any line a session writes, and the
// most a line may hold of the reader's memory.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

// Reads a file line by line in large chunks; gzip files are decompressed
// (ISA-L's inflate, the members' checksums checked), plain files pass through. Lines exclude the newline byte. A line longer
// than `max_line` bytes comes as its first `max_line` bytes with cut() set,
// and the rest of it is passed over unkept.
class LineReader {
 public:
  explicit LineReader(const std::string& path, size_t max_line = kMaxLineBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Next line, valid until the following call; false at the end.
  bool next(std::string_view& line);
  // The line next() gave is the start of a longer one.
  bool cut() const { return cut_; }
  // Where in the file's (decompressed) bytes the line next() gave starts.
  uint64_t offset() const { return line_offset_; }
  // Empty while nothing went wrong.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  bool fill_();
  // Up to n bytes read into `into`; 0 at the end, -1 on an error.
  int read_(char* into, size_t n);
  // The same from the file itself.
  ssize_t readFile_(void* into, size_t n);

  struct Inflater;  // a compressed file's decompression
  int fd_ = -1;
  std::unique_ptr<Inflater> inflater_;  // null for a plain file
  std::string path_;
  std::string buf_;
  size_t max_line_;
  size_t pos_ = 0;      // the next line starts here
  size_t scanned_ = 0;  // bytes from pos_ up to here hold no newline
  size_t len_ = 0;      // bytes of buf_ read
  uint64_t buf_offset_ = 0;   // of buf_'s first byte in the file
  uint64_t line_offset_ = 0;  // of the line last given
  bool cut_ = false;
  bool skipping_ = false;  // passing over the rest of a cut line
  bool eof_ = false;
  std::string error_;
};

}  // namespace mervo::report
