/*
 * Turns the caller's init options into final values. A config file (the caller's path, else
 * MERVO_CONFIG_FILE) is applied first; then the backend URL, key, config name and API path that
 * are still empty are filled from environment variables, and a remote config is fetched once name,
 * URL and key are all known. BuildMonitorOptions copies the result into monitor options, with an
 * environment override for the engine and a higher kernel sample rate on older devices.
 * TellUnknownChoices reports backend and engine values outside their ranges.
 */
#include "core/option_resolution.h"

#include <cuda_runtime_api.h>

#include <cctype>
#include <cstdlib>

#include "core/config_file_loader.h"
#include "core/util/debug_logger.h"
#include "core/http_module.h"

namespace mervo {

namespace {

const char* Env(const char* name) { return std::getenv(name); }

// The string is taken by copy, so lowering it leaves the caller's text alone; an empty value
// counts as off, so MERVO_REMOTE_UPLOAD set to "" turns upload off.
bool IsOffWord(std::string v) {
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v.empty() || v == "0" || v == "false" || v == "no" || v == "off";
}

}  // namespace

// Example: "api/v2//" gets a leading slash and loses its trailing ones, giving "/api/v2"; "", "/"
// and "///" all give "/api/v1".
std::string NormalizeApiPath(std::string path) {
    if (path.empty()) return "/api/v1";
    if (path[0] != '/') path.insert(path.begin(), '/');
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return "/api/v1";
    return path;
}

void ResolveInitOptions(const InitOptions& caller, InitOptions& out) {
    out = caller;

    std::string config_path = out.config_file;
    if (config_path.empty()) {
        if (const char* e = Env("MERVO_CONFIG_FILE")) config_path = e;
    }
    // This runs before the environment lookups below, which only fill fields that are still empty
    // after it.
    if (!config_path.empty()) ConfigFileLoader::apply(out, config_path);

    std::string backend_url = out.backend_url;
    std::string api_key = out.api_key;
    std::string config_name = out.config_name;
    std::string api_path = out.api_path;
    // MERVO_REMOTE_CONFIG is read only when MERVO_BACKEND_URL is not set at all.
    if (backend_url.empty()) {
        // A set MERVO_BACKEND_URL wins even when empty.
        if (const char* e = Env("MERVO_BACKEND_URL")) {
            backend_url = e;
        } else if (const char* r = Env("MERVO_REMOTE_CONFIG")) {
            backend_url = r;
        }
    }
    if (api_key.empty()) {
        if (const char* e = Env("MERVO_API_KEY")) api_key = e;
    }
    if (config_name.empty()) {
        if (const char* e = Env("MERVO_CONFIG_NAME")) config_name = e;
    }
    if (api_path.empty()) {
        if (const char* e = Env("MERVO_API_PATH")) api_path = e;
    }
    api_path = NormalizeApiPath(std::move(api_path));
    out.backend_url = backend_url;
    out.api_key = api_key;
    out.config_name = config_name;
    out.api_path = api_path;

    // The fetch gets the resolved URL, the normalized path, the key and the name; with no HTTP
    // module, nothing is fetched.
    if (!out.config_name.empty() && !out.backend_url.empty() && !out.api_key.empty()) {
        if (const HttpModuleApi* http = HttpModule()) {
            http->fetchRemoteConfig(backend_url, api_path, api_key, config_name, out);
        }
    }
}

bool ResolveUploadSwitch(const InitOptions& options) {
    // A set variable overrides options.remote_upload in either direction.
    if (const char* e = Env("MERVO_REMOTE_UPLOAD")) return !IsOffWord(e);
    return options.remote_upload;
}

void ApplyKernelRateRaise(MonitorOptions& mo, int major, int minor) {
    // Only rates from 1 to 199 ms are raised. Example: 50 ms on compute capability 8.6 becomes
    // 200; with major 12, the check below returns first and 50 stays.
    if (mo.kernel_sample_rate_ms < 1 || mo.kernel_sample_rate_ms > 199) return;
    if (mo.profiling_engine != ProfilingEngine::SassMetrics &&
        mo.profiling_engine != ProfilingEngine::PcSamplingWithSass)
        return;
    if (major > 11) return;
    DebugLogger::log("[MERVO] ", "[mervo] Auto-tuning kernel_sample_rate_ms ", mo.kernel_sample_rate_ms,
                     " -> 200 on sm_", major, minor,
                     " (SASS metrics have significant per-launch overhead on pre-sm_120 GPUs). "
                     "A rate of 200 ms or more is kept as given.");
    mo.kernel_sample_rate_ms = 200;
}

MonitorOptions BuildMonitorOptions(const InitOptions& o) {
    MonitorOptions mo;
    mo.enable_debug_output = o.enable_debug_output;
    mo.enable_stack_trace = o.enable_stack_trace;
    mo.enable_source_collection = o.enable_source_collection;
    mo.enable_external_correlation = o.enable_external_correlation;
    mo.enable_synchronization = o.enable_synchronization;
    mo.enable_memory_tracking = o.enable_memory_tracking;
    mo.enable_cuda_graphs_tracking = o.enable_cuda_graphs_tracking;
    mo.kernel_sample_rate_ms = o.kernel_sample_rate_ms;
    mo.profiling_engine = o.profiling_engine;
    // Any value other than these three becomes Auto, including Auto itself.
    switch (o.backend) {
        case BackendKind::Nvidia:
        case BackendKind::Amd:
        case BackendKind::None:
            mo.backend = o.backend;
            break;
        default:
            mo.backend = BackendKind::Auto;
    }
    // This is read after the caller's engine is copied, so a name that parses takes precedence.
    if (const char* e = Env("MERVO_PROFILING_ENGINE")) {
        DebugLogger::log("[MERVO] ", "MERVO_PROFILING_ENGINE override: ", e);
        if (!ParseProfilingEngine(e, mo.profiling_engine))
            DebugLogger::tell("MERVO_PROFILING_ENGINE='", e, "' is not an engine name; ignored. Valid names: ",
                              kProfilingEngineNames, ".");
    }
    const bool sass = mo.profiling_engine == ProfilingEngine::SassMetrics ||
                      mo.profiling_engine == ProfilingEngine::PcSamplingWithSass;
    if (sass && mo.kernel_sample_rate_ms >= 1 && mo.kernel_sample_rate_ms <= 199) {
        int dev = 0;
        cudaDeviceProp prop{};
        // If either CUDA call fails, the rate is kept as given.
        if (cudaGetDevice(&dev) == cudaSuccess && cudaGetDeviceProperties(&prop, dev) == cudaSuccess)
            ApplyKernelRateRaise(mo, prop.major, prop.minor);
    }
    return mo;
}

void TellUnknownChoices(const InitOptions& options, const MonitorOptions& mo) {
    const int backend = static_cast<int>(options.backend);
    if (backend < static_cast<int>(BackendKind::Auto) || backend > static_cast<int>(BackendKind::None))
        DebugLogger::tell("backend ", backend, " is not a back end; Auto is used in this session. Choose Auto, ",
                          "Nvidia, Amd or None.");
    const int engine = static_cast<int>(mo.profiling_engine);
    // The check reads mo, so an engine that came from MERVO_PROFILING_ENGINE is checked too.
    if (engine < static_cast<int>(ProfilingEngine::None) || engine > static_cast<int>(ProfilingEngine::PcSamplingWithSass))
        DebugLogger::tell("profiling_engine ", engine, " is not an engine; no profiling engine runs in this session. ",
                          "Choose one of ", kProfilingEngineNames, ".");
}

}  // namespace mervo
