#include "core/util/own_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mervo::detail {

int AboveStdStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    // Left at 0-2 it would take the program's output, and the program's
    // dup2 of /dev/null onto it would silently replace our file.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    ::close(fd);
    if (moved < 0) errno = err;
    return moved;
}

int OpenOwn(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return AboveStdStreams(fd);
}

FileIdentity IdentityOf(int fd) {
    FileIdentity id;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.known = true;
    return id;
}

bool StillNames(int fd, const FileIdentity& id) {
    if (fd < 0 || !id.known) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == id.dev &&
           static_cast<uint64_t>(st.st_ino) == id.ino;
}

bool CloseOwn(int fd, const FileIdentity& id) {
    if (!StillNames(fd, id)) return false;
    return ::close(fd) == 0;
}

}  // namespace mervo::detail
