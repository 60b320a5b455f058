// The registry of files with a blocked writer, and the parts of a channel
// that deal with writers which could block: the checks before the channel
// opens its file, and what the channel tells the registry as it opens and
// closes it and when its session gives up on its writer.

#include "core/logger/files/blocked_writers.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "core/logger/files/file_sink.h"
#include "core/util/debug_logger.h"
#include "core/util/fork_closed.h"
#include "core/util/sigpipe.h"

namespace mervo {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint64_t>, int> files;  // (dev, ino) -> writers blocked in it
};

// Never destroyed: a writer may come back during exit.
Registry& TheRegistry() {
    static Registry* r = new Registry();
    return *r;
}

// A parent thread may have held the lock at the fork; the parent's blocked
// writers are not the child's. The old registry is left behind untouched.
void ForgetParentWriters() { new (&TheRegistry()) Registry(); }
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentWriters);

}  // namespace

void BlockedWriters::Add(uint64_t dev, uint64_t ino) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.files[{dev, ino}];
}

void BlockedWriters::Remove(uint64_t dev, uint64_t ino) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.files.find({dev, ino});
    if (it != r.files.end() && --it->second <= 0) r.files.erase(it);
}

bool BlockedWriters::Has(const struct stat& file) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.files.count({static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(file.st_ino)}) != 0;
}

size_t BlockedWriters::Count() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.files.size();
}

bool FileLogSink::FileChannel::mayOpenLocked(const std::string& path) {
    struct stat existing {};
    // A link at the name is not followed: the open refuses it, and says so.
    if (::lstat(path.c_str(), &existing) != 0) return true;
    if (BlockedWriters::Has(existing)) {
        // Its lines are counted as not written (told here, not once more as a failure).
        failing_ = true;
        open_error_ = EBUSY;
        if (!blocked_told_) {
            blocked_told_ = true;
            WriteStderrLine("[MERVO] log file " + path +
                            " still holds a writer of an earlier session that is blocked in it: this session does "
                            "not open it again until that writer is released (a reader for the pipe, a working "
                            "mount); its lines for this file are lost until then, counted at shutdown");
        }
        return false;
    }
    // A pipe opens for writing only once it has a reader: without one, waiting
    // would hold the writer (and the session's end) until somebody comes.
    if (!S_ISFIFO(existing.st_mode)) return true;
    int slot = -1;
    const int probe = detail::ForkClosedOpen(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW, 0, &slot);
    if (probe < 0) {
        open_error_ = errno;
        MERVO_LOG_ERROR("Failed to open log file: ", path);
        return false;
    }
    detail::ForkClosedClose(probe, slot);
    return true;
}

void FileLogSink::FileChannel::noteOpenFileLocked() {
    std::lock_guard<std::mutex> lock(blocked_mutex_);
    open_dev_ = file_dev_;
    open_ino_ = file_ino_;
    open_known_ = file_identified_;
}

void FileLogSink::FileChannel::noteClosedFileLocked() {
    std::lock_guard<std::mutex> lock(blocked_mutex_);
    open_known_ = false;
    if (!blocked_) return;
    blocked_ = false;
    BlockedWriters::Remove(blocked_dev_, blocked_ino_);
}

void FileLogSink::FileChannel::abandon() {
    std::lock_guard<std::mutex> lock(blocked_mutex_);
    // Closed meanwhile (the writer came back): nothing is left in the file.
    if (!open_known_ || blocked_) return;
    blocked_ = true;
    blocked_dev_ = open_dev_;
    blocked_ino_ = open_ino_;
    BlockedWriters::Add(blocked_dev_, blocked_ino_);
}

}  // namespace mervo
