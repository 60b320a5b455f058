#include "core/disasm/cubin_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mervo {

namespace {

int MakeFile() {
    // The pid in the name tells a later run whose leftover it is, should the
    // unlink below not happen (the process killed in between).
    std::string name = std::string("/tmp/mervo_cubin_") + std::to_string(::getpid()) + "_XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return -1;
    (void)::unlink(name.c_str());
    if (fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = moved;
    }
    return fd;
}

}  // namespace

CubinSpill::~CubinSpill() {
    if (fd_ >= 0) ::close(fd_);
}

bool CubinSpill::append(const void* data, size_t size, uint64_t* offset) {
    uint64_t at = 0;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (size == 0 || size > kMaxBytes - end_) return false;
        if (fd_ < 0 && !failed_) {
            fd_ = MakeFile();
            failed_ = fd_ < 0;
        }
        if (fd_ < 0) return false;
        at = end_;
        end_ += size;  // the place is ours; writers of others' places go on beside
        fd = fd_;
    }
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a full disk: the place stays unused
        done += static_cast<size_t>(n);
    }
    *offset = at;
    return true;
}

bool CubinSpill::read(uint64_t offset, size_t size, std::vector<uint8_t>* out) const {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        fd = fd_;
        if (fd < 0 || offset + size > end_) return false;
    }
    out->resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out->data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out->clear();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace mervo
