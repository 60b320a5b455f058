#include "report/reading/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>
#include <system_error>

#include "core/util/client_thread.h"
#include "core/util/isal.h"

namespace fs = std::filesystem;

namespace mervo::report {

std::string logBasePrefix(const std::string& base_path) {
  fs::path p(base_path);
  if (p.extension() == ".log") p.replace_extension();
  return p.string();
}

namespace {

// What a file that is not a regular one is, for the line that says so.
std::string kindOf(const fs::path& p, const fs::file_status& st) {
  std::string kind;
  switch (st.type()) {
    case fs::file_type::directory: kind = "a directory"; break;
    case fs::file_type::fifo: kind = "a FIFO"; break;
    case fs::file_type::character: kind = "a character device"; break;
    case fs::file_type::block: kind = "a block device"; break;
    case fs::file_type::socket: kind = "a socket"; break;
    default: kind = "not a regular file"; break;
  }
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    const fs::path target = fs::read_symlink(p, ec);
    if (!ec) return "a link to " + target.string() + " (" + kind + ")";
  }
  return kind;
}

// Only a regular file is read. Anything else in a channel file's place (a
// directory, a FIFO, a device, a socket) is said in `problems` and never
// opened: a FIFO would block the read, a device would never end.
bool isRegular(const fs::path& p, std::vector<std::string>& problems) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      problems.push_back("cannot check " + p.string() + ": " + ec.message());
    return false;
  }
  if (fs::is_regular_file(st)) return true;
  if (st.type() != fs::file_type::not_found)
    problems.push_back(p.string() + " is " + kindOf(p, st) + ", not a log file (not read)");
  return false;
}

// "<digits>.log" or "<digits>.log.gz" -> number; anything else -> -1.
int rotationNumber(std::string_view rest, bool& compressed) {
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return -1;
  std::string_view tail = rest.substr(digits);
  if (tail == ".log") {
    compressed = false;
  } else if (tail == ".log.gz") {
    compressed = true;
  } else {
    return -1;
  }
  int n = 0;
  for (size_t i = 0; i < digits; ++i) n = n * 10 + (rest[i] - '0');
  return n;
}

}  // namespace

std::vector<ChannelFile> findChannelFiles(const std::string& dir, const std::string& prefix,
                                          const std::string& channel, std::vector<std::string>& problems) {
  const std::string stem = prefix + "." + channel + ".";
  const fs::path base = dir.empty() ? fs::path(".") : fs::path(dir);

  // number -> (plain path, compressed path)
  std::map<int, std::pair<std::string, std::string>, std::greater<int>> rotated;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      problems.push_back("cannot list " + base.string() + ": " + ec.message());
  } else {
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        problems.push_back("cannot list " + base.string() + ": " + ec.message());
        break;
      }
      std::string name = it->path().filename().string();
      if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
      bool compressed = false;
      int n = rotationNumber(std::string_view(name).substr(stem.size()), compressed);
      if (n < 1) continue;
      if (!isRegular(it->path(), problems)) continue;
      auto& slot = rotated[n];
      (compressed ? slot.second : slot.first) = it->path().string();
    }
  }

  std::vector<ChannelFile> files;
  for (const auto& [n, paths] : rotated) {
    if (!paths.first.empty())
      files.push_back({paths.first, n, false});
    else
      files.push_back({paths.second, n, true});
  }
  fs::path active = base / (prefix + "." + channel + ".log");
  if (isRegular(active, problems)) files.push_back({active.string(), 0, false});
  return files;
}

struct LineReader::Inflater {
  gzFile gz = nullptr;  // zlib's reading, when ISA-L is not there
  inflate_state state;
  std::vector<uint8_t> in;
  bool input_end = false;  // the file is read to its end
  bool done = false;       // its last member ended

  void start() {
    core::Isal().inflate_init(&state);
    state.crc_flag = ISAL_GZIP;
  }
  ~Inflater() {
    if (gz != nullptr) gzclose(gz);
  }
};

namespace {
// Read or inflated at a time: small enough that the lines are still in the
// processor's second-level cache when they are read (inflated a megabyte
// at a time, each of its lines had to come back from further out).
constexpr size_t kChunk = 1 << 18;
// The first piece of a file, small: the parse waits for it.
constexpr size_t kFirstPiece = size_t{1} << 20;
}  // namespace

