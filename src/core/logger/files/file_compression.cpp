#include "core/logger/files/file_compression.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>
#include <vector>

#include "core/util/sigpipe.h"
#include "core/util/client_thread.h"
#include "core/util/isal.h"

namespace mervo {
namespace {

bool sameFile(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

}  // namespace

// ---- one file ----------------------------------------------------------------

bool IFileCompressor::compress(const std::string& path) {
    if (path.empty()) return false;
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat source {};
    if (::fstat(in, &source) != 0) {
        ::close(in);
        return false;
    }
    // Written under a temporary name and renamed when whole: a crash mid-way
    // never leaves a truncated NAME.gz that later rotations would carry along.
    const std::string gz_path = path + ".gz";
    const std::string tmp_path = gz_path + ".tmp";
    const int out = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    const std::atomic<bool> never{false};
    bool ok = encode(in, out, never);
    if (::close(out) != 0) ok = false;
    ::close(in);
    // The file must still be the one read: had it moved on (another process
    // rotating the same files), this name now belongs to another file.
    struct stat now {};
    if (ok && (::stat(path.c_str(), &now) != 0 || !sameFile(now, source.st_dev, source.st_ino))) ok = false;
    if (!ok || ::rename(tmp_path.c_str(), gz_path.c_str()) != 0) {
        ::unlink(tmp_path.c_str());
        return false;
    }
    if (::unlink(path.c_str()) == 0) return true;
    // Source could not be removed: keep it as the one copy rather than two.
    ::unlink(gz_path.c_str());
    return false;
}

namespace {

// Whole buffer to the descriptor, through short writes and signals.
bool writeAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

constexpr size_t kChunk = 65536;
// igzip copies a small input into its window before it compresses it; the
// larger the piece, the more it reads in place (1 MiB: an eighth fewer
// instructions than 256 KiB, two fifths fewer than 64 KiB; little past it).
constexpr size_t kIgzipChunk = 1024 * 1024;

}  // namespace

// igzip at its level 1: about 2 GB/s on one core where zlib's default level
// gives about 100 MB/s, so a session that rotates often spends a few
// instructions per byte on its files instead of about fifty. The output is one
// ordinary gzip member, read by zlib and `gzip -d` alike.
bool GzipFileCompressor::encode(int in, int out, const std::atomic<bool>& give_up) {
    const core::IsalCalls& lib = core::Isal();
    if (lib.deflate == nullptr) return ZlibFileCompressor().encode(in, out, give_up);
    auto stream = std::make_unique<isal_zstream>();
    lib.deflate_init(stream.get());
    std::vector<uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
    stream->level = 1;
    stream->level_buf = level_buf.data();
    stream->level_buf_size = static_cast<uint32_t>(level_buf.size());
    stream->gzip_flag = IGZIP_GZIP;
    std::vector<uint8_t> input(kIgzipChunk);
    std::vector<uint8_t> output(kChunk);
    for (;;) {
        if (give_up.load(std::memory_order_relaxed)) return false;
        const ssize_t got = ::read(in, input.data(), input.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;  // a read error
        stream->next_in = input.data();
        stream->avail_in = static_cast<uint32_t>(got);
        stream->end_of_stream = got == 0 ? 1 : 0;
        // Until the chunk is taken; at the end, until the trailer is out.
        do {
            stream->next_out = output.data();
            stream->avail_out = static_cast<uint32_t>(output.size());
            if (lib.deflate(stream.get()) != COMP_OK) return false;
            if (!writeAll(out, output.data(), output.size() - stream->avail_out)) return false;
        } while (stream->avail_in > 0 || stream->avail_out == 0 ||
                 (got == 0 && stream->internal_state.state != ZSTATE_END));
        if (got == 0) return true;
    }
}

bool ZlibFileCompressor::encode(int in, int out, const std::atomic<bool>& give_up) {
    const int own = ::fcntl(out, F_DUPFD_CLOEXEC, 0);  // gzclose closes what gzdopen was given
    if (own < 0) return false;
    gzFile gz = gzdopen(own, "wb1");  // the fastest level: the file is written by a live process
    if (!gz) {
        ::close(own);
        return false;
    }
    bool ok = true;
    std::vector<char> buf(kChunk);
    for (;;) {
        if (give_up.load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        const ssize_t got = ::read(in, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;  // a read error
        if (got <= 0) break;
        if (gzwrite(gz, buf.data(), static_cast<unsigned>(got)) != static_cast<int>(got)) {
            ok = false;
            break;
        }
    }
    // gzclose writes the final block and trailer; a failure there leaves a broken file.
    if (gzclose(gz) != Z_OK) ok = false;
    return ok;
}

// ---- the channel's worker ----------------------------------------------------

CompressionWorker::CompressionWorker(std::shared_ptr<IFileCompressor> compressor,
                                     std::function<std::string(size_t)> rotated_path, size_t kept)
    : compressor_(std::move(compressor)), rotated_path_(std::move(rotated_path)), kept_(kept == 0 ? 1 : kept) {}

// The thread holds the worker while it runs: only its end, or the channel's
// last reference after that, gets here.
CompressionWorker::~CompressionWorker() = default;

bool CompressionWorker::shiftFiles(const std::function<bool()>& shift) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool moved = shift();
    // Every rotated file went up one place; the one at the last place was deleted.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->slot >= kept_) {
            it = waiting_.erase(it);
        } else {
            ++it->slot;
            ++it;
        }
    }
    if (!running_) return moved;
    if (current_.slot >= kept_) {
        give_up_.store(true, std::memory_order_relaxed);
        dropOutputLocked_();
        return moved;
    }
    // The half-written output follows its file (the thread writes it through
    // its descriptor, whatever its name).
    if (output_ && ::rename(outPath_(current_.slot).c_str(), outPath_(current_.slot + 1).c_str()) != 0) {
        give_up_.store(true, std::memory_order_relaxed);
        dropOutputLocked_();
    }
    ++current_.slot;
    return moved;
}

void CompressionWorker::compressNewest() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    struct stat st {};
    if (::stat(rotated_path_(1).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!thread_started_) {
        try {
            StartClientThread(ClientStack::Deep, [self = shared_from_this()] { self->run_(); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: this rotated file stays uncompressed (still a
            // complete log file); the next rotation tries again.
            return;
        }
        thread_started_ = true;
    }
    waiting_.push_back({1, st.st_dev, st.st_ino});
    cv_.notify_all();
}

bool CompressionWorker::busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ || !waiting_.empty();
}

void CompressionWorker::finish(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return;
    cv_.wait_until(lock, deadline, [this] { return !running_ && waiting_.empty(); });
    stopping_ = true;
    waiting_.clear();
    if (running_) {
        give_up_.store(true, std::memory_order_relaxed);
        dropOutputLocked_();
    }
    cv_.notify_all();
}

void CompressionWorker::dropOutputLocked_() {
    if (!output_) return;
    ::unlink(outPath_(current_.slot).c_str());
    output_ = false;
}

void CompressionWorker::run_() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
        if (stopping_) return;
        current_ = waiting_.front();
        waiting_.pop_front();
        running_ = true;
        give_up_.store(false, std::memory_order_relaxed);
        compressLocked_(lock);
        running_ = false;
        cv_.notify_all();
    }
}

void CompressionWorker::compressLocked_(std::unique_lock<std::mutex>& lock) {
    const int in = ::open(rotated_path_(current_.slot).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !sameFile(st, current_.dev, current_.ino)) {
        ::close(in);  // not the file rotated: another process moved the files meanwhile
        return;
    }
    const int out = ::open(outPath_(current_.slot).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        ::close(in);
        return;
    }
    output_ = true;
    lock.unlock();
    bool ok = false;
    {
        // Past the file size limit the compressed file fails, not the program.
        const SignalShield shield(SIGXFSZ);
        try {
            ok = compressor_->encode(in, out, give_up_);
        } catch (...) {
            ok = false;
        }
        if (::close(out) != 0) ok = false;
    }
    ::close(in);
    lock.lock();
    if (!output_) return;  // given up, its output already removed
    const std::string plain = rotated_path_(current_.slot);
    struct stat now {};
    ok = ok && !give_up_.load(std::memory_order_relaxed) && ::stat(plain.c_str(), &now) == 0 &&
         sameFile(now, current_.dev, current_.ino);
    const std::string gz = plain + ".gz";
    if (!ok || ::rename(outPath_(current_.slot).c_str(), gz.c_str()) != 0) {
        dropOutputLocked_();
        return;
    }
    output_ = false;
    // The plain file could not be removed: keep it as the one copy rather than two.
    if (::unlink(plain.c_str()) != 0) ::unlink(gz.c_str());
}

}  // namespace mervo
