#include "core/logger/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "core/debug_logger.h"
#include "core/sigpipe.h"

namespace fs = std::filesystem;

namespace mervo {
namespace {

bool pathExists(const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void renameQuietly(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when the file is a gzip stream that decompresses to its end.
bool gzipReadsWhole(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<char> buf(65536);
    int n = 0;
    while ((n = gzread(f, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
    }
    // zlib reads a file without the gzip header as plain bytes: that is broken too.
    const bool direct = gzdirect(f) != 0;
    const int closed = gzclose(f);
    return n == 0 && !direct && closed == Z_OK;
}

constexpr auto kRotationRetryDelay = std::chrono::seconds(1);
constexpr auto kPresenceCheckInterval = std::chrono::seconds(1);

}  // namespace

// ---- compression ----------------------------------------------------------

bool GzipFileCompressor::compress(const std::string& path) {
    if (path.empty()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    // Written under a temporary name and renamed when whole: a crash mid-way
    // never leaves a truncated NAME.gz that later rotations would carry along.
    const std::string gz_path = path + ".gz";
    const std::string tmp_path = gz_path + ".tmp";
    gzFile out = gzopen(tmp_path.c_str(), "wb");
    if (!out) return false;

    bool ok = true;
    std::vector<char> buf(65536);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            const int written = gzwrite(out, buf.data(), static_cast<unsigned>(got));
            if (written != static_cast<int>(got)) {
                ok = false;
                break;
            }
        }
    }
    // The loop ends at end of file; anything else is a read error.
    if (ok && (in.bad() || !in.eof())) ok = false;
    // gzclose writes the final block and trailer; a failure there leaves a broken file.
    if (gzclose(out) != Z_OK) ok = false;
    in.close();
    if (!ok) {
        removeQuietly(tmp_path);
        return false;
    }
    std::error_code ec;
    fs::rename(tmp_path, gz_path, ec);
    if (ec) {
        removeQuietly(tmp_path);
        return false;
    }
    fs::remove(path, ec);
    if (!ec) return true;
    // Source could not be removed: keep it as the one copy rather than two.
    removeQuietly(gz_path);
    return false;
}

// ---- rotator ---------------------------------------------------------------

LogFileRotator::LogFileRotator(LogRotationOptions options, IFileCompressor* compressor)
    : options_(std::move(options)), compressor_(compressor) {}

std::string LogFileRotator::basePrefix() const {
    fs::path p(options_.base_path);
    if (p.extension() == ".log") p.replace_extension();
    return p.string();
}

std::string LogFileRotator::activePath() const {
    return basePrefix() + "." + options_.channel_name + ".log";
}

std::string LogFileRotator::rotatedPath(size_t i) const {
    return basePrefix() + "." + options_.channel_name + "." + std::to_string(i) + ".log";
}

bool LogFileRotator::rotate() const {
    if (!shift()) return false;
    compressNewest();
    return true;
}

bool LogFileRotator::shift() const {
    const size_t n = options_.max_rotated_files == 0 ? 1 : static_cast<size_t>(options_.max_rotated_files);
    removeQuietly(rotatedPath(n));
    removeQuietly(rotatedPath(n) + ".gz");
    // Both forms move: a slot may hold a plain file (failed compression) and a
    // ".gz" at once, and leaving either behind would be overwritten later.
    for (size_t i = n; i >= 2; --i) {
        const std::string src = rotatedPath(i - 1);
        const std::string dst = rotatedPath(i);
        if (pathExists(src + ".gz")) renameQuietly(src + ".gz", dst + ".gz");
        if (pathExists(src)) renameQuietly(src, dst);
    }
    const std::string active = activePath();
    if (!pathExists(active)) return true;  // nothing to move
    std::error_code ec;
    fs::rename(active, rotatedPath(1), ec);
    return !ec;
}

void LogFileRotator::removeBrokenCompressed() const {
    const fs::path active(activePath());
    const fs::path dir = active.parent_path().empty() ? fs::path(".") : active.parent_path();
    const std::string prefix = fs::path(basePrefix()).filename().string() + "." + options_.channel_name + ".";
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (endsWith(name, ".log.gz.tmp")) {
            stale.push_back(it->path());
        } else if (endsWith(name, ".log.gz")) {
            // Only where the plain file still holds the data: a lone ".gz" may be
            // the one copy there is.
            const std::string gz = it->path().string();
            if (pathExists(gz.substr(0, gz.size() - 3)) && !gzipReadsWhole(gz)) stale.push_back(it->path());
        }
    }
    for (const fs::path& p : stale) removeQuietly(p.string());
}

void LogFileRotator::compressNewest() const {
    const std::string first = rotatedPath(1);
    if (options_.compress && compressor_ && pathExists(first)) {
        // On failure the plain file stays and later rotations move it as it is.
        compressor_->compress(first);
    }
}

// ---- channel ---------------------------------------------------------------

FileLogSink::FileChannel::FileChannel(std::string name, Logger::Options options,
                                      std::unique_ptr<IFileCompressor> compressor)
    : name_(std::move(name)), options_(std::move(options)) {
    if (options_.compress) {
        compressor_ = compressor ? std::move(compressor) : std::make_unique<GzipFileCompressor>();
    }
    LogRotationOptions ro;
    ro.base_path = options_.base_path;
    ro.channel_name = name_;
    ro.max_rotated_files = options_.max_rotated_files;
    ro.compress = options_.compress;
    rotator_ = std::make_unique<LogFileRotator>(std::move(ro), compressor_.get());
    if (!options_.base_path.empty()) {
        rotator_->removeBrokenCompressed();
        open_ = true;
        ensureOpenLocked();
        if (!stream_.is_open()) tellFailureLocked(open_error_);
    }
}

FileLogSink::FileChannel::~FileChannel() { close(); }

void FileLogSink::FileChannel::ensureOpenLocked() {
    if (!open_ || stream_.is_open()) return;
    const std::string path = rotator_->activePath();
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
    }
    // A pipe opens for writing only once it has a reader: without one, waiting
    // would hold the writer (and the session's end) until somebody comes.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISFIFO(existing.st_mode)) {
        const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            open_error_ = errno;
            MERVO_LOG_ERROR("Failed to open log file: ", path);
            return;
        }
        ::close(probe);
    }
    errno = 0;
    stream_.clear();
    stream_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!stream_.good()) {
        open_error_ = errno;
        MERVO_LOG_ERROR("Failed to open log file: ", path);
        stream_.close();
        stream_.clear();
        return;
    }
    file_regular_ = true;
    // Continue an existing file: its size counts toward rotation. Devices and
    // pipes have no size and start at 0.
    bytes_written_ = 0;
    file_identified_ = false;
    next_presence_check_ = std::chrono::steady_clock::now() + kPresenceCheckInterval;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    file_identified_ = true;
    file_dev_ = static_cast<uint64_t>(st.st_dev);
    file_ino_ = static_cast<uint64_t>(st.st_ino);
    file_regular_ = S_ISREG(st.st_mode);
    if (!file_regular_) return;
    bytes_written_ = static_cast<uint64_t>(st.st_size);
    if (st.st_size == 0) return;
    // An earlier run that died mid-line left a fragment: our first line must
    // not be glued to it.
    char last = '\n';
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(-1, std::ios::end);
        if (!in.get(last)) last = '\n';
    }
    if (last != '\n') {
        stream_.put('\n');
        stream_.flush();
        if (stream_.good()) ++bytes_written_;
    }
}

