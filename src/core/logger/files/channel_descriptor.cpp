// The channel's descriptor among the program's: before each write (once per
// batch of lines) the channel makes sure the number still names the file it
// opened. A program may close every descriptor above 2 behind the session
// (close_range, as launchers and daemons do) and open files of its own at the
// same numbers; the channel then writes nothing there, closes nothing, and
// opens its file again by its name.

#include <sys/stat.h>
#include <unistd.h>

#include "core/logger/files/file_sink.h"
#include "core/util/debug_logger.h"
#include "core/util/fork_closed.h"

namespace mervo {

bool FileLogSink::FileChannel::fdStillOursLocked() {
    if (!file_identified_) return true;  // cannot tell: as before
    struct stat st {};
    {
        const ChannelQueue::FileCall call(file_call_);
        if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_dev) == file_dev_ &&
            static_cast<uint64_t>(st.st_ino) == file_ino_) {
            // The file's own size: other processes' lines count toward rotation too.
            if (file_regular_) bytes_written_ = static_cast<uint64_t>(st.st_size);
            return true;
        }
    }
    // The program closed the descriptor behind us (close_range, a daemon's
    // dup2) and may have a file of its own at the number now: nothing more
    // goes through it, and it is not ours to close or unlock.
    // In a forked child our own fork step closed it: nothing to say.
    const int was = fd_;
    const bool forked = fd_pid_ != ::getpid();
    detail::ForkClosedDrop(fd_slot_);
    fd_ = fd_slot_ = -1;
    noteClosedFileLocked();
    if (!forked && (!lost_fd_told_ || !lost_fd_told_->exchange(true)))
        DebugLogger::tell("log file ", rotator_->activePath(), ": its descriptor ", was, " was closed behind the ",
                          "client (by the program?); nothing more is written through that number, and the file ",
                          "is opened again by its name (lines that cannot be written are counted at shutdown).");
    return false;
}

void FileLogSink::FileChannel::shareLostDescriptorNotice(std::shared_ptr<std::atomic<bool>> told) {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_fd_told_ = std::move(told);
}

}  // namespace mervo
