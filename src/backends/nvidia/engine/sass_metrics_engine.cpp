/*
 * Enables and reads CUPTI SASS metrics on one context. start initialises the profiler, then
 * EnableSassMetrics_ checks each candidate metric against the chip, packs the accepted ones into
 * config_buffer_, sets the device configuration, enables with lazy patching and writes one
 * sass_config line listing configured and skipped metrics. Each scope end then waits for the
 * device and flushes every patched instruction's values into profile samples, tagged with the
 * function and, where the backend kept the cubin, the source file and line. shutdown undoes only
 * what start achieved, as recorded in operational_ and config_set_.
 */
#include "backends/nvidia/engine/sass_metrics_engine.h"

#include <cuda_runtime_api.h>
#include <cupti_pcsampling.h>
#include <cupti_profiler_target.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <limits>

#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/handlers/sync_handler.h"
#include "core/util/debug_logger.h"
#include "core/logger/logger.h"
#include "core/collector/backend_inputs.h"
#include "core/runtime.h"
#include "core/util/time_utils.h"
#include "model/event_models.h"

namespace mervo {

// Order matters: indexes from kFirstGatedCandidate (4 and 5 here) are the ones skipped on gated
// devices, and the loop reads at most kCandidateCount entries of this list.
const std::vector<std::string> kSassMetrics = {
    "smsp__sass_inst_executed",
    "smsp__sass_thread_inst_executed",
    "smsp__sass_sectors_mem_global",
    "smsp__sass_sectors_mem_global_ideal",
    "smsp__sass_sectors_mem_global_op_ld_ideal",
    "smsp__sass_sectors_mem_global_op_st_ideal",
};

namespace {

constexpr const char* kFamily = "SassMetricsEngine";
// Size of config_buffer_. Entries of kSassMetrics past this count are neither configured nor
// reported as skipped.
constexpr size_t kCandidateCount = 6;
// Candidates from this index on cost kernel replays below compute capability 12.0.
constexpr size_t kFirstGatedCandidate = 4;

CUptiResult UnsetConfig(uint32_t deviceIndex) {
    CUpti_SassMetricsUnsetConfig_Params params{};
    params.structSize = CUpti_SassMetricsUnsetConfig_Params_STRUCT_SIZE;
    params.deviceIndex = deviceIndex;
    return cuptiSassMetricsUnsetConfig(&params);
}

// Frees a CUPTI-returned text (and forgets it).
void Release(char*& text) {
    std::free(text);
    text = nullptr;
}

// The captured cubin a SASS record names. Records carry a 32-bit cubinCrc
// while the map is keyed by the 64-bit cuptiGetCubinCrc value: an exact key
// first, then a key whose low 32 bits match. Callers hold the cubin mutex.
const CubinInfo* FindCubin(const std::unordered_map<uint64_t, CubinInfo>& cubins, uint32_t crc) {
    // Example: a record with cubinCrc 0x1234 finds key 0x1234 directly. Otherwise the first key
    // met in the map's iteration order whose low 32 bits are 0x1234 matches.
    auto it = cubins.find(crc);
    if (it != cubins.end()) return &it->second;
    for (const auto& [key, info] : cubins)
        if (static_cast<uint32_t>(key) == crc) return &info;
    return nullptr;
}

template <typename F>
void Guarded(const char* what, F&& f) {
    (void)GuardedEngineStep(kFamily, what, std::forward<F>(f));
}

}  // namespace

SassMetricsEngine::~SassMetricsEngine() {
    // shutdown runs under the guard so that an exception during teardown is logged instead of
    // leaving the destructor.
    Guarded("shutdown", [this] { shutdown(); });
}

bool SassMetricsEngine::initialize(const MonitorOptions& options, const EngineContext& context) {
    options_ = options;
    context_ = context;
    operational_.store(false);
    config_set_ = false;
    MERVO_LOG_INFO("[SassMetricsEngine] initialized");
    return true;
}

void SassMetricsEngine::start() {
    // Nothing of an earlier start is carried over.
    skipped_metrics_.clear();
    Guarded("start", [this] { Start_(); });
}

void SassMetricsEngine::Start_() {
    // Without a context nothing is enabled, and operational_ stays false, so scope ends collect
    // nothing.
    if (context_.ctx == nullptr) {
        MERVO_LOG_ERROR("[SassMetricsEngine] No CUDA context available");
        return;
    }
    CUpti_Profiler_Initialize_Params params{};
    params.structSize = CUpti_Profiler_Initialize_Params_STRUCT_SIZE;
    const CUptiResult result = cuptiProfilerInitialize(&params);
    if (result == CUPTI_SUCCESS) {
        EnableSassMetrics_();
        return;
    }
    MERVO_CUPTI_FAILED(kFamily, "cuptiProfilerInitialize", result);
    // Only a privilege refusal is remembered. Other failures are just logged and leave the engine
    // not operational.
    if (result == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES) {
        insufficient_privileges_.store(true);
        MERVO_LOG_ERROR(
            "[SassMetricsEngine] Insufficient privileges for CUPTI SASS metrics. Skipping SASS instrumentation.");
        TellEnginePartRefused(EnginePart::SassMetrics);
    }
}

void SassMetricsEngine::EnableSassMetrics_() {
    // A chip name from the backend is used as given. Only when it is empty is the device id
    // re-read from the context, which overwrites the deviceId the backend supplied, and the chip
    // name looked up.
    if (context_.chipName.empty()) {
        const CUptiResult r = cuptiGetDeviceId(context_.ctx, &context_.deviceId);
        if (MERVO_CUPTI_FAILED(kFamily, "cuptiGetDeviceId", r)) return;
        context_.chipName = getChipName(context_.deviceId);
    }

    metric_names_.clear();
    // Allocated once and reused by later starts. Sized for every candidate, and the loop bound
    // keeps filled at or below that size.
    if (!config_buffer_) config_buffer_.reset(new CUpti_SassMetrics_Config[kCandidateCount]());

    const ComputeCapability cc = GetComputeCapability(static_cast<int>(context_.deviceId));
    // A major below 1 is not gated, so every candidate is tried. Example: sm_86 is gated, so
    // candidates 4 and 5 go straight to skipped_metrics_ without a property query, while sm_120
    // tries all six.
    const bool gated = cc.major >= 1 && cc.major < 12;
    if (gated) {
        MERVO_LOG_INFO("[SassMetricsEngine] GPU compute capability sm_", cc.major, cc.minor,
                       " (< sm_120) — skipping sector-ideal fallback metrics to avoid kernel-replay overhead. "
                       "Coalescing efficiency will be unavailable.");
    }

    size_t filled = 0;
    for (size_t i = 0; i < kSassMetrics.size() && i < kCandidateCount; ++i) {
        const std::string& metric = kSassMetrics[i];
        if (gated && i >= kFirstGatedCandidate) {
            skipped_metrics_.push_back(metric);
            continue;
        }
        CUpti_SassMetrics_GetProperties_Params props{};
        props.structSize = CUpti_SassMetrics_GetProperties_Params_STRUCT_SIZE;
        props.pChipName = context_.chipName.c_str();
        props.pMetricName = metric.c_str();
        const CUptiResult r = cuptiSassMetricsGetProperties(&props);
        // A rejected metric does not advance filled, so accepted configurations stay packed at the
        // front of the buffer, as SetConfig expects with numOfMetricConfig.
        if (MERVO_CUPTI_FAILED(kFamily, "cuptiSassMetricsGetProperties", r)) {
            MERVO_LOG_INFO("[SassMetricsEngine] Metric not available on this GPU, skipping: ", metric);
            skipped_metrics_.push_back(metric);
            continue;
        }
        config_buffer_[filled] = CUpti_SassMetrics_Config{};
        config_buffer_[filled].metricId = props.metric.metricId;
        config_buffer_[filled].outputGranularity = CUPTI_SASS_METRICS_OUTPUT_GRANULARITY_GPU;
        ++filled;
        // Keyed by CUPTI's metric id because flushed values carry only the id. CollectSamples
        // names them through this map.
        metric_names_[props.metric.metricId] = metric;
    }
    // With no accepted metric nothing is configured or enabled, and the engine stays not
    // operational.
    if (filled == 0) {
        MERVO_LOG_ERROR("[SassMetricsEngine] No valid SASS metrics for this GPU");
        return;
    }

    CUpti_SassMetricsSetConfig_Params config{};
    config.structSize = CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE;
    config.numOfMetricConfig = filled;
    config.pConfigs = config_buffer_.get();
    config.deviceIndex = context_.deviceId;
    const CUptiResult configured = cuptiSassMetricsSetConfig(&config);
    if (configured == CUPTI_SUCCESS) {
        config_set_ = true;
    } else if (configured != CUPTI_ERROR_INVALID_OPERATION) {
        MERVO_CUPTI_FAILED(kFamily, "cuptiSassMetricsSetConfig", configured);
        MERVO_LOG_ERROR("[SassMetricsEngine] Failed to enable SASS Metrics");
        return;
    }

    CUpti_SassMetricsEnable_Params enable{};
    enable.structSize = CUpti_SassMetricsEnable_Params_STRUCT_SIZE;
    enable.ctx = context_.ctx;
    enable.enableLazyPatching = 1;
    const CUptiResult enabled = cuptiSassMetricsEnable(&enable);
    if (MERVO_CUPTI_FAILED(kFamily, "cuptiSassMetricsEnable", enabled)) {
        // The configuration set above is undone when enable fails, so the device is not left
        // configured while the engine reports not operational. Quiet teardown results go unlogged.
        if (config_set_) {
            const CUptiResult r = UnsetConfig(context_.deviceId);
            if (!IsQuietTeardownResult(r)) MERVO_CUPTI_FAILED(kFamily, "cuptiSassMetricsUnsetConfig", r);
            config_set_ = false;
        }
        if (enabled == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES) {
            insufficient_privileges_.store(true);
            MERVO_LOG_ERROR(
                "[SassMetricsEngine] Insufficient privileges for CUPTI SASS metrics. Skipping SASS "
                "instrumentation.");
            TellEnginePartRefused(EnginePart::SassMetrics);
        }
        return;
    }
    // Set only after enable succeeds. From here scope ends collect and shutdown disables.
    operational_.store(true);
    MERVO_LOG_INFO("[SassMetricsEngine] SASS Metrics Enabled");
    Announce_();
}

void SassMetricsEngine::Announce_() {
    Runtime* rt = runtime();
    // Without a runtime or logger the configuration line is not written, and enabling is
    // unaffected.
    if (rt == nullptr || !rt->logger) return;
    SassConfigEvent event;
    event.session_id = rt->session_id;
    event.ts_ns = detail::GetTimestampNs();
    event.device_id = context_.deviceId;
    // Configured metrics are listed in the unordered map's order, not in candidate order.
    for (const auto& [id, metric] : metric_names_) event.configured_metrics.push_back(metric);
    event.skipped_metrics = skipped_metrics_;
    rt->logger->write(model::SassConfigModel(event));
}

void SassMetricsEngine::shutdown() {
    // Disable only after a successful enable, and unset only after this engine's own SetConfig
    // succeeded. Clearing both flags afterwards makes a second shutdown, such as the destructor's,
    // do nothing.
    if (operational_.load()) {
        CUpti_SassMetricsDisable_Params params{};
        params.structSize = CUpti_SassMetricsDisable_Params_STRUCT_SIZE;
        params.ctx = context_.ctx;
        const CUptiResult r = cuptiSassMetricsDisable(&params);
        if (!IsQuietTeardownResult(r)) MERVO_CUPTI_FAILED(kFamily, "cuptiSassMetricsDisable", r);
    }
    if (config_set_) {
        const CUptiResult r = UnsetConfig(context_.deviceId);
        if (!IsQuietTeardownResult(r)) MERVO_CUPTI_FAILED(kFamily, "cuptiSassMetricsUnsetConfig", r);
    }
    config_buffer_.reset();
    operational_.store(false);
    config_set_ = false;
}

void SassMetricsEngine::onScopeStop(const char* name, uint64_t run) {
    (void)name;  // samples belong to the monitor's last begun scope
    (void)run;   // nothing is counted per scope
    // Collection runs only while enabled and under the guard, so a failure while building samples
    // is logged and the scope end goes on.
    if (operational_.load()) Guarded("collection", [this] { StopAndCollectSassMetrics_(); });
}

void SassMetricsEngine::StopAndCollectSassMetrics_() {
    // Kernels still running would be missed or counted in part. Only on a
    // thread with a context: the runtime would make device 0's otherwise.
    if (CUcontext current = nullptr; EnsureCudaContext(&current)) {
        SyncHandlerInternalScope ours;  // not the application's synchronisation
        (void)cudaDeviceSynchronize();
    }
    // An empty collection (nothing patched, or a failed read) has no effect there.
    PushProfileSamples(CollectSamples());
}

namespace {

// The source file (into `sourceText`) and line CUPTI correlates with one
// patched instruction, from the cubin the backend keeps for its CRC; line 0
// and an empty text when there is none.
uint32_t CorrelateSource(const EngineContext& context, const CUpti_SassMetrics_Data& rec, const char* function,
                         char (&sourceText)[256]) {
    uint32_t sourceLine = 0;
    const uint8_t* cubin = nullptr;
    size_t cubinSize = 0;
    if (context.cubinMutex != nullptr && context.cubinsByCrc != nullptr) {
        std::lock_guard<std::mutex> lock(*context.cubinMutex);
        if (const CubinInfo* info = FindCubin(*context.cubinsByCrc, rec.cubinCrc)) {
            cubin = info->data.data();
            cubinSize = info->data.size();
        }
    }
    // Entries are never removed or replaced while the backend lives, so the
    // bytes stay valid after the lock is released.
    if (cubin != nullptr && cubinSize > 0) {
        CUpti_GetSassToSourceCorrelationParams src{};
        src.size = CUpti_GetSassToSourceCorrelationParamsSize;
        src.cubin = cubin;
        src.functionName = function;
        src.cubinSize = cubinSize;
        src.pcOffset = rec.pcOffset;
        const CUptiResult r = cuptiGetSassToSourceCorrelation(&src);
        // sourceText is a reference to an array, so sizeof gives 256 and longer paths are cut to
        // 255 characters. Example: dirName "/src" and fileName "k.cu" give "/src/k.cu", and an
        // empty dirName gives "k.cu".
        if (!MERVO_CUPTI_FAILED(kFamily, "cuptiGetSassToSourceCorrelation", r)) {
            if (src.fileName != nullptr) {
                if (src.dirName != nullptr && src.dirName[0] != '\0')
                    std::snprintf(sourceText, sizeof sourceText, "%s/%s", src.dirName, src.fileName);
                else
                    std::snprintf(sourceText, sizeof sourceText, "%s", src.fileName);
                // The line is taken only together with a file name. Without a file the result
                // stays 0.
                sourceLine = src.lineNumber;
                Release(src.fileName);
            }
            // dirName is freed whether or not a file name came, and freeing null does nothing.
            Release(src.dirName);
        }
    }
    return sourceLine;
}

}  // namespace

std::vector<ProfileSampleInput> SassMetricsEngine::CollectSamples() {
    std::vector<ProfileSampleInput> samples;
    if (!operational_.load() || context_.ctx == nullptr) return samples;

    CUpti_SassMetricsGetDataProperties_Params props{};
    props.structSize = CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE;
    props.ctx = context_.ctx;
    if (cuptiSassMetricsGetDataProperties(&props) != CUPTI_SUCCESS) return samples;
    const size_t numRecords = props.numOfPatchedInstructionRecords;
    const size_t numInstances = props.numOfInstances;
    // No patched instruction yet means an empty result without any allocation.
    if (numRecords == 0) return samples;

    // calloc(0) may answer null: ask for one entry at least.
    const bool overflow =
        numInstances != 0 && numRecords > std::numeric_limits<size_t>::max() / numInstances;
    // values holds numRecords rows of numInstances entries. Example: 3 records of 2 instances give
    // 6 values, with record i's row at values + 2i. On overflow values stays null, so the check
    // below returns empty.
    const size_t numValues = overflow ? 0 : numRecords * numInstances;
    auto* records = static_cast<CUpti_SassMetrics_Data*>(std::calloc(numRecords, sizeof(CUpti_SassMetrics_Data)));
    auto* values = overflow ? nullptr
                            : static_cast<CUpti_SassMetrics_InstanceValue*>(
                                  std::calloc(numValues > 0 ? numValues : 1, sizeof(CUpti_SassMetrics_InstanceValue)));
    if (records == nullptr || values == nullptr) {
        std::free(records);
        std::free(values);
        MERVO_LOG_ERROR("[SassMetricsEngine] Failed to allocate metric buffers");
        return samples;
    }
    for (size_t i = 0; i < numRecords; ++i) {
        // Each record points at its own row of the shared values array. CUPTI writes that record's
        // instance values through this pointer.
        records[i].structSize = sizeof(CUpti_SassMetrics_Data);
        records[i].pInstanceValues = values + i * numInstances;
    }

    CUpti_SassMetricsFlushData_Params flush{};
    flush.structSize = CUpti_SassMetricsFlushData_Params_STRUCT_SIZE;
    flush.ctx = context_.ctx;
    flush.numOfPatchedInstructionRecords = numRecords;
    flush.numOfInstances = numInstances;
    flush.pMetricsData = records;
    const CUptiResult flushed = cuptiSassMetricsFlushData(&flush);
    // A failed flush frees both arrays and returns no samples.
    if (MERVO_CUPTI_FAILED(kFamily, "cuptiSassMetricsFlushData", flushed)) {
        std::free(records);
        std::free(values);
        return samples;
    }

    // One sample per value: numRecords times numInstances.
    samples.reserve(numValues);
    // Every sample of one flush shares this single read timestamp.
    const int64_t ts = detail::GetTimestampNs();

    for (size_t i = 0; i < numRecords; ++i) {
        const CUpti_SassMetrics_Data& rec = records[i];
        // A record without a function name is keyed and correlated as "unknown".
        const char* function = rec.functionName != nullptr ? rec.functionName : "unknown";
        char sourceText[256] = {};
        const uint32_t sourceLine = CorrelateSource(context_, rec, function, sourceText);

        // Example: function "k" correlated to "/src/k.cu" gives "k@/src/k.cu", and without
        // correlation "k@". Instructions of one function and file then share one name, told apart
        // by pc_offset.
        const std::string key = std::string(function) + "@" + sourceText;
        for (size_t k = 0; k < numInstances; ++k) {
            const CUpti_SassMetrics_InstanceValue& v = values[i * numInstances + k];
            ProfileSampleInput s;
            s.timestamp_ns = ts;
            s.corr_id = 0;
            s.device_id = context_.deviceId;
            s.function_name = key;
            s.pc_offset = rec.pcOffset;
            auto name = metric_names_.find(v.metricId);
            // An id that is not in metric_names_ (not configured by the last enable) is named
            // metric_ followed by the id.
            s.metric_name = name != metric_names_.end() ? name->second : "metric_" + std::to_string(v.metricId);
            s.metric_value = v.value;
            s.stall_reason = 0;
            s.sample_kind = 1;
            s.source_file = sourceText;
            s.source_line = sourceLine;
            samples.push_back(std::move(s));
        }
    }
    std::free(records);
    std::free(values);
    return samples;
}

}  // namespace mervo