void FileLogSink::FileChannel::checkFileStillThereLocked(std::chrono::steady_clock::time_point now) {
    if (!file_identified_ || now < next_presence_check_) return;
    next_presence_check_ = now + kPresenceCheckInterval;
    const std::string path = rotator_->activePath();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (static_cast<uint64_t>(st.st_dev) == file_dev_ && static_cast<uint64_t>(st.st_ino) == file_ino_) return;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return;  // cannot tell; keep writing where we are
    }
    // Lines written on would go to a file nobody can find any more.
    MERVO_LOG_ERROR("Log file ", path, " was removed or replaced; reopening it");
    stream_.close();
    stream_.clear();
    ensureOpenLocked();
}

bool FileLogSink::FileChannel::rotationDueLocked(std::chrono::steady_clock::time_point now) const {
    return !rotation_failing_ || now >= rotation_retry_at_;
}

void FileLogSink::FileChannel::lostLocked(int err) {
    ++not_written_;
    tellFailureLocked(err);
}

void FileLogSink::FileChannel::tellFailureLocked(int err) {
    if (failing_) return;
    failing_ = true;
    WriteStderrLine("[MERVO] cannot write log file " + rotator_->activePath() + ": " +
                    (err != 0 ? std::strerror(err) : "write failed") +
                    "; its lines are lost until it can be written again, counted at shutdown");
}

uint64_t FileLogSink::FileChannel::linesNotWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    return not_written_;
}

bool FileLogSink::FileChannel::hasFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_.is_open() && stream_.good();
}

