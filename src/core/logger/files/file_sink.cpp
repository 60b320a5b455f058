#include "core/logger/files/file_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "core/util/debug_logger.h"
#include "core/util/fork_closed.h"
#include "core/util/own_fd.h"
#include "core/util/sigpipe.h"

namespace fs = std::filesystem;

namespace mervo {
namespace {

// The log path's folders, made with a mode of their own: under umask 000
// create_directories would make them writable by everyone.
void MakeFolders(const fs::path& dir) {
    fs::path at;
    for (const fs::path& part : dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
}

constexpr auto kRotationRetryDelay = std::chrono::seconds(1);
constexpr auto kPresenceCheckInterval = std::chrono::seconds(1);

}  // namespace

// ---- channel ---------------------------------------------------------------

namespace {

// Advisory locks of one open file (not of the process, so another descriptor
// of ours closing never drops them) on three bytes far past any real size: the
// holder byte marks the process that rotates the file; the turn byte is taken
// by another process for each write it appends, and by the holder while it
// moves the file away; the want byte, held by the holder while
// it waits for the turn byte, keeps new turns from starting, or the others'
// back-to-back appends could keep the rotation off for good.
constexpr off_t kHolderByte = off_t{1} << 62;
constexpr off_t kTurnByte = kHolderByte + 1;
constexpr off_t kWantByte = kHolderByte + 2;
// The holder also locks the byte at this base + the file's rotation number
// (rotations of the base since its first holder), so that another process
// that follows it learns how many rotations moved its lines up, not just one.
constexpr off_t kGenerationBase = kHolderByte + 16;
// A turn is waited for on the channel's writer thread, never a caller's, so
// it may outlast a busy holder's rotation (about 1 s at most).
constexpr int kTurnTries = 5000;
constexpr auto kTurnPause = std::chrono::microseconds(200);
// The holder waits for the appends already begun (about 50 ms at most); past
// that it writes on and tries again after the back-off.
constexpr int kRotationTurnTries = 250;
// Every lock is a write lock: the file is open for writing only, and a read
// lock needs a descriptor open for reading (the kernel refuses it with EBADF).
// The others' appends exclude one another too, as the kernel's own appends
// to one file do.

enum class LockResult { Taken, Busy, Unsupported };

// `len` 0: from `at` to the end of all offsets.
LockResult lockByte(int fd, short type, off_t at, off_t len = 1) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = len;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EACCES ? LockResult::Busy : LockResult::Unsupported;
    }
    return LockResult::Taken;
}

void unlockByte(int fd, off_t at) { (void)lockByte(fd, F_UNLCK, at); }

// The rotation number the holder marked the file with, if it did.
std::optional<uint64_t> generationOf(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kGenerationBase;
    fl.l_len = 0;  // to the end of all offsets
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_start < kGenerationBase)
        return std::nullopt;
    return static_cast<uint64_t>(fl.l_start - kGenerationBase);
}

// True when another open file description holds a lock on the byte.
bool heldByOther(int fd, off_t at) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool sameFile(const struct stat& a, uint64_t dev, uint64_t ino) {
    return static_cast<uint64_t>(a.st_dev) == dev && static_cast<uint64_t>(a.st_ino) == ino;
}

}  // namespace

FileLogSink::FileChannel::FileChannel(std::string name, LogFileOptions options,
                                      std::unique_ptr<IFileCompressor> compressor)
    : name_(std::move(name)), options_(std::move(options)) {
    if (options_.compress) {
        if (compressor) compressor_ = std::move(compressor);
        else compressor_ = std::make_shared<GzipFileCompressor>();
    }
    LogRotationOptions ro;
    ro.base_path = options_.base_path;
    ro.channel_name = name_;
    ro.max_rotated_files = options_.max_rotated_files;
    ro.compress = options_.compress;
    rotator_ = std::make_unique<LogFileRotator>(std::move(ro), compressor_.get());
    if (!options_.base_path.empty()) {
        open_ = true;
        // A file that did not open is told at its first lost line: when none
        // of a session's files open there is no session, and init says that.
        ensureOpenLocked();
        // What a crash left is cleared only by the process that holds the
        // files: another one's compression in flight looks the same.
        if (fd_ < 0 || holder_) rotator_->removeBrokenCompressed();
    }
}

