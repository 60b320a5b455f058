// init, shutdown, systemStart and systemStop.

#include "mervo/mervo.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "backends/nvidia/cupti_backend.h"
#include "core/util/debug_logger.h"
#include "core/util/host_identity.h"
#include "core/http_module.h"
#include "core/stacks/stack_registry.h"
#include "core/logger/files/channel_queue.h"
#include "core/logger/upload/http_sink.h"
#include "core/logger/logger.h"
#include "core/monitor.h"
#include "core/option_resolution.h"
#include "core/util/process_exit.h"
#include "core/util/sigpipe.h"
#include "core/runtime.h"
#include "core/util/time_utils.h"
#include "model/event_models.h"
#include "core/util/client_thread.h"

#define MERVO_SESSION_ERROR(line, ...) DebugLogger::error("[MERVO-ERROR] core/mervo.cpp:", line, ": ", __VA_ARGS__)

namespace mervo {

namespace {

// The backend version probe. It owns copies of its strings and touches no session
// state; shutdown waits for it a bounded time so it does not outlive the session
// (and the library) in the normal case.
struct VersionProbe {
    ClientThread thread;
    std::future<void> done;
};
VersionProbe& g_probe = *new VersionProbe();  // never destroyed: init may run during exit
// The probe's own time-outs end it within about five seconds.
constexpr auto kProbeJoinBound = std::chrono::seconds(6);

void FinishProbe() {
    if (!g_probe.thread.joinable()) return;
    if (g_probe.done.valid() && g_probe.done.wait_for(kProbeJoinBound) == std::future_status::ready) {
        g_probe.thread.join();
    } else {
        g_probe.thread.detach();  // still blocked on the network past its time-outs
    }
    g_probe.done = std::future<void>();
}

void StartProbe(const HttpModuleApi& http, std::string url, std::string path) {
    FinishProbe();
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    try {
        g_probe.thread = StartClientThread(ClientStack::Deep, [probe = http.probeBackendVersion, url = std::move(url), path = std::move(path),
                                      p = std::move(finished)]() mutable {
            probe(url, path);
            p.set_value();
        });
        g_probe.done = std::move(done);
    } catch (const std::system_error&) {
        // No thread to spare: the probe only prints a diagnostic, so skip it.
    }
}

// A process that exits with a session open ends it as shutdown would (the
// "shutdown" line included), on the exit handler's thread (core/process_exit).
// The version probe is not waited for.
void EndSessionAtExit();

template <typename Event>
void FillHostFigures(Event& ev, Runtime& rt) {
    ev.cpu_pct = rt.host_collector.sampleCpu();
    const HostMemory mem = ReadHostMemory();
    ev.ram_used_mib = mem.used_mib;
    ev.ram_total_mib = mem.total_mib;
}

struct EngineLabel {
    const char* session_kind;
    const char* engine;
};

// The engine that runs, which is what "job_start" tells: none without the CUDA
// back end, and none for an engine this library does not have.
ProfilingEngine EngineInEffect(const MonitorOptions& mo) {
    if (mo.backend == BackendKind::Amd || mo.backend == BackendKind::None) return ProfilingEngine::None;
    switch (mo.profiling_engine) {
        case ProfilingEngine::PcSampling:
        case ProfilingEngine::SassMetrics:
        case ProfilingEngine::PcSamplingWithSass: return mo.profiling_engine;
        default: return ProfilingEngine::None;  // RangeProfiler is not here, and a value naming none runs none
    }
}

EngineLabel LabelFor(ProfilingEngine e) {
    switch (e) {
        case ProfilingEngine::None: return {"monitor", "nvidia.none"};
        case ProfilingEngine::PcSampling: return {"trace", "nvidia.pc_sampling"};
        case ProfilingEngine::SassMetrics: return {"trace", "nvidia.sass_metrics"};
        case ProfilingEngine::RangeProfiler: return {"trace", "nvidia.range_profiler"};
        case ProfilingEngine::PcSamplingWithSass: return {"trace", "nvidia.pc_sampling_with_sass"};
    }
    return {"", ""};
}

// The engine left when CUPTI refused parts of the one "job_start" named.
ProfilingEngine EngineLeft(ProfilingEngine at_start, uint8_t refused) {
    const bool pc = (refused & Runtime::kPcSamplingRefused) != 0, sass = (refused & Runtime::kSassRefused) != 0;
    switch (at_start) {
        case ProfilingEngine::PcSampling: return pc ? ProfilingEngine::None : at_start;
        case ProfilingEngine::SassMetrics: return sass ? ProfilingEngine::None : at_start;
        case ProfilingEngine::PcSamplingWithSass:
            if (pc && sass) return ProfilingEngine::None;
            if (pc) return ProfilingEngine::SassMetrics;
            if (sass) return ProfilingEngine::PcSampling;
            return at_start;
        default: return at_start;
    }
}

// "system_start" and "system_stop" carry the same figures; only the line differs.
template <typename Event, typename Model>
void WriteSystemEvent(Runtime& rt, const std::string& name) {
    Event ev;
    ev.pid = detail::GetPid();
    ev.app = rt.app_name;
    ev.name = name;
    ev.session_id = rt.session_id;
    ev.ts_ns = detail::GetTimestampNs();
    if (rt.device_collector) ev.devices = rt.device_collector->sampleAll();
    FillHostFigures(ev, rt);
    rt.logger->write(Model(ev));
}

void WriteSystemStart(Runtime& rt, const std::string& name) {
    WriteSystemEvent<SystemStartEvent, model::SystemStartModel>(rt, name);
}

void WriteSystemStop(Runtime& rt, const std::string& name) {
    WriteSystemEvent<SystemStopEvent, model::SystemStopModel>(rt, name);
}

void StartSampler(Runtime& rt, int interval_ms, const std::string& name) {
    if (interval_ms <= 0 || !rt.device_collector) return;
    rt.sampler.start(rt.app_name, rt.session_id, rt.logger, rt.device_collector, interval_ms, name,
                     &rt.host_collector);
}

// A second init or shutdown waits this long for the one under way (which has
// bounded steps of its own), then gives up.
constexpr auto kSessionChangeBound = std::chrono::seconds(60);
// The exit handler gives up on a session change under way before its own
// bound (core/process_exit) ends the wait for it.
constexpr auto kExitSessionChangeBound = std::chrono::seconds(8);

void ShutdownLocked();
// How long the end of a session lets the collector wait for room in a slow file.
constexpr auto kEndRoomWait = std::chrono::seconds(2);

void EndSessionAtExit() {
    const SessionChange change(kExitSessionChangeBound);
    if (!change.held()) {
        MERVO_SESSION_ERROR(250, "exit: a session change on another thread did not end; leaving the session open");
        return;
    }
    if (g_probe.thread.joinable()) g_probe.thread.detach();
    g_probe.done = std::future<void>();
    ShutdownLocked();
}

bool InitLocked(const InitOptions& options);

}  // namespace

bool init(const InitOptions& options) {
    try {
        // May set NVTX_INJECTION64_PATH: before any thread of ours could read the environment.
        PrepareNvtxInjection();
        const SessionChange change(kSessionChangeBound);
        if (!change.held()) {
            MERVO_SESSION_ERROR(260, "init: a session change on another thread did not end");
            DebugLogger::tell("init refused: an init or shutdown on another thread did not end within ",
                              kSessionChangeBound.count(), " s; no session was started. Call init and shutdown "
                              "from one thread at a time.");
            return false;
        }
        return InitLocked(options);
    } catch (const std::exception& e) {
        MERVO_SESSION_ERROR(260, "init failed: ", e.what());
        DebugLogger::tell("init failed (", e.what(), "); ",
                          runtime() != nullptr ? "the session may lack parts" : "no session was started", ".");
        return false;
    } catch (...) {
        MERVO_SESSION_ERROR(260, "init failed");
        DebugLogger::tell("init failed; ",
                          runtime() != nullptr ? "the session may lack parts" : "no session was started", ".");
        return false;
    }
}

namespace {

// The session's runtime as the options ask for it, before its files are open.
std::unique_ptr<Runtime> NewRuntime() {
    auto rt = std::make_unique<Runtime>();
    rt->app_name = g_opts.app_name.empty() ? std::string("mervo") : g_opts.app_name;
    rt->session_id = NewSessionId();
    rt->logger = std::make_shared<Logger>();
    rt->sampling_auto_start = g_opts.sampling_auto_start;
    rt->profiling_engine = g_opts.profiling_engine;
    rt->system_sample_rate_ms = g_opts.system_sample_rate_ms;
    rt->host_collector.sampleCpu();  // later readings measure from here
    return rt;
}

// The log path against the directory init ran in: a program that changes
// directory later (a daemon's chdir("/")) keeps one session in one place.
// Made absolute only lexically: no link in it is resolved.
std::string AbsoluteLogPath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec || full.empty() ? path : full.string();
}

// Opens the session's files at `base_path`; false (said on standard error) when
// there can be no session there.
bool OpenSessionFiles(Runtime& rt, const std::string& base_path) {
    Logger::Options lo;
    lo.base_path = base_path;
    lo.max_file_bytes = 67108864;
    lo.max_rotated_files = 100;
    lo.compress = true;
    lo.flush_logs_always = g_opts.flush_logs_always;
    lo.system_sample_rate_ms = g_opts.system_sample_rate_ms;
    // The base path is the start of the files' names: one naming a directory or
    // a device would put them beside it ("/.device.log", "/dev/null.device.log").
    // A trailing '/' names a directory too, whether or not it exists yet.
    std::error_code ec;
    const auto base_type = std::filesystem::status(base_path, ec).type();
    if (base_path.back() == '/' ||
        (base_type != std::filesystem::file_type::not_found && base_type != std::filesystem::file_type::none &&
         base_type != std::filesystem::file_type::regular)) {
        DebugLogger::tell("log_path ", base_path, " is not a file name (a directory or a device): no session was ",
                          "started. Give a file name such as run.log; the files are named from it.");
        return false;
    }
    SetLogBasePath(base_path);
    DebugLogger::log("[MERVO] ", "Opening log file: ", base_path);
    if (!rt.logger->open(lo)) {
        const int err = rt.logger->openError();
        DebugLogger::tell("cannot open the log files at ", base_path, " (", err != 0 ? std::strerror(err) : "unknown error",
                          "): no session was started. Check that its folder exists or can be made, and that it "
                          "is writable.");
        return false;
    }
    return true;
}

// The upload sink when remote upload is on, and the version probe, for a
// session with a usable backend URL.
void ConnectBackend(Runtime& rt) {
    // Only a session that talks to a backend loads the HTTP stack.
    const HttpModuleApi* http = g_opts.backend_url.empty() ? nullptr : HttpModule();
    // A URL naming more than the client sends to is refused once, for every use.
    bool url_usable = http != nullptr;
    if (http != nullptr) {
        std::string problem;
        url_usable = http->checkUrl(g_opts.backend_url, &problem);
        if (!url_usable)
            DebugLogger::tell("backend_url '", http->shownUrl(g_opts.backend_url), "' refused: ", problem,
                              ". Nothing is sent to it (no upload, remote configuration or version probe).");
        else if (g_opts.backend_url.find("://") == std::string::npos)
            DebugLogger::tell("backend_url '", http->shownUrl(g_opts.backend_url), "' has no scheme: it is used as ",
                              "http://", http->shownUrl(g_opts.backend_url),
                              " (plain http). Write http:// or https:// in front of it.");
    }

    if (ResolveUploadSwitch(g_opts)) {
        if (!g_opts.backend_url.empty() && !g_opts.api_key.empty() && http == nullptr) {
            MERVO_SESSION_ERROR(317, "HttpLogSink not attached: the HTTP module is not loaded");
        } else if (!url_usable && http != nullptr) {
            // Told above.
        } else if (!g_opts.backend_url.empty() && !g_opts.api_key.empty()) {
            HttpLogSink::Options ho;
            ho.base_url = g_opts.backend_url;
            ho.api_path = g_opts.api_path;
            ho.api_key = g_opts.api_key;
            ho.queue_capacity = 4096;
            ho.connect_timeout_ms = 10000;
            ho.read_timeout_ms = 30000;
            ho.max_retries = 3;
            ho.drain_timeout_ms = 5000;
            try {
                rt.logger->addSink(http->makeUploadSink(std::move(ho)));
                DebugLogger::log("[MERVO] ", "HttpLogSink attached — uploading to ", http->shownUrl(g_opts.backend_url),
                                 g_opts.api_path);
            } catch (const std::exception& e) {
                // Its sender thread could not start: the session goes on with its files.
                MERVO_SESSION_ERROR(317, "HttpLogSink not attached: ", e.what());
                DebugLogger::tell("remote upload could not start (", e.what(), "): nothing is uploaded; the ",
                                  "session's files are written.");
            }
        } else {
            const bool no_url = g_opts.backend_url.empty(), no_key = g_opts.api_key.empty();
            const char* missing = no_url && no_key ? "backend_url and api_key are"
                                  : no_url         ? "backend_url is"
                                                   : "api_key is";
            const char* set = no_url && no_key ? "backend_url and api_key (or MERVO_BACKEND_URL and MERVO_API_KEY)"
                              : no_url         ? "backend_url (or MERVO_BACKEND_URL)"
                                               : "api_key (or MERVO_API_KEY)";
            DebugLogger::tell("remote_upload is on but ", missing, " empty: nothing is uploaded. Set ", set, ".");
        }
    }

    if (url_usable) StartProbe(*http, g_opts.backend_url, g_opts.api_path);
}

// The GPU back end's device and static-information collectors.
void AttachDeviceCollectors(Runtime& rt) {
    std::string error;
    BackendCollectors collectors = CreateBackendCollectors(g_opts.backend, &error);
    rt.device_collector = std::move(collectors.device_collector);
    rt.static_info_collector = std::move(collectors.static_info_collector);
    if (!rt.device_collector) {
        // backend None asked for no GPU back end: only a back end asked for and missing is told always.
        if (error.empty())
            MERVO_SESSION_ERROR(420, "Failed to initialize GPU backend: ", error);
        else
            DebugLogger::tell("no GPU back end: ", error,
                              " No GPU tracing, profiling or device metrics in this session.");
    }
}

// The session's first line.
void WriteInitEvent(Runtime& session, const std::string& base_path, const MonitorOptions& mo) {
    InitEvent ev;
    ev.pid = detail::GetPid();
    ev.app = session.app_name;
    ev.session_id = session.session_id;
    ev.log_path = base_path;
    ev.ts_ns = detail::GetTimestampNs();
    if (session.device_collector) ev.devices = session.device_collector->sampleAll();
    if (session.static_info_collector) ev.gpu_static_devices = session.static_info_collector->sampleStaticInfo();
    FillHostFigures(ev, session);
    session.engine_at_start = EngineInEffect(mo);
    const EngineLabel label = LabelFor(session.engine_at_start);
    ev.session_kind = label.session_kind;
    ev.profiling_engine = label.engine;
    session.logger->write(model::InitEventModel(ev));
}

// A session that cannot trace at all is not started: what init made goes,
// its files stay empty, and init says why and returns false.
bool AbandonSession(const char* problem) {
    Monitor::Shutdown(/*tell_losses=*/false);
    if (Runtime* rt = runtime()) rt->logger->close();
    set_runtime(nullptr);
    FinishProbe();
    StopExitThread();
    DebugLogger::tell("init failed: ", problem, "; no session was started. The process may be at its limit of ",
                      "threads or memory (ulimit -u, ulimit -v, a container's pids or memory limit).");
    return false;
}

bool InitLocked(const InitOptions& options) {
    ChannelQueue::LimitRoomWaits(std::chrono::steady_clock::time_point::max());
    const uint64_t stderr_dropped_before = StderrLinesDropped();
    // The caller may hand in g_opts itself.
    const InitOptions caller = options;
    ResolveInitOptions(caller, g_opts);

    DebugLogger::setEnabled(g_opts.enable_debug_output);
    DebugLogger::log("[MERVO] ", "Initializing...");

    if (runtime()) {
        DebugLogger::log("[MERVO] ", "Runtime already exists, shutting down first...");
        ShutdownLocked();
    }

    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] {
        // Objects built before the hook is registered outlive it at exit.
        StackRegistry::instance();
        getLocalHostname();
        getLocalIpAddr();
        SetExitStep(EndSessionAtExit);
    });
    // A session started while the process exits, after the client's exit step
    // ran, gets a step of its own; without one nothing would end it.
    if (!ExitStepAhead()) {
        WriteStderrLine("[MERVO] init refused: the process is exiting and no exit handler could be registered to "
                        "end a new session, so its lines would never be written; no session was started. Start "
                        "the session before exit begins.");
        return false;
    }

    std::unique_ptr<Runtime> rt = NewRuntime();
    rt->stderr_dropped_before = stderr_dropped_before;
    // "job_start" keeps the path as given; the files are opened at its absolute form.
    const std::string given_path = g_opts.log_path.empty() ? rt->app_name + ".log" : g_opts.log_path;
    const std::string base_path = AbsoluteLogPath(given_path);
    if (!OpenSessionFiles(*rt, base_path)) return false;
    // Before the session's first line: from here on an exit ends it. Without
    // the thread, exit() still does; quick_exit says it cannot.
    (void)StartExitThread();
    ConnectBackend(*rt);
    AttachDeviceCollectors(*rt);

    // Published complete, for the monitor and its collector; other threads'
    // calls reach it once the session has started (open_session_uses below).
    rt->open_to_calls = false;
    set_runtime(std::move(rt));
    Runtime& session = *runtime();

    DebugLogger::log("[MERVO] ", "Initializing Monitor (CUPTI)...");
    const MonitorOptions mo = BuildMonitorOptions(g_opts);
    TellUnknownChoices(g_opts, mo);
    // Where the program's signals are not blocked: a loader lock a thread of
    // the program held at a fork stops a child's init here, where its alarm
    // still ends it, never inside the stretch below.
    Monitor::Prepare(mo);
    {
        // CUPTI and the driver start threads of their own inside these calls,
        // with this thread's mask: they are the session's, not the program's.
        const LibraryThreadsNoted noted;
        const AsyncSignalsBlocked blocked;
        if (const char* problem = Monitor::Initialize(mo)) return AbandonSession(problem);
        DebugLogger::log("[MERVO] ", "Starting Monitor...");
        Monitor::Start();
    }
    DebugLogger::log("[MERVO] ", "Monitor started");

    WriteInitEvent(session, given_path, mo);

    if (g_opts.sampling_auto_start) {
        WriteSystemStart(session, "sampling_start");
        StartSampler(session, g_opts.system_sample_rate_ms, session.app_name);
    }

    open_session_uses();
    DebugLogger::log("[MERVO] ", "Initialization complete!");
    return true;
}

}  // namespace

