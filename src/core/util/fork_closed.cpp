#include "core/util/fork_closed.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/util/own_fd.h"

namespace mervo::detail {
namespace {

// Three channel files with their compressions, a disassembler's pipe and
// a few connections per session; left-behind writers hold theirs too.
constexpr int kSlots = 256;
constexpr int kEmpty = -1;
constexpr int kClaimed = -2;  // being written: its descriptor is not known yet

struct Slot {
    std::atomic<int> fd{kEmpty};
    // Written while the slot is claimed, read after fd is published.
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// Plain static storage, trivially destroyed: forks and closes may come during exit.
Slot g_slots[kSlots];
// Forks begun (prepare) and ended (parent side) in this process. A descriptor
// opened while none had begun that had not also ended was copied by no child.
std::atomic<uint64_t> g_forksBegun{0};
std::atomic<uint64_t> g_forksEnded{0};

void ForkBegins() { g_forksBegun.fetch_add(1); }
void ForkEndedInParent() { g_forksEnded.fetch_add(1); }

// Only the forking thread runs here: every other thread of the parent is gone,
// some perhaps mid-way through a registration, which the parent then repeats.
void ForkEndedInChild() {
    for (Slot& s : g_slots) {
        const int fd = s.fd.load(std::memory_order_acquire);
        s.fd.store(kEmpty, std::memory_order_relaxed);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0) continue;
        if (static_cast<uint64_t>(st.st_dev) != s.dev || static_cast<uint64_t>(st.st_ino) != s.ino) continue;
        ::close(fd);
    }
    g_forksEnded.store(g_forksBegun.load());
}

[[maybe_unused]] const int g_forkHook = pthread_atfork(ForkBegins, ForkEndedInParent, ForkEndedInChild);

constexpr int kReopenTries = 4;

}  // namespace

int ForkClosedAdd(int fd) {
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kEmpty;
        if (!g_slots[i].fd.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) continue;
        g_slots[i].dev = static_cast<uint64_t>(st.st_dev);
        g_slots[i].ino = static_cast<uint64_t>(st.st_ino);
        g_slots[i].fd.store(fd, std::memory_order_release);
        return i;
    }
    return -1;
}

void ForkClosedDrop(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    g_slots[slot].fd.store(kEmpty, std::memory_order_release);
}

bool ForkClosedClose(int fd, int slot) {
    if (fd < 0) return false;
    // Closed first: a fork in between finds the slot naming a closed (or
    // reused, other) file, which its identity check leaves alone. A number
    // the program closed and reused behind us is the program's: not closed.
    bool closed = true;
    if (slot >= 0 && slot < kSlots) {
        closed = CloseOwn(fd, {g_slots[slot].dev, g_slots[slot].ino, true});
    } else {
        ::close(fd);  // unregistered (the registry was full): as before
    }
    ForkClosedDrop(slot);
    return closed;
}

void ForkClosedCloseOwn(int fd, int slot, const FileIdentity& id) {
    if (StillNames(fd, id))
        (void)ForkClosedClose(fd, slot);
    else
        ForkClosedDrop(slot);
}

int ForkClosedOpen(const char* path, int flags, mode_t mode, int* slot) {
    *slot = -1;
    for (int tries = 1;; ++tries) {
        const uint64_t ended = g_forksEnded.load();
        const int fd = OpenOwn(path, flags, mode);
        if (fd < 0) return fd;
        const int s = ForkClosedAdd(fd);
        if (g_forksBegun.load() == ended || tries == kReopenTries) {
            *slot = s;
            return fd;
        }
        ForkClosedClose(fd, s);
    }
}

int ForkClosedPipe(int fds[2], int slots[2]) {
    slots[0] = slots[1] = -1;
    for (int tries = 1;; ++tries) {
        const uint64_t ended = g_forksEnded.load();
        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
        fds[0] = AboveStdStreams(fds[0]);
        fds[1] = AboveStdStreams(fds[1]);
        if (fds[0] < 0 || fds[1] < 0) {
            if (fds[0] >= 0) ::close(fds[0]);
            if (fds[1] >= 0) ::close(fds[1]);
            return -1;
        }
        const int s0 = ForkClosedAdd(fds[0]);
        const int s1 = ForkClosedAdd(fds[1]);
        if (g_forksBegun.load() == ended || tries == kReopenTries) {
            slots[0] = s0;
            slots[1] = s1;
            return 0;
        }
        ForkClosedClose(fds[0], s0);
        ForkClosedClose(fds[1], s1);
    }
}

}  // namespace mervo::detail