FileLogSink::FileChannel::~FileChannel() { close(); }

void FileLogSink::FileChannel::ensureOpenLocked() {
    if (!open_ || fd_ >= 0) return;
    const ChannelQueue::FileCall call(file_call_);  // a hung mount holds the open
    const std::string path = rotator_->activePath();
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) MakeFolders(parent);
    if (!mayOpenLocked(path)) return;
    openActiveLocked(path);
    if (fd_ < 0) return;
    if (!file_regular_ || !holder_ || bytes_written_ == 0) return;
    // An earlier run that died mid-line left a fragment: our first line must
    // not be glued to it. (Every line goes out in one write, so only a dead
    // process leaves one.) Others append only under the turn byte: without it
    // the end may be a live process's write still under way, seen part-way.
    // Held by one of them right now, the end is theirs, not a dead run's.
    const LockResult turn = lockByte(fd_, F_WRLCK, kTurnByte);
    if (turn == LockResult::Busy) return;
    refreshSizeLocked();
    char last = '\n';
    if (bytes_written_ > 0) {
        const detail::OwnFd in(detail::OpenOwn(path.c_str(), O_RDONLY | O_NOFOLLOW));
        if (in.get() < 0 || ::pread(in.get(), &last, 1, static_cast<off_t>(bytes_written_ - 1)) != 1) last = '\n';
    }
    if (last != '\n') {
        static const char kNewline = '\n';
        const size_t end = 1;
        int err = 0;
        if (appendLinesLocked({&kNewline, &end, 1, nullptr, nullptr}, 0, 1, err) == 1) ++bytes_written_;
    }
    if (turn == LockResult::Taken) unlockByte(fd_, kTurnByte);
}

void FileLogSink::FileChannel::openActiveLocked(const std::string& path) {
    errno = 0;
    int slot = -1;  // a forked child closes it: the holder's locks belong to the open file
    // A link at the name is not followed (another user may have planted it
    // at a file of theirs); a file made here is 0644 whatever the umask.
    const int fd = detail::ForkClosedOpen(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644, &slot);
    if (fd < 0) {
        open_error_ = errno;
        MERVO_LOG_ERROR("Failed to open log file: ", path);
        if (open_error_ == ELOOP && !link_told_) {
            link_told_ = failing_ = true;  // its lost lines are not told once more
            DebugLogger::tell("log file ", path, " is a symbolic link: the client does not follow a link at its ",
                              "files' names; this file's lines are lost, counted at shutdown. Remove the link or ",
                              "choose another log_path.");
        }
        return;
    }
    fd_ = fd;
    fd_slot_ = slot;
    fd_pid_ = ::getpid();
    file_regular_ = true;
    holder_ = claim_holder_;
    // Continue an existing file: its size counts toward rotation. Devices and
    // pipes have no size and start at 0.
    bytes_written_ = 0;
    lines_in_file_ = 0;
    lines_since_check_ = 0;
    file_identified_ = false;
    next_presence_check_ = std::chrono::steady_clock::now() + kPresenceCheckInterval;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    file_identified_ = true;
    file_dev_ = static_cast<uint64_t>(st.st_dev);
    file_ino_ = static_cast<uint64_t>(st.st_ino);
    noteOpenFileLocked();
    file_regular_ = S_ISREG(st.st_mode);
    if (!file_regular_) return;
    bytes_written_ = static_cast<uint64_t>(st.st_size);
    // Only the holder (or the first open) claims the file: a process that
    // follows the holder's rotation to the new file must not take it from the holder.
    if (claim_holder_) holder_ = claimHolderLocked(path);
    claim_holder_ = holder_;
    if (holder_) {
        markGenerationLocked();
    } else {
        // Followed the holder here: the lines of the file left went up one
        // rotated file for each rotation since it was opened.
        const std::optional<uint64_t> now = generationOf(fd_);
        const uint64_t steps = now && *now > generation_ ? *now - generation_ : 1;
        generation_ = now ? *now : generation_ + 1;
        noteFollowedLocked(steps);
    }
    if (holder_ || shared_told_) return;
    shared_told_ = true;
    WriteStderrLine("[MERVO] log file " + path +
                    " is being written by another running process (the same log path?): this process "
                    "appends whole lines to it and leaves its rotation to that process");
}

