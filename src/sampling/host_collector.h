#pragma once
// Host CPU load from the aggregate "cpu" line of /proc/stat, and host RAM from sysinfo.

#include <cstdint>
#include <mutex>
#include <string>

namespace mervo {

class HostCollector {
public:
    HostCollector() = default;
    // Reads another file in /proc/stat's format instead (used by tests).
    explicit HostCollector(std::string stat_path) : stat_path_(std::move(stat_path)) {}

    // Busy share of all CPUs since the previous good reading, in percent (0..100).
    // 0.0 when the file cannot be read, its first line is not a "cpu" line, or no
    // time passed. The first call covers the time since boot.
    double sampleCpu();

    // Same computation on one already-read line (exposed for tests).
    double sampleCpuLine(const std::string& line);

private:
    std::string stat_path_ = "/proc/stat";
    // The sampler thread and systemStart/init may sample at once.
    std::mutex mutex_;
    uint64_t user_ = 0, nice_ = 0, system_ = 0, idle_ = 0;
    uint64_t iowait_ = 0, irq_ = 0, softirq_ = 0, steal_ = 0;
};

struct HostMemory {
    uint64_t used_mib = 0;   // total minus free; buffers and caches count as used
    uint64_t total_mib = 0;
};

// Host RAM through sysinfo; both 0 when it fails.
HostMemory ReadHostMemory();

}  // namespace mervo
