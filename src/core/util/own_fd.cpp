#include "core/util/own_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mervo::detail {

namespace {

// The lowest number of the band our descriptors take: the program's own opens
// take the lowest free numbers, so one that closed ours behind us (close_range)
// reaches this band only after opening hundreds of files of its own. Between
// our check that a number is still ours and the write through it, a number
// the program had just reused would take our lines into its file.
int OwnBandStart() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
    const rlim_t half = lim.rlim_cur / 2;
    return static_cast<int>(half < 4096 ? half : 4096);
}

}  // namespace

int AboveStdStreams(int fd) {
    if (fd < 0) return fd;
    // Left at 0-2 it would take the program's output, and the program's
    // dup2 of /dev/null onto it would silently replace our file.
    const int band = OwnBandStart();
    int moved = band > fd ? ::fcntl(fd, F_DUPFD_CLOEXEC, band) : -1;
    // No room in the band (a low descriptor limit): any number above 2.
    if (moved < 0 && fd <= STDERR_FILENO) moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        if (fd > STDERR_FILENO) return fd;
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    ::close(fd);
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

bool ListFolder(const char* dir, const std::string& prefix, std::vector<std::string>& names) {
    const int fd = OpenOwn(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const FileIdentity id = IdentityOf(fd);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        (void)CloseOwn(fd, id);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            ok = errno == 0;
            break;
        }
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
    }
    // A number the program reused behind us stays its own: the stream is
    // left unclosed (a small leak, only then).
    if (!StillNames(fd, id)) return false;
    ::closedir(d);
    return ok;
}

}  // namespace mervo::detail
