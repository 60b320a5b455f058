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
#include "core/util/own_fd.h"

namespace mervo {
namespace {

bool sameFile(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// The compressed output, made anew at its name: a link or a file someone
// planted there is removed, never followed or truncated; 0644 whatever the umask.
int CreateOutput(const std::string& path) {
    ::unlink(path.c_str());
    return detail::OpenOwn(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

}  // namespace

// ---- one file ----------------------------------------------------------------

bool IFileCompressor::compress(const std::string& path) {
    if (path.empty()) return false;
    const detail::OwnFd in(detail::OpenOwn(path.c_str(), O_RDONLY | O_NOFOLLOW));
    if (in.get() < 0) return false;
    struct stat source {};
    if (::fstat(in.get(), &source) != 0) return false;
    // Written under a temporary name and renamed when whole: a crash mid-way
    // never leaves a truncated NAME.gz that later rotations would carry along.
    const std::string gz_path = path + ".gz";
    const std::string tmp_path = gz_path + ".tmp";
    const int out = CreateOutput(tmp_path);
    if (out < 0) return false;
    const detail::FileIdentity out_id = detail::IdentityOf(out);
    const std::atomic<bool> never{false};
    bool ok = encode(in.get(), out, never);
    if (!detail::StillNames(out, out_id) || ::close(out) != 0) ok = false;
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

// Whole buffer to the descriptor, through short writes and signals; nothing
// once the number no longer names the file it was opened as (the program
// closed it behind us and may have reused it).
bool writeAll(int fd, const detail::FileIdentity& id, const uint8_t* data, size_t n) {
    if (!detail::StillNames(fd, id)) return false;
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

// igzip at its level 0: about 2 GB/s on one core where zlib's default level
// gives about 100 MB/s, so a session that rotates often spends a few
// instructions per byte on its files instead of about fifty. On kernel lines
// its level 1 (with its default buffer) takes half as many instructions again
// and gives a file twice as large. The output is one ordinary gzip member, read
// by zlib and `gzip -d` alike.
bool GzipFileCompressor::encode(int in, int out, const std::atomic<bool>& give_up) {
    const core::IsalCalls& lib = core::Isal();
    if (lib.deflate == nullptr) return ZlibFileCompressor().encode(in, out, give_up);
    auto stream = std::make_unique<isal_zstream>();
    lib.deflate_init(stream.get());
    stream->level = 0;  // needs no level buffer
    stream->gzip_flag = IGZIP_GZIP;
    std::vector<uint8_t> input(kIgzipChunk);
    std::vector<uint8_t> output(kChunk);
    const detail::FileIdentity out_id = detail::IdentityOf(out);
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
            if (!writeAll(out, out_id, output.data(), output.size() - stream->avail_out)) return false;
        } while (stream->avail_in > 0 || stream->avail_out == 0 ||
                 (got == 0 && stream->internal_state.state != ZSTATE_END));
        if (got == 0) return true;
    }
}

bool ZlibFileCompressor::encode(int in, int out, const std::atomic<bool>& give_up) {
    // deflate itself rather than gzdopen: gzclose would close (and write its
    // trailer into) a number the program may have reused meanwhile.
    z_stream z{};
    // The fastest level, with a gzip wrapper (15 + 16): the file is written by a live process.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    const detail::FileIdentity out_id = detail::IdentityOf(out);
    std::vector<uint8_t> input(kChunk);
    std::vector<uint8_t> output(kChunk);
    bool ok = true;
    for (bool end = false; ok && !end;) {
        if (give_up.load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        const ssize_t got = ::read(in, input.data(), input.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = false;  // a read error
            break;
        }
        end = got == 0;
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(got);
        int rc = Z_OK;
        do {
            z.next_out = output.data();
            z.avail_out = static_cast<uInt>(output.size());
            rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR ||
                !writeAll(out, out_id, output.data(), output.size() - z.avail_out)) {
                ok = false;
                break;
            }
        } while (z.avail_out == 0 || (end && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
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
    const detail::OwnFd in(detail::OpenOwn(rotated_path_(current_.slot).c_str(), O_RDONLY | O_NOFOLLOW));
    if (in.get() < 0) return;
    struct stat st {};
    // Not the file rotated: another process moved the files meanwhile.
    if (::fstat(in.get(), &st) != 0 || !sameFile(st, current_.dev, current_.ino)) return;
    const int out = CreateOutput(outPath_(current_.slot));
    if (out < 0) return;
    const detail::FileIdentity out_id = detail::IdentityOf(out);
    output_ = true;
    lock.unlock();
    bool ok = false;
    {
        // Past the file size limit the compressed file fails, not the program.
        const SignalShield shield(SIGXFSZ);
        try {
            ok = compressor_->encode(in.get(), out, give_up_);
        } catch (...) {
            ok = false;
        }
        if (!detail::CloseOwn(out, out_id)) ok = false;
    }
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
