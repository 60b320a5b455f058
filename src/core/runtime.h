#pragma once
// The state of one monitoring session and its process-wide holder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/options.h"
#include "sampling/collectors.h"
#include "sampling/host_collector.h"
#include "sampling/sampler.h"

namespace mervo {

class Logger;

struct Runtime {
    std::string app_name;
    std::string session_id;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<ISystemCollector<DeviceSample>> device_collector;
    HostCollector host_collector;
    std::shared_ptr<IGpuStaticInfoCollector> static_info_collector;
    // This session's own automatic-sampling choice: shutdown decides on
    // "system_stop" from it, not from whatever a later init put into g_opts.
    bool sampling_auto_start = false;
    // The engine this session's scopes tell about (g_opts is rewritten by a
    // later init while scopes may still close).
    ProfilingEngine profiling_engine = ProfilingEngine::None;
    // This session's sampling interval, for systemStart.
    int32_t system_sample_rate_ms = 0;
    // The engine "job_start" named, and the parts of it CUPTI refused since
    // (kPcSamplingRefused, kSassRefused): "shutdown" names what was left.
    ProfilingEngine engine_at_start = ProfilingEngine::None;
    // StderrLinesDropped() when init began: the session's figure is the rise.
    uint64_t stderr_dropped_before = 0;
    std::atomic<uint8_t> engine_parts_refused{0};
    static constexpr uint8_t kPcSamplingRefused = 1, kSassRefused = 2;
    // Whether SessionUses reach it: init opens it once the session has started,
    // shutdown closes it first. Written only while no SessionUse is held.
    bool open_to_calls = true;
    Sampler sampler;  // last: destroyed first, so its thread ends before the rest goes
};

// The current session, or null.
Runtime* runtime();
// Installs `next` (null allowed), then destroys the previous Runtime, waiting
// for every holder of a SessionUse first.
void set_runtime(std::unique_ptr<Runtime> next);

// Opens or closes the current Runtime to SessionUses; closing waits until
// every holder has let go. The collector reaches it through runtime() either way.
void open_session_uses();
void close_session_uses();

// Serialises init, shutdown and the exit handler's end of a session: held for
// the whole of each. A caller that does not get it within `bound` gives up.
class SessionChange {
public:
    explicit SessionChange(std::chrono::milliseconds bound);
    ~SessionChange();
    SessionChange(const SessionChange&) = delete;
    SessionChange& operator=(const SessionChange&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// Keeps the current Runtime (if any) alive while held: for callers on any
// thread that may race shutdown (scopes). Hold it briefly; never across init.
class SessionUse {
public:
    SessionUse();
    ~SessionUse();
    SessionUse(const SessionUse&) = delete;
    SessionUse& operator=(const SessionUse&) = delete;
    // The session's Runtime when it has a logger, else null.
    Runtime* get() const { return rt_; }

private:
    Runtime* rt_ = nullptr;
    bool locked_ = false;
};

// Log base path of the last init that got as far as the logger; never cleared.
// Under a lock of its own: generateReport may run on any thread while init
// sets it, and the text is never destroyed, so a report from a static
// destructor still finds it.
void SetLogBasePath(const std::string& path);
std::string LogBasePath();

// A random version-4 UUID in lower-case 8-4-4-4-12 text.
std::string NewSessionId();

}  // namespace mervo
