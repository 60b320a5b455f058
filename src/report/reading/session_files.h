#pragma once
// Finding and reading a session's channel files: the active file and its
// rotated (possibly gzip-compressed) predecessors.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/util/client_thread.h"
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

class LineReader;

// Room for a compressed file's lines inflated ahead of their parse, on a
// thread of its own: a fixed ring of large pieces (its memory, the most this
// reading holds beyond the line buffer), handed over one lock a piece. Kept
// from file to file of a report; one reader uses it at a time.
class InflateAhead {
 public:
  static constexpr size_t kPieces = 4;
  static constexpr size_t kPieceBytes = size_t{2} << 20;
  explicit InflateAhead(size_t piece_bytes = kPieceBytes);
  ~InflateAhead();
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;

 private:
  friend class LineReader;
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t len = 0;
  };
  const size_t piece_bytes_;
  Piece pieces_[kPieces];
  std::mutex mutex_;
  std::condition_variable filled_, freed_;
  uint64_t produced_ = 0, released_ = 0;  // pieces handed over and given back
  bool finished_ = false;                 // the worker's last piece is handed over
  bool stop_ = false;                     // the reader is gone: the worker ends
  std::atomic<bool> stopping_{false};     // stop_, read between inflate calls
  std::string error_;                     // the worker's, read once finished_
  ClientThread worker_;
  bool busy_ = false;                     // a reader is using it
};

// Reads a file line by line in large chunks; gzip files are decompressed
// (ISA-L's inflate, the members' checksums checked), plain files pass through. Lines exclude the newline byte. A line longer
// than `max_line` bytes comes as its first `max_line` bytes with cut() set,
// and the rest of it is passed over unkept.
class LineReader {
 public:
  // With `ahead`, a compressed file is inflated on its thread (inline when
  // no thread can be had or another reader holds it).
  explicit LineReader(const std::string& path, size_t max_line = kMaxLineBytes, InflateAhead* ahead = nullptr);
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
  // Up to n bytes read into `into`; 0 at the end, -1 on an error (said in `error`).
  int read_(char* into, size_t n, std::string& error);
  // The same from the file itself.
  ssize_t readFile_(void* into, size_t n, std::string& error);

  // Reading from the pieces inflated ahead.
  void startAhead_(InflateAhead* ahead);
  void stopAhead_();
  void aheadLoop_();
  bool nextAhead_(std::string_view& line);
  // The next piece in hand (false at the end); the one held is given back.
  bool takePiece_();
  // The line put together in buf_.
  bool carried_(std::string_view& line);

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

  InflateAhead* ahead_ = nullptr;  // set while its worker reads this file
  const char* piece_ = nullptr;    // the piece in hand
  size_t piece_len_ = 0;
  uint64_t piece_offset_ = 0;   // of its first byte in the file
  uint64_t taken_ = 0;          // pieces taken
  bool holding_ = false;        // piece_ is to be given back
  bool carry_done_ = false;     // buf_ held the last line given: cleared at the next
};

}  // namespace mervo::report