bool FileLogSink::FileChannel::claimHolderLocked(const std::string& path) {
    const LockResult got = lockByte(fd_, F_WRLCK, kHolderByte);
    if (got == LockResult::Unsupported) return true;  // no locks here: this process acts alone, as before
    if (got == LockResult::Busy) return false;
    // A holder lets its lock go only after moving the file away (or on dying,
    // leaving it in place): the lock of a file no longer at the path would make
    // a second holder, rotating the other's new file under it.
    struct stat at {};
    if (::stat(path.c_str(), &at) == 0 && sameFile(at, file_dev_, file_ino_)) return true;
    unlockByte(fd_, kHolderByte);
    return false;
}

void FileLogSink::FileChannel::refreshSizeLocked() {
    const ChannelQueue::FileCall call(file_call_);
    struct stat st {};
    if (file_regular_ && ::fstat(fd_, &st) == 0) bytes_written_ = static_cast<uint64_t>(st.st_size);
}

void FileLogSink::FileChannel::closeFdLocked() {
    if (fd_ < 0) return;
    const ChannelQueue::FileCall call(file_call_);
    // Closing releases the locks only with the last copy, and a forked child
    // may not have closed its copy yet.
    const detail::FileIdentity id{file_dev_, file_ino_, file_identified_};
    if (file_regular_ && detail::StillNames(fd_, id)) (void)lockByte(fd_, F_UNLCK, kHolderByte, 0);
    detail::ForkClosedCloseOwn(fd_, fd_slot_, id);
    fd_ = fd_slot_ = -1;
    noteClosedFileLocked();
}

bool FileLogSink::FileChannel::takeTurnLocked() {
    const std::string path = rotator_->activePath();
    for (int i = 0; i < kTurnTries && fd_ >= 0; ++i) {
        if (heldByOther(fd_, kWantByte)) {
            // The holder is about to move the file: no new turn until it has.
            std::this_thread::sleep_for(kTurnPause);
            continue;
        }
        const LockResult got = lockByte(fd_, F_WRLCK, kTurnByte);
        if (got == LockResult::Unsupported) return true;
        struct stat at {};
        const bool here = ::stat(path.c_str(), &at) == 0 && sameFile(at, file_dev_, file_ino_);
        if (got == LockResult::Taken && here) {
            lines_since_check_ = 0;  // seen in place just now
            return true;
        }
        if (got == LockResult::Taken) unlockByte(fd_, kTurnByte);
        if (!here && (got == LockResult::Taken || ::access(path.c_str(), F_OK) == 0)) {
            // Moved on (the holder rotated it) or removed: on to the file now at the path.
            leaveFileLocked();
            ensureOpenLocked();
            if (fd_ >= 0 && (holder_ || !file_regular_)) return true;
            continue;
        }
        // The holder is moving the file right now; its successor appears at once.
        std::this_thread::sleep_for(kTurnPause);
    }
    return false;
}

