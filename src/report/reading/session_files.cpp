#include "report/reading/session_files.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>
#include <system_error>

#include "core/util/isal.h"

namespace fs = std::filesystem;

namespace mervo::report {

std::string logBasePrefix(const std::string& base_path) {
  fs::path p(base_path);
  if (p.extension() == ".log") p.replace_extension();
  return p.string();
}

namespace {

bool isRegular(const fs::path& p, std::vector<std::string>& problems) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      problems.push_back("cannot check " + p.string() + ": " + ec.message());
    return false;
  }
  return fs::is_regular_file(st);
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

LineReader::LineReader(const std::string& path, size_t max_line)
    : path_(path), max_line_(std::clamp<size_t>(max_line, 1, SIZE_MAX / 4)) {
  errno = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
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
}

LineReader::~LineReader() {
  // zlib's handle closes the file itself.
  if (inflater_ && inflater_->gz != nullptr) fd_ = -1;
  inflater_.reset();
  if (fd_ >= 0) ::close(fd_);
}

ssize_t LineReader::readFile_(void* into, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    error_ = "cannot read " + path_ + ": " + std::strerror(errno);
    return -1;
  }
}

int LineReader::read_(char* into, size_t n) {
  if (!inflater_) return static_cast<int>(readFile_(into, n));
  Inflater& z = *inflater_;
  const auto damaged = [&](const char* what) {
    error_ = "cannot read " + path_ + ": " + what;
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
      const ssize_t got = readFile_(z.in.data(), z.in.size());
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
  // Read or inflated at a time: small enough that the lines are still in the
  // processor's second-level cache when they are read (inflated a megabyte
  // at a time, each of its lines had to come back from further out).
  constexpr size_t kChunk = 1 << 18;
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
  const int got = read_(buf_.data() + len_, kChunk);
  if (got <= 0) {  // the end, or read_ said what failed
    eof_ = true;
    return false;
  }
  len_ += static_cast<size_t>(got);
  return true;
}

bool LineReader::next(std::string_view& line) {
  cut_ = false;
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

}  // namespace mervo::report