InflateAhead::InflateAhead(size_t piece_bytes) : piece_bytes_(std::max(piece_bytes, kChunk)) {}

InflateAhead::~InflateAhead() {
  if (worker_.joinable()) worker_.join();  // never so: its reader joins it
}

LineReader::LineReader(const std::string& path, size_t max_line, InflateAhead* ahead)
    : path_(path), max_line_(std::clamp<size_t>(max_line, 1, SIZE_MAX / 4)) {
  errno = 0;
  // Non-blocking: a FIFO put in the file's place after it was checked must
  // not hold the report; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = "cannot read " + path + ": not a regular file";
    ::close(fd);
    return;
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A file that starts with gzip's magic is decompressed; any other is read
  // straight into the buffer.
  unsigned char magic[2] = {0, 0};
  const ssize_t n = ::pread(fd, magic, sizeof magic, 0);
  if (n < 0) {
    error_ = "cannot read " + path + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  if (n == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    auto z = std::make_unique<Inflater>();
    if (core::Isal().inflate != nullptr) {
      z->in.resize(size_t{1} << 18);
      z->start();
    } else {
      errno = 0;
      z->gz = gzdopen(fd, "rb");
      if (z->gz == nullptr) {
        error_ = "cannot open " + path + ": " + (errno != 0 ? std::strerror(errno) : "out of memory");
        ::close(fd);
        return;
      }
      gzbuffer(z->gz, 1 << 18);
    }
    inflater_ = std::move(z);
  }
  fd_ = fd;
  if (inflater_ && ahead != nullptr) startAhead_(ahead);
}

LineReader::~LineReader() {
  stopAhead_();
  // zlib's handle closes the file itself.
  if (inflater_ && inflater_->gz != nullptr) fd_ = -1;
  inflater_.reset();
  if (fd_ >= 0) ::close(fd_);
}

ssize_t LineReader::readFile_(void* into, size_t n, std::string& error) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    error = "cannot read " + path_ + ": " + std::strerror(errno);
    return -1;
  }
}

int LineReader::read_(char* into, size_t n, std::string& error) {
  if (!inflater_) return static_cast<int>(readFile_(into, n, error));
  Inflater& z = *inflater_;
  const auto damaged = [&](const char* what) {
    error = "cannot read " + path_ + ": " + what;
    return -1;
  };
  if (z.gz != nullptr) {
    const int got = gzread(z.gz, into, static_cast<unsigned>(n));
    int errnum = Z_OK;
    const char* msg = gzerror(z.gz, &errnum);
    if (got < 0 || (got == 0 && errnum != Z_OK && errnum != Z_STREAM_END)) {
      // zlib names the file by its descriptor ("<fd:3>: "): ours names it by path.
      std::string_view what = msg != nullptr ? msg : "read error";
      if (what.rfind("<fd:", 0) == 0 && what.find(">: ") != std::string_view::npos)
        what.remove_prefix(what.find(">: ") + 3);
      return damaged(std::string(what).c_str());
    }
    return got;
  }
  inflate_state& st = z.state;
  for (;;) {
    if (z.done) return 0;
    if (st.avail_in == 0 && !z.input_end) {
      const ssize_t got = readFile_(z.in.data(), z.in.size(), error);
      if (got < 0) return -1;
      z.input_end = got == 0;
      st.next_in = z.in.data();
      st.avail_in = static_cast<uint32_t>(got);
    }
    if (st.block_state == ISAL_BLOCK_FINISH) {
      // Another member may follow; anything else after one is not read, as gzip does.
      if (st.avail_in == 0) {
        if (z.input_end) z.done = true;
        continue;
      }
      if (st.next_in[0] != 0x1f) {
        z.done = true;
        continue;
      }
      uint8_t* const next = st.next_in;
      const uint32_t avail = st.avail_in;
      z.start();
      st.next_in = next;
      st.avail_in = avail;
    }
    const uint32_t avail_before = st.avail_in;
    st.next_out = reinterpret_cast<uint8_t*>(into);
    st.avail_out = static_cast<uint32_t>(n);
    if (core::Isal().inflate(&st) < 0) return damaged("damaged compressed data");
    const size_t produced = n - st.avail_out;
    if (produced > 0) return static_cast<int>(produced);
    if (st.block_state == ISAL_BLOCK_FINISH) continue;
    if (st.avail_in == 0 && z.input_end) return damaged("compressed data cut short");
    if (st.avail_in == avail_before && st.avail_in != 0) return damaged("damaged compressed data");
  }
}