void FileLogSink::FileChannel::leaveFileLocked() {
    if (fd_ < 0) return;
    struct stat own {};
    if (!holder_ && file_regular_) {
        // Only the holder moves the file (and compresses it, which removes it):
        // it went up the rotated files, one step per rotation since. Every line
        // went in while it was at its path.
        left_lines_ = lines_in_file_;
        left_pending_ = true;  // noted once the file now at the path tells how far it moved
    } else if (lines_since_check_ > 0 && ::fstat(fd_, &own) == 0 && sameFile(own, file_dev_, file_ino_) &&
               own.st_nlink == 0) {
        not_written_ += lines_since_check_;
        WriteStderrLine("[MERVO] log file " + rotator_->activePath() + " was removed while being written: " +
                        std::to_string(lines_since_check_) + (lines_since_check_ == 1 ? " line" : " lines") +
                        " written into it since it was last seen lost, counted at shutdown");
    }
    closeFdLocked();
}

void FileLogSink::FileChannel::markGenerationLocked() {
    const off_t at = kGenerationBase + static_cast<off_t>(generation_ & ((uint64_t{1} << 40) - 1));
    if (file_regular_) (void)lockByte(fd_, F_WRLCK, at);
}

void FileLogSink::FileChannel::noteFollowedLocked(uint64_t steps) {
    if (!left_pending_) return;
    left_pending_ = false;
    noteRotatedLocked(left_lines_);
    // Past the number kept, every further step only pushes out empty places.
    const uint64_t kept = options_.max_rotated_files == 0 ? 1 : options_.max_rotated_files;
    for (uint64_t i = 1; i < steps && i <= kept; ++i) noteRotatedLocked(0);
}

void FileLogSink::FileChannel::noteRotatedLocked(uint64_t lines) {
    const size_t kept = options_.max_rotated_files == 0 ? 1 : static_cast<size_t>(options_.max_rotated_files);
    rotated_lines_.push_back(lines);
    if (rotated_lines_.size() <= kept) return;
    const uint64_t gone = rotated_lines_.front();
    rotated_lines_.pop_front();
    if (gone == 0) return;
    rotated_out_.fetch_add(gone, std::memory_order_relaxed);
    if (rotated_out_told_) return;
    rotated_out_told_ = true;
    WriteStderrLine("[MERVO] log rotation past " + std::to_string(kept) + " rotated files of " +
                    rotator_->activePath() +
                    " deletes lines of this session; lines deleted that way are counted at shutdown");
}

void FileLogSink::FileChannel::checkFileStillThereLocked(std::chrono::steady_clock::time_point now) {
    if (!file_identified_ || now < next_presence_check_) return;
    next_presence_check_ = now + kPresenceCheckInterval;
    const std::string path = rotator_->activePath();
    struct stat st {};
    int err = 0;  // of the stat
    {
        const ChannelQueue::FileCall call(file_call_);
        if (::stat(path.c_str(), &st) != 0) err = errno;
    }
    if (err == 0) {
        if (sameFile(st, file_dev_, file_ino_)) {
            lines_since_check_ = 0;
            // The holder has gone: this process takes its place.
            if (!holder_ && file_regular_ && claimHolderLocked(path)) {
                holder_ = claim_holder_ = true;
                markGenerationLocked();
            }
            return;
        }
    } else if (err != ENOENT && err != ENOTDIR) {
        return;  // cannot tell; keep writing where we are
    }
    // Lines written on would go to a file nobody can find any more.
    MERVO_LOG_ERROR("Log file ", path, " was removed or replaced; reopening it");
    leaveFileLocked();
    ensureOpenLocked();
}

bool FileLogSink::FileChannel::rotationDueLocked(std::chrono::steady_clock::time_point now) const {
    return now >= rotation_retry_at_;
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

uint64_t FileLogSink::FileChannel::linesRotatedOut() {
    // Without the channel's lock: a writer blocked in the file holds it.
    return rotated_out_.load(std::memory_order_relaxed);
}

bool FileLogSink::FileChannel::hasFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

int FileLogSink::FileChannel::openError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0 ? 0 : (open_error_ != 0 ? open_error_ : EIO);
}

