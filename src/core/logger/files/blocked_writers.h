#pragma once
// Files with a writer blocked in them. A session that ends while its writer is
// stuck in a file (a pipe nobody reads, a hung mount) leaves that thread and its
// descriptor behind until the file lets go. A later session does not open such
// a file again (it says so, and counts its lines for it as not written), so
// however many sessions come, a file holds at most one left-behind writer.
// Process-wide; a forked child starts with none (the threads are its parent's).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace mervo {

class BlockedWriters {
public:
    static void Add(uint64_t dev, uint64_t ino);
    static void Remove(uint64_t dev, uint64_t ino);
    static bool Has(const struct stat& file);
    // Files that have one now.
    static size_t Count();
};

}  // namespace mervo