void FileLogSink::FileChannel::write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) {
        MERVO_LOG_ERROR("Write failed: Channel '", name_, "' is not opened");
        return;
    }
    ensureOpenLocked();
    // A pipe whose reader has gone fails the write (and the close after it)
    // with EPIPE instead of ending the program.
    std::optional<SigpipeShield> shield;
    if (!file_regular_) shield.emplace();
    const auto now = std::chrono::steady_clock::now();
    if (stream_.is_open()) checkFileStillThereLocked(now);
    if (!stream_.is_open() || !stream_.good()) {
        MERVO_LOG_ERROR("Write failed: Stream bad for '", name_, "'");
        lostLocked(stream_.is_open() ? 0 : open_error_);
        return;
    }
    const uint64_t len = static_cast<uint64_t>(line.size()) + 1;
    const uint64_t limit = options_.max_file_bytes;
    // While the previous file is still being compressed the active one grows past
    // the limit instead of the writer waiting for gzip; at twice the limit the
    // rotation waits after all, so a slow disk cannot grow the file without bound.
    if (limit != 0 && bytes_written_ + len > limit && rotationDueLocked(now) &&
        !(bytes_written_ + len - limit <= limit && compressionBusyLocked())) {
        rotateLocked();
        if (!stream_.is_open() || !stream_.good()) {
            MERVO_LOG_ERROR("Write failed after rotate for '", name_, "'");
            lostLocked(stream_.is_open() ? 0 : open_error_);
            return;
        }
    }
    if (!file_regular_ && !shield) shield.emplace();  // reopened on a pipe just now
    errno = 0;
    stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_.put('\n');
    stream_.flush();
    const int err = errno;
    if (stream_.good()) {
        bytes_written_ += len;
        failing_ = false;
        return;
    }
    // Disk full or I/O error: drop the line, cut off whatever part of it reached
    // the file, and let the next write reopen instead of failing for good.
    MERVO_LOG_ERROR("Write failed for '", name_, "': line dropped");
    lostLocked(err);
    stream_.close();
    stream_.clear();
    const std::string path = rotator_->activePath();
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        const auto size = fs::file_size(path, ec);
        // Only when what follows our last whole line can be this line's fragment.
        if (!ec && size > bytes_written_ && size < bytes_written_ + len) {
            fs::resize_file(path, bytes_written_, ec);
        }
    }
}

void FileLogSink::FileChannel::rotateLocked() {
    if (!open_) return;
    if (stream_.is_open()) {
        stream_.flush();
        stream_.close();
    }
    stream_.clear();
    // Rotated file 1 must be settled (compressed or given up) before it moves.
    waitForCompressionLocked();
    if (!rotator_->shift()) {
        // The active file stays where it is: go on writing it and try again
        // after the back-off. One error line per run of failures.
        if (!rotation_failing_) {
            MERVO_LOG_ERROR("Rotation failed for '", name_, "': ", rotator_->activePath(),
                            " could not be moved; writing on and retrying every second");
        }
        rotation_failing_ = true;
        rotation_retry_at_ = std::chrono::steady_clock::now() + kRotationRetryDelay;
        ensureOpenLocked();
        return;
    }
    rotation_failing_ = false;
    bytes_written_ = 0;
    ensureOpenLocked();
    if (options_.compress && compressor_) scheduleCompressionLocked();
}

// A child forked from a logging process inherits the worker's handle and state
// but not the thread: start over, or the next rotation would wait forever.
void FileLogSink::FileChannel::forgetWorkerAfterFork_() {
    if (!compress_thread_.joinable() || worker_pid_ == ::getpid()) return;
    new (&compress_thread_) std::thread();  // drop the parent's handle without terminate
    new (&compress_mutex_) std::mutex();
    new (&compress_cv_) std::condition_variable();
    compress_pending_ = false;
    compress_stop_ = false;
}

void FileLogSink::FileChannel::waitForCompressionLocked() {
    forgetWorkerAfterFork_();
    std::unique_lock<std::mutex> lock(compress_mutex_);
    compress_cv_.wait(lock, [this] { return !compress_pending_; });
}

bool FileLogSink::FileChannel::compressionBusyLocked() {
    forgetWorkerAfterFork_();
    std::lock_guard<std::mutex> lock(compress_mutex_);
    return compress_pending_;
}