bool FileLogSink::FileChannel::sharesFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0 && !holder_;
}

void FileLogSink::FileChannel::write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    one_line_.assign(line);
    one_line_.push_back('\n');
    const size_t end = one_line_.size();
    writeLinesLocked({one_line_.data(), &end, 1, nullptr, nullptr});
}

void FileLogSink::FileChannel::writeLines(const ChannelQueue::LineBatch& batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_call_ = batch.file_call;
    try {
        writeLinesLocked(batch);
    } catch (...) {
        file_call_ = nullptr;
        throw;
    }
    file_call_ = nullptr;
}

void FileLogSink::FileChannel::writeLinesLocked(const ChannelQueue::LineBatch& batch) {
    // What goes out in one write to a regular file: with O_APPEND it goes in
    // whole beside other writers. A pipe or a device gets one line per write,
    // as one that blocks past close then holds a single line counted as lost.
    constexpr size_t kRegularChunkBytes = 256u << 10;
    const auto handled = [&batch](size_t n) {
        if (batch.done) batch.done->fetch_add(n, std::memory_order_relaxed);
    };
    const auto lengthOf = [&batch](size_t i) { return batch.ends[i] - (i == 0 ? 0 : batch.ends[i - 1]); };
    if (!open_) {
        MERVO_LOG_ERROR("Write failed: Channel '", name_, "' is not opened");
        handled(batch.count);
        return;
    }
    size_t i = 0;
    while (i < batch.count) {
        if (batch.stop && batch.stop->load(std::memory_order_relaxed)) return;
        ensureOpenLocked();
        // Once for each write: the number still names the file opened.
        if (fd_ >= 0 && !fdStillOursLocked()) ensureOpenLocked();
        const auto now = std::chrono::steady_clock::now();
        if (fd_ >= 0) checkFileStillThereLocked(now);
        if (fd_ < 0) {
            MERVO_LOG_ERROR("Write failed: Stream bad for '", name_, "'");
            lostLocked(open_error_);
            handled(1);
            ++i;
            continue;
        }
        const uint64_t len = lengthOf(i);
        const uint64_t limit = options_.max_file_bytes;
        if (holder_ && limit != 0 && bytes_written_ + len > limit && rotationDueLocked(now)) {
            rotateLocked();
            if (fd_ < 0) {
                MERVO_LOG_ERROR("Write failed after rotate for '", name_, "'");
                lostLocked(open_error_);
                handled(1);
                ++i;
                continue;
            }
        }
        const bool turn = !holder_ && file_regular_;
        if (turn && !takeTurnLocked()) {
            MERVO_LOG_ERROR("Write failed for '", name_, "': the process holding the file kept it");
            lostLocked(fd_ < 0 ? open_error_ : EBUSY);
            handled(1);
            ++i;
            continue;
        }
        if (turn) refreshSizeLocked();  // the file at the path, as the turn found it
        // The lines after it join this write while none of them is due for
        // rotation: a line that crosses the limit is looked at on its own (in
        // a shared file too, so that the holder rotates it between them).
        const size_t cap = file_regular_ ? kRegularChunkBytes : 0;
        uint64_t bytes = len;
        size_t last = i + 1;
        while (last < batch.count) {
            const uint64_t next = lengthOf(last);
            if (bytes + next > cap) break;
            if (limit != 0 && bytes_written_ + bytes + next > limit) break;
            bytes += next;
            ++last;
        }
        int err = 0;
        const size_t whole = appendLinesLocked(batch, i, last, err);
        if (turn && fd_ >= 0 && !holder_) unlockByte(fd_, kTurnByte);
        if (whole > 0) {
            const uint64_t wrote = batch.ends[i + whole - 1] - (i == 0 ? 0 : batch.ends[i - 1]);
            bytes_written_ += wrote;
            lines_in_file_ += whole;
            // Written under the turn, the lines went into the file at the path.
            if (!turn) lines_since_check_ += whole;
            failing_ = false;
            handled(whole);
            i += whole;
        }
        if (err == 0) continue;
        // Disk full, size limit or I/O error: the line is dropped (no part of it
        // stays in the file), and the next write reopens instead of failing for good.
        MERVO_LOG_ERROR("Write failed for '", name_, "': line dropped");
        lostLocked(err);
        closeFdLocked();
        handled(1);
        ++i;
    }
}

