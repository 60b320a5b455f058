#pragma once
// Descriptors of ours among the program's. The program may close every
// descriptor above 2 behind us (close_range, as launchers and daemons do) and
// open its own files at the same numbers, or start with its standard streams
// closed and dup /dev/null onto 0-2 later. So a descriptor of ours never takes
// 0-2, is close-on-exec, and is ours only while it still names the file we
// opened (device and inode): before we write into it or close it, we look.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mervo::detail {

struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool known = false;
};

// A descriptor just made (by open, pipe, socket...) moved into a band of high
// numbers the program's own opens seldom reach (else any number above the
// standard streams), close-on-exec. -1 (errno set, `fd` closed) when it took
// one of 0-2 and cannot be moved.
int AboveStdStreams(int fd);
// open(2) with O_CLOEXEC, above the standard streams.
int OpenOwn(const char* path, int flags, mode_t mode = 0);

FileIdentity IdentityOf(int fd);
// True while `fd` still names the file `id` was taken of.
bool StillNames(int fd, const FileIdentity& id);
// Closes `fd` only while it still names `id`; false when a number the
// program reused was left alone, or the close failed.
bool CloseOwn(int fd, const FileIdentity& id);
// The names in folder `dir` that start with `prefix`, read through a
// descriptor of ours; false when it cannot be listed (whole).
bool ListFolder(const char* dir, const std::string& prefix, std::vector<std::string>& names);

// Takes the identity at once and closes while it is still the same: for a
// descriptor opened and closed in one stretch of our code.
class OwnFd {
public:
    explicit OwnFd(int fd) : fd_(fd), id_(IdentityOf(fd)) {}
    ~OwnFd() { (void)CloseOwn(fd_, id_); }
    OwnFd(const OwnFd&) = delete;
    OwnFd& operator=(const OwnFd&) = delete;
    int get() const { return fd_; }
    bool ours() const { return StillNames(fd_, id_); }

private:
    int fd_;
    FileIdentity id_;
};

}  // namespace mervo::detail