bool LineReader::fill_() {
  if (eof_ || !ok()) return false;
  // The unread rest to the front; the bytes past len_ are room to read into,
  // sized once (and again only for a longer line, up to the bound), never cleared.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    scanned_ -= pos_;
    buf_offset_ += pos_;
    pos_ = 0;
  }
  if (buf_.size() < len_ + kChunk) {
    if (buf_.capacity() < len_ + kChunk)
      buf_.reserve(std::max(len_ + kChunk, std::min(2 * buf_.capacity(), max_line_ + 2 * kChunk)));
    buf_.resize(len_ + kChunk);
  }
  const int got = read_(buf_.data() + len_, kChunk, error_);
  if (got <= 0) {  // the end, or read_ said what failed
    eof_ = true;
    return false;
  }
  len_ += static_cast<size_t>(got);
  return true;
}

bool LineReader::next(std::string_view& line) {
  cut_ = false;
  if (ahead_ != nullptr) return nextAhead_(line);
  for (;;) {
    const char* base = buf_.data();
    // Each byte is looked at once: a search resumes where the last one ended.
    const void* nl = scanned_ < len_ ? std::memchr(base + scanned_, '\n', len_ - scanned_) : nullptr;
    if (nl != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
      const size_t start = pos_;
      pos_ = scanned_ = at + 1;
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      // A long line that ended within what was read is cut all the same.
      cut_ = at - start > max_line_;
      line = std::string_view(base + start, cut_ ? max_line_ : at - start);
      line_offset_ = buf_offset_ + start;
      return true;
    }
    scanned_ = len_;
    if (skipping_) {
      pos_ = len_;  // nothing of a cut line is kept
    } else if (len_ - pos_ > max_line_) {
      line = std::string_view(base + pos_, max_line_);
      line_offset_ = buf_offset_ + pos_;
      cut_ = skipping_ = true;
      pos_ = len_;
      return true;
    }
    if (!fill_()) {
      if (pos_ < len_) {  // last line without a newline
        line = std::string_view(buf_.data() + pos_, len_ - pos_);
        line_offset_ = buf_offset_ + pos_;
        pos_ = scanned_ = len_;
        return true;
      }
      return false;
    }
  }
}

void LineReader::startAhead_(InflateAhead* ahead) {
  InflateAhead& a = *ahead;
  if (a.busy_ || a.worker_.joinable()) return;
  a.produced_ = a.released_ = 0;
  a.finished_ = a.stop_ = false;
  a.stopping_.store(false, std::memory_order_relaxed);
  a.error_.clear();
  ahead_ = ahead;
  a.busy_ = true;
  try {
    a.worker_ = StartClientThread(ClientStack::Deep, [this] { aheadLoop_(); });
  } catch (...) {  // no thread: inflated inline
    a.busy_ = false;
    ahead_ = nullptr;
  }
}

void LineReader::stopAhead_() {
  if (ahead_ == nullptr) return;
  InflateAhead& a = *ahead_;
  {
    const std::lock_guard<std::mutex> lock(a.mutex_);
    a.stop_ = true;
    a.stopping_.store(true, std::memory_order_relaxed);
  }
  a.freed_.notify_one();
  a.worker_.join();
  a.busy_ = false;
  ahead_ = nullptr;
}