size_t FileLogSink::FileChannel::appendLinesLocked(const ChannelQueue::LineBatch& batch, size_t first, size_t last,
                                                   int& err) {
    // Only time in here counts toward a stall: a pipe nobody reads, a hung mount.
    const ChannelQueue::FileCall call(file_call_);
    err = 0;
    // A pipe whose reader has gone fails the write with EPIPE instead of
    // ending the program; a file at the size limit fails it with EFBIG.
    std::optional<SignalShield> pipe_shield;
    std::optional<SignalShield> size_shield;
    if (!file_regular_) pipe_shield.emplace(SIGPIPE);
    const size_t base = first == 0 ? 0 : batch.ends[first - 1];
    rlimit fsize {};
    if (::getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY) {
        size_shield.emplace(SIGXFSZ);
        struct stat st {};
        // A line that would not fit is not begun: no fragment for others to follow.
        if (file_regular_ && ::fstat(fd_, &st) == 0) {
            const uint64_t room = static_cast<uint64_t>(fsize.rlim_cur) > static_cast<uint64_t>(st.st_size)
                                      ? static_cast<uint64_t>(fsize.rlim_cur) - static_cast<uint64_t>(st.st_size)
                                      : 0;
            while (last > first && batch.ends[last - 1] - base > room) --last;
            if (last == first) {
                err = EFBIG;
                return 0;
            }
        }
    }
    const char* data = batch.data + base;
    const size_t total = batch.ends[last - 1] - base;
    size_t done = 0;
    // One write for the lot: with O_APPEND the kernel puts it whole at the
    // end, whoever else appends. Only a failing file stops it part-way.
    while (done < total) {
        const ssize_t n = ::write(fd_, data + done, total - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        err = n < 0 ? errno : EIO;
        break;
    }
    if (err == 0) return last - first;
    // The lines that went in whole stay; the part of the next one that reached
    // the file is cut off, while it is still the last thing in it.
    size_t whole = 0;
    while (first + whole < last && batch.ends[first + whole] - base <= done) ++whole;
    const size_t part = done - (whole == 0 ? 0 : batch.ends[first + whole - 1] - base);
    if (part > 0 && file_regular_) {
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        struct stat st {};
        if (end >= static_cast<off_t>(part) && ::fstat(fd_, &st) == 0 && st.st_size == end)
            (void)::ftruncate(fd_, end - static_cast<off_t>(part));
    }
    return whole;
}

bool FileLogSink::FileChannel::takeFileForRotationLocked() {
    const bool want = lockByte(fd_, F_WRLCK, kWantByte) == LockResult::Taken;
    bool taken = false;
    for (int i = 0; i < kRotationTurnTries; ++i) {
        if (lockByte(fd_, F_WRLCK, kTurnByte) != LockResult::Busy) {
            taken = true;
            break;
        }
        std::this_thread::sleep_for(kTurnPause);
    }
    // Others wait on the turn byte from here on.
    if (want) unlockByte(fd_, kWantByte);
    return taken;
}

void FileLogSink::FileChannel::rotateLocked() {
    if (!open_) return;
    const std::string active = rotator_->activePath();
    if (fd_ >= 0 && file_regular_) {
        // No other process may be appending while the file moves; one that
        // keeps writing past the wait puts the rotation off to after the back-off.
        if (!takeFileForRotationLocked()) {
            rotation_retry_at_ = std::chrono::steady_clock::now() + kRotationRetryDelay;
            if (!rotation_held_told_) {
                rotation_held_told_ = true;
                WriteStderrLine("[MERVO] log file " + active +
                                " is also written by another running process: it is rotated only between that "
                                "process's lines, and may grow past its size limit meanwhile");
            }
            return;
        }
    }
    // This session's lines go with the file only when it is still the one at the path.
    struct stat at {};
    const bool in_place = fd_ >= 0 && ::stat(active.c_str(), &at) == 0 && sameFile(at, file_dev_, file_ino_);
    // Files in compression move along; the compression itself is not waited for.
    CompressionWorker* const worker = workerLocked();
    bool moved = false;
    {
        const ChannelQueue::FileCall call(file_call_);
        moved = worker ? worker->shiftFiles([this] { return rotator_->shift(); }) : rotator_->shift();
    }
    // The rotated files moved up one place (the oldest deleted) whether or
    // not the active one could follow.
    noteRotatedLocked(moved && in_place ? lines_in_file_ : 0);
    if (!moved) {
        // The active file stays where it is: go on writing it and try again
        // after the back-off. One error line per run of failures.
        if (fd_ >= 0 && file_regular_) unlockByte(fd_, kTurnByte);
        if (!rotation_failing_) {
            MERVO_LOG_ERROR("Rotation failed for '", name_, "': ", active,
                            " could not be moved; writing on and retrying every second");
        }
        rotation_failing_ = true;
        rotation_retry_at_ = std::chrono::steady_clock::now() + kRotationRetryDelay;
        ensureOpenLocked();
        return;
    }
    rotation_failing_ = false;
    // The old file stays open (and held) until the new one is, so that no
    // other process takes it for the active file in between.
    const int old_fd = fd_, old_slot = fd_slot_;
    const detail::FileIdentity old_id{file_dev_, file_ino_, file_identified_};
    fd_ = -1;
    claim_holder_ = true;
    ++generation_;
    ensureOpenLocked();
    if (old_fd >= 0) detail::ForkClosedCloseOwn(old_fd, old_slot, old_id);
    if (worker) worker->compressNewest();
}

CompressionWorker* FileLogSink::FileChannel::workerLocked() {
    if (!options_.compress || !compressor_) return nullptr;
    const int pid = ::getpid();
    if (worker_ && worker_pid_ != pid) {
        // The parent's worker: its lock may have been held at the fork, and
        // its thread is not here. Left as it is, never touched again.
        new std::shared_ptr<CompressionWorker>(std::move(worker_));
        worker_.reset();
    }
    if (!worker_) {
        worker_ = std::make_shared<CompressionWorker>(
            compressor_, [rotator = *rotator_](size_t i) { return rotator.rotatedPath(i); },
            static_cast<size_t>(options_.max_rotated_files));
        worker_pid_ = pid;
    }
    return worker_.get();
}

void FileLogSink::FileChannel::closeLocked() {
    if (fd_ >= 0) {
        // Removed under us before the channel looked again: its last lines are gone.
        struct stat own {};
        if (lines_since_check_ > 0 && ::fstat(fd_, &own) == 0 && sameFile(own, file_dev_, file_ino_) &&
            own.st_nlink == 0)
            leaveFileLocked();
        closeFdLocked();
    }
    open_ = false;
}

void FileLogSink::FileChannel::close() {
    closeFile();
    finishCompression(std::chrono::steady_clock::now() + kCloseBound);
}

void FileLogSink::FileChannel::closeFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

void FileLogSink::FileChannel::finishCompression(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<CompressionWorker> worker;
    {
        // A writer still blocked in the file holds the lock: its files get no
        // further call from here (the channel finishes them when it goes).
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock || !worker_ || worker_pid_ != ::getpid()) return;
        worker = worker_;
    }
    worker->finish(deadline);
}

