#pragma once
// The native interface of the mervo monitoring client.
//
//   mervo::InitOptions o; o.app_name = "train"; o.system_sample_rate_ms = 100;
//   mervo::init(o);
//   { mervo::ScopedMonitor step("step"); /* ... CUDA work ... */ }
//   mervo::shutdown();

#include <cstdint>
#include <string>
#include <utility>

#include "mervo/options.h"
#include "mervo/report.h"  // generateReport(out_path)

namespace mervo {

// Starts a session (shutting down one that exists first). False only when none
// of the log files can be opened, or log_path names a directory or a device
// (said on standard error); every later problem leaves a session that writes
// what it can.
bool init(const InitOptions& options);

// Ends the current session; harmless without one.
void shutdown();

// Write "system_start" / "system_stop" lines and start / stop periodic sampling.
void systemStart(std::string name);
void systemStop(std::string name);

// External correlation: the id is attached to the CUDA activity that follows on
// this thread until the matching pop.
void pushExternalCorrelation(uint32_t kind, uint64_t id);
void popExternalCorrelation(uint32_t kind);

// Marks a named scope for its lifetime. Destroy it on the thread that built it.
class ScopedMonitor {
public:
    explicit ScopedMonitor(std::string name);
    ScopedMonitor(std::string name, std::string tag);
    ScopedMonitor(std::string name, bool unused);
    ScopedMonitor(std::string name, std::string tag, bool unused);
    // A literal tag would otherwise pick the (name, bool) constructor.
    ScopedMonitor(std::string name, const char* tag) : ScopedMonitor(std::move(name), std::string(tag ? tag : "")) {}
    ~ScopedMonitor();
    ScopedMonitor(const ScopedMonitor&) = delete;
    ScopedMonitor& operator=(const ScopedMonitor&) = delete;

    const std::string& getName() const { return name; }
    const std::string& getTag() const { return tag; }
    uint64_t getScopeId() const { return scope_id; }

private:
    std::string name;
    std::string tag;
    int32_t pid = 0;
    int64_t start_ns = 0;
    uint64_t scope_id = 0;
    // Where this scope's name sits on the thread's scope stack, so closing it
    // removes its own entry and never another scope's.
    bool pushed_ = false;
    int32_t depth_ = 0;
    // The profiling engine's run this scope was counted in (0: none).
    uint64_t engine_run_ = 0;
    void open_();
};

}  // namespace mervo