// The one way a session ends, also at process exit (ShutdownLocked). The order matters:
//  1. the backend stops tracing, synchronises the device and flushes CUPTI;
//     launches still without a record become kernels (Monitor::Stop);
//  2. the profiling engine's final collection, the collector still running;
//  3. the collector drains the ring and writes the last batches; the adapter
//     closes (2 and 3: Monitor::Shutdown);
//  4. the sampler stops; the closing lines are written, counts now final;
//  5. the files are closed and the Runtime destroyed.
void shutdown() {
    try {
        const SessionChange change(kSessionChangeBound);
        if (!change.held()) {
            MERVO_SESSION_ERROR(470, "shutdown: a session change on another thread did not end");
            return;
        }
        ShutdownLocked();
    } catch (...) {
        MERVO_SESSION_ERROR(470, "shutdown failed");
    }
}

namespace {

void ShutdownLocked() {
    // The collector's last lines may wait for a slow file only this long.
    ChannelQueue::LimitRoomWaits(std::chrono::steady_clock::now() + kEndRoomWait);
    // Calls on other threads are done with the session before it starts to end.
    close_session_uses();
    Monitor::Stop();
    Monitor::Shutdown(/*tell_losses=*/runtime() == nullptr);
    Runtime* rt = runtime();
    if (!rt) {
        StopExitThread();
        return;
    }
    rt->sampler.stop();
    // Its pair: a session that wrote "system_start" at init ends it, device collector or not.
    if (rt->sampling_auto_start) WriteSystemStop(*rt, "sampling_end");

    ShutdownEvent ev;
    ev.pid = detail::GetPid();
    ev.app = rt->app_name;
    ev.session_id = rt->session_id;
    ev.ts_ns = detail::GetTimestampNs();
    const DropCounts drops = Monitor::LastCycleDrops();
    ev.ring_dropped = drops.ring;
    ev.cupti_dropped = drops.cupti;
    ev.pending_launches_dropped = drops.pending_launches;
    ev.copies_without_call = drops.copies_without_call;
    ev.synthetic_kernels = drops.synthetic_kernels;
    ev.copies_dropped = drops.copies;
    ev.sets_dropped = drops.sets;
    ev.graph_launches_dropped = drops.graph_launches;
    ev.late_records_dropped = drops.late_records;
    ev.collector_dropped = drops.collector;
    ev.stderr_lines_dropped = StderrLinesDropped() - rt->stderr_dropped_before;
    // Named only when it is not the one "job_start" named.
    const ProfilingEngine left = EngineLeft(rt->engine_at_start, rt->engine_parts_refused.load());
    if (left != rt->engine_at_start) ev.profiling_engine = LabelFor(left).engine;
    // The files' writers first write what they hold, so the count is whole.
    // Each resource waits within its own bound: the files' is not spent while
    // the upload settles, so a slow backend costs the files no line.
    rt->logger->waitWritten();
    ev.write_failed = rt->logger->linesNotWritten();
    ev.rotated_out = rt->logger->linesRotatedOut();
    // Lines still on their way to the backend settle first (bounded), so the
    // line can count those that did not get there; when the upload has given
    // up on its backend, this line will not get there either and counts itself.
    rt->logger->settle();
    ev.upload = rt->logger->linesNotUploadedWith(1);
    rt->logger->write(model::ShutdownEventModel(ev));
    // The files close first, then the upload.
    rt->logger->close();
    // Standard error gives the line's figures, and apart from them what was
    // lost after the line was made.
    DropCounts told = drops;
    told.write_failed = ev.write_failed;
    told.upload = ev.upload;
    told.rotated_out = rt->logger->linesRotatedOut();
    const uint64_t not_written = rt->logger->linesNotWritten();
    const uint64_t not_uploaded = rt->logger->linesNotUploaded();
    told.write_failed_at_close = not_written > ev.write_failed ? not_written - ev.write_failed : 0;
    told.upload_at_close = not_uploaded > ev.upload ? not_uploaded - ev.upload : 0;
    TellLostRecords(told);
    set_runtime(nullptr);
    FinishProbe();
    StopExitThread();
    DebugLogger::log("[MERVO] ", "Shutdown complete!");
}

}  // namespace

// Both hold the session while they run: a concurrent shutdown waits for them,
// and one that has begun leaves them nothing to do.
void systemStart(std::string name) {
    try {
        const SessionUse session;
        Runtime* rt = session.get();
        if (!rt) return;
        WriteSystemStart(*rt, name);
        StartSampler(*rt, rt->system_sample_rate_ms, name);
    } catch (...) {
        MERVO_SESSION_ERROR(520, "systemStart failed");
    }
}

void systemStop(std::string name) {
    try {
        const SessionUse session;
        Runtime* rt = session.get();
        if (!rt) return;
        rt->sampler.stop();
        WriteSystemStop(*rt, name);
    } catch (...) {
        MERVO_SESSION_ERROR(530, "systemStop failed");
    }
}

}  // namespace mervo