// ---- sink --------------------------------------------------------------------

FileLogSink::Lane FileLogSink::openLane(const char* name, const LogFileOptions& options,
                                        const std::shared_ptr<std::atomic<bool>>& lost_fd_told) {
    Lane lane;
    lane.file = std::make_shared<FileChannel>(name, options);
    lane.file->shareLostDescriptorNotice(lost_fd_told);
    const std::string path = LogFileRotator({options.base_path, name, options.max_rotated_files, options.compress},
                                            nullptr)
                                 .activePath();
    ChannelQueue::Target target;
    target.write_lines = [file = lane.file](const ChannelQueue::LineBatch& batch) { file->writeLines(batch); };
    target.not_written = [file = lane.file] { return file->linesNotWritten(); };
    // The writer only closes the file: the compressions are finished by close.
    target.close = [file = lane.file] { file->closeFile(); };
    target.abandoned = [file = lane.file] { file->abandon(); };
    lane.queue = ChannelQueue::Start(std::move(target), path);
    return lane;
}

FileLogSink::FileLogSink(const LogFileOptions& options) {
    if (options.base_path.empty()) return;
    // The program closing the descriptors behind us is said once for the three.
    const auto told = std::make_shared<std::atomic<bool>>(false);
    lanes_[0] = openLane("device", options, told);
    lanes_[1] = openLane("scope", options, told);
    lanes_[2] = openLane("system", options, told);
}