void FileLogSink::FileChannel::scheduleCompressionLocked() {
    std::lock_guard<std::mutex> lock(compress_mutex_);
    if (!compress_thread_.joinable()) {
        compress_stop_ = false;
        worker_pid_ = ::getpid();
        try {
            compress_thread_ = std::thread([this] { compressLoop_(); });
        } catch (const std::system_error&) {
            // No thread to spare: this rotated file stays uncompressed (still a
            // complete log file); the next rotation tries again.
            return;
        }
    }
    compress_pending_ = true;
    compress_cv_.notify_all();
}

void FileLogSink::FileChannel::compressLoop_() {
    std::unique_lock<std::mutex> lock(compress_mutex_);
    for (;;) {
        compress_cv_.wait(lock, [this] { return compress_pending_ || compress_stop_; });
        if (compress_pending_) {
            lock.unlock();
            rotator_->compressNewest();
            lock.lock();
            compress_pending_ = false;
            compress_cv_.notify_all();
            continue;  // a stop request waits until the pending file is done
        }
        if (compress_stop_) return;
    }
}

void FileLogSink::FileChannel::closeLocked() {
    if (stream_.is_open()) {
        stream_.flush();
        stream_.close();
    }
    open_ = false;
    // Finish the compression in flight so no partial ".gz" is left behind.
    forgetWorkerAfterFork_();
    {
        std::lock_guard<std::mutex> lock(compress_mutex_);
        compress_stop_ = true;
    }
    compress_cv_.notify_all();
    if (compress_thread_.joinable()) compress_thread_.join();
}

void FileLogSink::FileChannel::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

// ---- sink --------------------------------------------------------------------

FileLogSink::Lane FileLogSink::openLane(const char* name, const Logger::Options& options) {
    Lane lane;
    lane.file = std::make_shared<FileChannel>(name, options);
    const std::string path = LogFileRotator({options.base_path, name, options.max_rotated_files, options.compress},
                                            nullptr)
                                 .activePath();
    ChannelQueue::Target target;
    target.write = [file = lane.file](std::string_view line) { file->write(line); };
    target.not_written = [file = lane.file] { return file->linesNotWritten(); };
    target.close = [file = lane.file] { file->close(); };
    lane.queue = ChannelQueue::Start(std::move(target), path);
    return lane;
}

FileLogSink::FileLogSink(const Logger::Options& options) {
    if (options.base_path.empty()) return;
    lanes_[0] = openLane("device", options);
    lanes_[1] = openLane("scope", options);
    lanes_[2] = openLane("system", options);
}

FileLogSink::~FileLogSink() { close(); }

uint64_t FileLogSink::linesNotWritten() const {
    uint64_t n = closed_not_written_;
    for (const Lane& l : lanes_)
        if (l.queue) n += l.queue->linesNotWritten();
    return n;
}

bool FileLogSink::anyFileOpen() const {
    for (const Lane& l : lanes_)
        if (l.file && l.file->hasFile()) return true;
    return false;
}

const FileLogSink::Lane* FileLogSink::laneOf(Channel channel) const {
    switch (channel) {
        case Channel::Device: return &lanes_[0];
        case Channel::Scope: return &lanes_[1];
        case Channel::System: return &lanes_[2];
        default: return nullptr;
    }
}

FileLogSink::FileChannel* FileLogSink::resolveChannel(Channel channel) const {
    const Lane* l = laneOf(channel);
    return l ? l->file.get() : nullptr;
}

void FileLogSink::write(Channel channel, std::string_view line) {
    if (line.empty()) return;  // never leave blank lines in the files
    if (channel == Channel::All) {
        for (const Lane& l : lanes_)
            if (l.queue) l.queue->push(line);
        return;
    }
    if (const Lane* l = laneOf(channel); l && l->queue) l->queue->push(line);
}

void FileLogSink::waitWritten(std::chrono::steady_clock::time_point deadline) {
    if (!end_deadline_ || deadline < *end_deadline_) end_deadline_ = deadline;
    // A file that takes nothing must not leave the others without time for
    // the closing lines written after this.
    for (const Lane& l : lanes_)
        if (l.queue) l.queue->waitIdle(*end_deadline_ - kClosingLinesReserve);
}

void FileLogSink::close() {
    // One bound for all three: they drain side by side.
    const auto deadline = end_deadline_ ? *end_deadline_ : std::chrono::steady_clock::now() + kCloseBound;
    for (Lane& l : lanes_)
        if (l.queue) l.queue->beginClose();
    for (Lane& l : lanes_) {
        if (!l.queue) continue;
        l.queue->finishClose(deadline);
        closed_not_written_ += l.queue->linesNotWritten();
        l = Lane{};
    }
}

}  // namespace mervo
