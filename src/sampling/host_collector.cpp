#include "sampling/host_collector.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/own_fd.h"

namespace mervo {

double HostCollector::sampleCpu() {
    // Through a descriptor of ours: never one of 0-2, which a daemon's dup2
    // of /dev/null could replace (and our close then take from it).
    const detail::OwnFd fd(detail::OpenOwn(stat_path_.c_str(), O_RDONLY));
    if (fd.get() < 0) return 0.0;
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', got));
    return sampleCpuLine(std::string(buf, nl != nullptr ? static_cast<size_t>(nl - buf) : got));
}

namespace {

// Reads the next unsigned decimal number; false (and 0) when none follows.
bool NextCounter(const char*& p, uint64_t& out) {
    out = 0;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    out = std::strtoull(p, &end, 10);
    p = end;
    return true;
}

}  // namespace

double HostCollector::sampleCpuLine(const std::string& line) {
    if (line.compare(0, 3, "cpu") != 0) return 0.0;
    uint64_t v[8] = {};
    const char* p = line.size() > 4 ? line.c_str() + 4 : "";
    for (auto& x : v) {
        if (!NextCounter(p, x)) break;  // a shorter line: the rest count as 0
    }
    const uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    const uint64_t idle = v[3] + v[4];

    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t prev_busy = user_ + nice_ + system_ + irq_ + softirq_ + steal_;
    const uint64_t prev_idle = idle_ + iowait_;
    // Counters that went backwards (CPU hot-unplug, a wrapped counter) give no
    // share instead of a huge unsigned difference.
    const uint64_t busy_delta = busy >= prev_busy ? busy - prev_busy : 0;
    const uint64_t idle_delta = idle >= prev_idle ? idle - prev_idle : 0;
    user_ = v[0]; nice_ = v[1]; system_ = v[2]; idle_ = v[3];
    iowait_ = v[4]; irq_ = v[5]; softirq_ = v[6]; steal_ = v[7];

    const uint64_t total = busy_delta + idle_delta;
    if (total == 0) return 0.0;
    double pct = 100.0 * static_cast<double>(busy_delta) / static_cast<double>(total);
    if (pct < 0.0) pct = 0.0;
    if (pct > 100.0) pct = 100.0;
    return pct;
}

HostMemory ReadHostMemory() {
    HostMemory m;
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return m;
    const uint64_t unit = si.mem_unit;
    const uint64_t total = static_cast<uint64_t>(si.totalram) * unit;
    const uint64_t free_b = static_cast<uint64_t>(si.freeram) * unit;
    m.total_mib = total >> 20;
    m.used_mib = (total >= free_b ? total - free_b : 0) >> 20;
    return m;
}

}  // namespace mervo