FileLogSink::~FileLogSink() { close(); }

uint64_t FileLogSink::linesNotWritten() const {
    uint64_t n = closed_not_written_;
    for (const Lane& l : lanes_)
        if (l.queue) n += l.queue->linesNotWritten();
    return n;
}

uint64_t FileLogSink::linesRotatedOut() const {
    uint64_t n = closed_rotated_out_;
    for (const Lane& l : lanes_)
        if (l.file) n += l.file->linesRotatedOut();
    return n;
}

bool FileLogSink::anyFileOpen() const {
    for (const Lane& l : lanes_)
        if (l.file && l.file->hasFile()) return true;
    return false;
}

int FileLogSink::openError() const {
    for (const Lane& l : lanes_)
        if (l.file)
            if (const int err = l.file->openError(); err != 0) return err;
    return 0;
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

size_t FileLogSink::writeLines(Channel channel, const RenderedLines& lines, size_t first) {
    const Lane* l = channel == Channel::All ? nullptr : laneOf(channel);
    if (l == nullptr || !l->queue) return ILogSink::writeLines(channel, lines, first);
    return l->queue->pushLines(lines, first);
}

void FileLogSink::waitWritten(std::chrono::steady_clock::time_point deadline) {
    const auto start = std::chrono::steady_clock::now();
    if (!end_budget_) end_budget_ = std::max(deadline - start, std::chrono::steady_clock::duration::zero());
    // A file that takes nothing must not leave the others without time for
    // the closing lines written after this.
    const auto until = start + *end_budget_ - kClosingLinesReserve;
    for (const Lane& l : lanes_)
        if (l.queue) l.queue->waitIdle(until);
    const auto spent = std::chrono::steady_clock::now() - start;
    *end_budget_ -= std::min(spent, *end_budget_);
}

void FileLogSink::close() {
    // One bound for all three: they drain side by side. It starts now, with
    // what waitWritten left of it, so a wait elsewhere in between costs the
    // files nothing.
    const auto budget = end_budget_ ? std::max<std::chrono::steady_clock::duration>(*end_budget_,
                                                                                     kClosingLinesReserve)
                                    : std::chrono::steady_clock::duration(kCloseBound);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (Lane& l : lanes_)
        if (l.queue) l.queue->beginClose();
    for (Lane& l : lanes_) {
        if (!l.queue) continue;
        l.queue->finishClose(deadline);
        // The lines went first; the compressions get what is left of the bound.
        l.file->finishCompression(deadline);
        closed_not_written_ += l.queue->linesNotWritten();
        closed_rotated_out_ += l.file->linesRotatedOut();
        l = Lane{};
    }
}

}  // namespace mervo