// The worker: each free piece filled by the reads the inline reading makes
// (so a damaged file gives the same bytes before its damage), then handed over.
void LineReader::aheadLoop_() {
  InflateAhead& a = *ahead_;
  std::string error;
  uint64_t filling = 0;
  bool end = false;
  try {
    while (!end) {
      {
        std::unique_lock<std::mutex> lock(a.mutex_);
        a.freed_.wait(lock, [&] { return a.stop_ || filling - a.released_ < InflateAhead::kPieces; });
        if (a.stop_) return;
      }
      InflateAhead::Piece& p = a.pieces_[filling % InflateAhead::kPieces];
      if (!p.data) p.data.reset(new char[a.piece_bytes_]);
      const size_t target = filling == 0 ? std::min(a.piece_bytes_, kFirstPiece) : a.piece_bytes_;
      size_t len = 0;
      while (len + kChunk <= target) {
        if (a.stopping_.load(std::memory_order_relaxed)) return;
        const int got = read_(p.data.get() + len, kChunk, error);
        if (got <= 0) {
          end = true;
          break;
        }
        len += static_cast<size_t>(got);
      }
      {
        const std::lock_guard<std::mutex> lock(a.mutex_);
        p.len = len;
        a.produced_ = ++filling;
        if (end) {
          a.finished_ = true;
          a.error_.swap(error);
        }
      }
      a.filled_.notify_one();
    }
  } catch (...) {  // out of memory: the lines handed over stand, the rest is missing
    const std::lock_guard<std::mutex> lock(a.mutex_);
    a.finished_ = true;
    try {
      a.error_ = "cannot read " + path_ + ": out of memory";
    } catch (...) {
      a.error_.clear();
    }
    a.filled_.notify_one();
  }
}

bool LineReader::takePiece_() {
  InflateAhead& a = *ahead_;
  std::unique_lock<std::mutex> lock(a.mutex_);
  if (holding_) {
    ++a.released_;
    holding_ = false;
    a.freed_.notify_one();
  }
  // The worker's every step is one read or one inflate call, and it ends at
  // the file's end or damage: this wait ends.
  a.filled_.wait(lock, [&] { return a.produced_ > taken_ || a.finished_; });
  if (a.produced_ == taken_) {
    if (!eof_) {
      eof_ = true;
      error_ = a.error_;
    }
    piece_offset_ += piece_len_;
    piece_ = nullptr;
    piece_len_ = pos_ = 0;
    return false;
  }
  const InflateAhead::Piece& p = a.pieces_[taken_++ % InflateAhead::kPieces];
  holding_ = true;
  piece_offset_ += piece_len_;
  piece_ = p.data.get();
  piece_len_ = p.len;
  pos_ = 0;
  return true;
}

// As next(), over the pieces: a line within one is given where it lies; one
// that spans pieces is put together in buf_ (len_ bytes, from buf_offset_).
bool LineReader::nextAhead_(std::string_view& line) {
  if (carry_done_) {
    len_ = 0;
    carry_done_ = false;
  }
  for (;;) {
    if (pos_ < piece_len_) {
      const char* base = piece_;
      const void* nl = std::memchr(base + pos_, '\n', piece_len_ - pos_);
      if (nl != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        const size_t start = pos_;
        pos_ = at + 1;
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        if (len_ == 0) {
          cut_ = at - start > max_line_;
          line = std::string_view(base + start, cut_ ? max_line_ : at - start);
          line_offset_ = piece_offset_ + start;
          return true;
        }
        const size_t part = at - start;
        cut_ = len_ + part > max_line_;
        buf_.append(base + start, cut_ ? max_line_ - len_ : part);
        return carried_(line);
      }
      if (!skipping_) {
        if (len_ == 0) {
          buf_.clear();
          buf_offset_ = piece_offset_ + pos_;
        }
        const size_t part = piece_len_ - pos_;
        if (len_ + part > max_line_) {
          buf_.append(base + pos_, max_line_ - len_);
          cut_ = skipping_ = true;
          pos_ = piece_len_;
          return carried_(line);
        }
        buf_.append(base + pos_, part);
        len_ = buf_.size();
      }
      pos_ = piece_len_;
    }
    if (!takePiece_()) {
      if (len_ > 0 && !skipping_) return carried_(line);  // last line without a newline
      return false;
    }
  }
}

bool LineReader::carried_(std::string_view& line) {
  len_ = buf_.size();
  line = std::string_view(buf_.data(), len_);
  line_offset_ = buf_offset_;
  carry_done_ = true;
  return true;
}

}  // namespace mervo::report
