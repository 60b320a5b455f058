/*
 * Collects GPU program-counter samples for one context through CUPTI, choosing at start between
 * the Activity API kind and the PC Sampling API. With the Sampling API, the first scope of a run
 * enables and configures sampling on the context and allocates the record buffers CUPTI writes
 * into. Later scopes only raise a reference count, and scope ends lower it. Records are read in
 * bounded passes, by drainData while running and by StopAndCollectPcSampling_ at stop or shutdown.
 * They are turned into ProfileSampleInput values with stall names and optional source lines, and
 * pushed on. state_mutex_ serialises lifecycle and scope calls, read_mutex_ guards the buffers
 * between readers and disable, and a run counter lets scope ends of an earlier run be ignored.
 */
#include "backends/nvidia/engine/pc_sampling_engine.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/device_wait.h"
#include "backends/nvidia/sampler/sass_source_correlation.h"
#include "backends/nvidia/handlers/sync_handler.h"
#include "core/util/debug_logger.h"
#include "core/collector/backend_inputs.h"
#include "core/util/time_utils.h"

namespace mervo {

namespace {

// Family name given to the failure-reporting and guarded-step helpers.
constexpr const char* kFamily = "PcSamplingEngine";
// CUPTI tells through remainingNumPcs that more PCs wait; reading on is bounded
// all the same, so a count that never falls cannot hold the caller.
constexpr int kMaxFinalPasses = 4096;
// Drains run while sampling goes on, so they take at most 16 passes and leave the rest to the next
// drain or to the final read.
constexpr int kMaxDrainPasses = 16;

// Only Disable_ uses this; CUPTI's result comes back untouched so that each caller decides whether
// to report it.
CUptiResult DisableOnContext(CUcontext ctx) {
    CUpti_PCSamplingDisableParams params{};
    params.size = CUpti_PCSamplingDisableParamsSize;
    params.ctx = ctx;
    return cuptiPCSamplingDisable(&params);
}

// Returns a zeroed configuration entry carrying only its type, so the caller fills just the union
// member that this type reads.
CUpti_PCSamplingConfigurationInfo Attribute(CUpti_PCSamplingConfigurationAttributeType type) {
    CUpti_PCSamplingConfigurationInfo info{};
    info.attributeType = type;
    return info;
}

}  // namespace

// Frees in the reverse order of BuildBuffers_: the shared stall block through the first record's
// pointer, then the records array, then the data header, then the holder made with new. Works on a
// partly built set as well, because a failing BuildBuffers_ returns with the unique_ptr still
// owning it. In that case data may be null (free of null does nothing) and an unset stallReason is
// null from calloc.
void PCSamplingDeleter::operator()(PCSamplingBuffers* buffers) const {
    if (buffers == nullptr) return;
    if (buffers->records != nullptr) {
        // All stall arrays live in one block that the first record points at.
        std::free(buffers->records[0].stallReason);
        std::free(buffers->records);
    }
    std::free(buffers->data);
    delete buffers;
}

// Only when sampling was enabled on a known context; Disable_ may also push the last records that
// CUPTI hands over.
PcSamplingEngine::~PcSamplingEngine() {
    // CUPTI must not keep writing into the buffers once they are gone.
    if (cupti_enabled_ && context_.ctx != nullptr) {
        try {
            (void)Disable_();
        } catch (...) {
            // Nothing may leave a destructor; the samples are lost with the engine.
        }
    }
}

// Ends any earlier run first, so scopes still counted against it stop mattering. Then it stores
// the options and context and resets the method and flags; start decides the method later. Always
// reports success.
bool PcSamplingEngine::initialize(const MonitorOptions& options, const EngineContext& context) {
    std::lock_guard<std::mutex> state(state_mutex_);
    EndRunLocked_();
    options_ = options;
    context_ = context;
    method_.store(PcSamplingMethod::None);
    sampling_api_enabled_.store(false);
    sampling_api_started_.store(false);
    insufficient_privileges_.store(false);
    MERVO_LOG_INFO("[PcSamplingEngine] initialized");
    return true;
}

// ReadAll_'s refusal path sets only the privilege flag and leaves the method as SamplingAPI, so
// both conditions are checked.
bool PcSamplingEngine::isOperational() const {
    return method_.load() != PcSamplingMethod::None && !insufficient_privileges_.load();
}

// Must be called with state_mutex_ held; stop and shutdown hold it when they reach
// StopAndCollectPcSampling_. Advancing run_ makes tokens that StartPcSampling_ handed out for the
// previous run stop matching in onScopeStop.
void PcSamplingEngine::EndRunLocked_() {
    ref_count_.store(0);
    ++run_;
}

// Tries the Activity API kind first. Only when CUPTI answers that the legacy profiler is
// unsupported does it fall back to the Sampling API, whose real enabling waits for the first
// scope. Any other failure leaves the method None, and a privilege refusal is also recorded and
// reported.
void PcSamplingEngine::start() {
    std::lock_guard<std::mutex> state(state_mutex_);
    EndRunLocked_();
    sampling_api_started_.store(false);
    sampling_api_enabled_.store(false);
    insufficient_privileges_.store(false);

    const CUptiResult result = cuptiActivityEnable(CUPTI_ACTIVITY_KIND_PC_SAMPLING);
    if (result == CUPTI_SUCCESS) {
        method_.store(PcSamplingMethod::ActivityAPI);
        MERVO_LOG_INFO("[PC Sampling] Using Activity API (CUPTI_ACTIVITY_KIND_PC_SAMPLING)");
        return;
    }
    if (result == CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED) {
        MERVO_LOG_INFO("[PC Sampling] Activity API not supported, using PC Sampling API...");
        method_.store(PcSamplingMethod::SamplingAPI);
        (void)cuptiActivityEnable(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR);
        MERVO_LOG_INFO("[PC Sampling] Enabled SOURCE_LOCATOR for Sampling API.");
        return;
    }
    MERVO_CUPTI_FAILED(kFamily, "cuptiActivityEnable(PC_SAMPLING)", result);
    if (result == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES) {
        insufficient_privileges_.store(true);
        MERVO_LOG_ERROR(
            "[PC Sampling] CUPTI profiling permissions are restricted for this user. Enable GPU performance "
            "counter access or run with elevated privileges.");
        TellEnginePartRefused(EnginePart::PcSampling);
    }
    method_.store(PcSamplingMethod::None);
}

// Returns the run token that the matching onScopeStop must pass back; 0 means nothing was counted.
uint64_t PcSamplingEngine::onScopeStart(const char* name) {
    (void)name;
    return StartPcSampling_();
}

// A scope's end lowers the count of the run it was counted in (never below 0)
// and reads nothing: reads happen in drainData and when sampling stops,
// whatever the count. A scope of an earlier run gives nothing back.
void PcSamplingEngine::onScopeStop(const char* name, uint64_t run) {
    (void)name;
    // 0 is the token StartPcSampling_ returns when it counted nothing, so such a scope has nothing
    // to release.
    if (run == 0) return;
    std::lock_guard<std::mutex> state(state_mutex_);
    // kCurrentRun matches whatever run is current, and any other token must equal run_. For
    // example, a scope opened in run 3 and closed after a stop moved run_ to 4 changes nothing.
    if (run != kCurrentRun && run != run_) return;
    // The test and the decrement both happen under state_mutex_, so two ends cannot both pass a
    // count of 1.
    if (ref_count_.load() > 0) ref_count_.fetch_sub(1);
}

// The unlocked check returns fast for Activity-API and refused sessions. It is repeated under the
// lock because start, stop or a refusal may change the method in between.
uint64_t PcSamplingEngine::StartPcSampling_() {
    if (method_.load() != PcSamplingMethod::SamplingAPI || insufficient_privileges_.load()) return 0;
    std::lock_guard<std::mutex> state(state_mutex_);
    if (method_.load() != PcSamplingMethod::SamplingAPI || insufficient_privileges_.load()) return 0;
    // The first scope of a run enables and configures sampling. On failure it returns 0 without
    // counting, so that scope's end does nothing.
    if (ref_count_.load() == 0) {
        bool enabled = false;
        (void)GuardedEngineStep(kFamily, "enabling PC sampling", [&] { enabled = EnableSamplingFeatures_(); });
        if (!enabled) return 0;  // the next scope tries again
        ref_count_.store(1);
        sampling_api_started_.store(true);
        MERVO_LOG_INFO("[PC Sampling] >>> STARTED (Scope Begin) <<<");
        return run_;
    }
    // fetch_add returns the old value, so +1 gives the count including this scope, e.g. 2 for the
    // second open scope.
    const int32_t now = ref_count_.fetch_add(1) + 1;
    MERVO_LOG_INFO("[PC Sampling] already active (RefCount=", now, ")");
    return run_;
}

// Builds kMaxPcRecords records, their stall entries and the data header, and asks CUPTI for the
// context's stall names. Everything is installed under read_mutex_ only after every allocation has
// succeeded. On any failure the local unique_ptr frees what was built and buffers_ stays as it
// was.
bool PcSamplingEngine::BuildBuffers_() {
    std::unique_ptr<PCSamplingBuffers, PCSamplingDeleter> buffers(new PCSamplingBuffers);
    buffers->records =
        static_cast<CUpti_PCSamplingPCData*>(std::calloc(kMaxPcRecords, sizeof(CUpti_PCSamplingPCData)));
    if (buffers->records == nullptr) {
        MERVO_LOG_ERROR("[PcSamplingEngine] Failed to allocate PC sampling buffers");
        return false;
    }

    size_t count = 0;
    CUpti_PCSamplingGetNumStallReasonsParams numParams{};
    numParams.size = CUpti_PCSamplingGetNumStallReasonsParamsSize;
    numParams.ctx = context_.ctx;
    numParams.numStallReasons = &count;
    // A failed count query leaves the records without stall entries, and PushPass_ then skips
    // them.
    if (cuptiPCSamplingGetNumStallReasons(&numParams) != CUPTI_SUCCESS) count = 0;

    if (count > 0) {
        std::vector<uint32_t> indices(count, 0);
        // Each name gets its own kStallNameBytes buffer to be written into; strnlen below stops a
        // name that fills its buffer without a terminator from running over.
        std::vector<std::vector<char>> texts(count, std::vector<char>(kStallNameBytes, '\0'));
        std::vector<char*> textPtrs(count);
        for (size_t i = 0; i < count; ++i) textPtrs[i] = texts[i].data();
        CUpti_PCSamplingGetStallReasonsParams namesParams{};
        namesParams.size = CUpti_PCSamplingGetStallReasonsParamsSize;
        namesParams.ctx = context_.ctx;
        namesParams.numStallReasons = count;
        namesParams.stallReasonIndex = indices.data();
        namesParams.stallReasons = textPtrs.data();
        const CUptiResult r = cuptiPCSamplingGetStallReasons(&namesParams);
        if (r == CUPTI_SUCCESS) {
            std::lock_guard<std::mutex> lock(stall_names_mutex_);
            for (size_t i = 0; i < count; ++i) {
                std::string text(texts[i].data(), strnlen(texts[i].data(), kStallNameBytes));
                MERVO_LOG_INFO("Mapped Stall ", indices[i], " to ", text);
                // Keyed by the index CUPTI reports for each entry, which is what samples carry in
                // pcSamplingStallReasonIndex.
                stall_reason_names_[indices[i]] = std::move(text);
            }
        } else {
            // Without names the stall block is still built, and StallReasonName_ falls back to
            // Stall_<index>.
            MERVO_LOG_ERROR("[PcSamplingEngine] cuptiPCSamplingGetStallReasons failed: ", static_cast<int>(r));
        }

        // One zero-filled block holds every record's own run of stall entries.
        // A count no allocation could hold must not wrap the size below.
        auto* stalls = count > SIZE_MAX / kMaxPcRecords
                           ? nullptr
                           : static_cast<CUpti_PCSamplingStallReason*>(
                                 std::calloc(kMaxPcRecords * count, sizeof(CUpti_PCSamplingStallReason)));
        if (stalls == nullptr) {
            MERVO_LOG_ERROR("[PcSamplingEngine] Failed to allocate PC sampling buffers");
            return false;
        }
        // Record i gets entries i*count to (i+1)*count-1 of the block; with count 20, record 2
        // starts at entry 40. Record 0 points at the block's start, which is why the deleter frees
        // through it.
        for (size_t i = 0; i < kMaxPcRecords; ++i) buffers->records[i].stallReason = stalls + i * count;
    }
    // Set even when count is 0, so each record carries its size and a stall count of zero.
    for (size_t i = 0; i < kMaxPcRecords; ++i) {
        buffers->records[i].size = sizeof(CUpti_PCSamplingPCData);
        buffers->records[i].stallReasonCount = count;
    }

    buffers->data = static_cast<CUpti_PCSamplingData*>(std::calloc(1, sizeof(CUpti_PCSamplingData)));
    if (buffers->data == nullptr) {
        MERVO_LOG_ERROR("[PcSamplingEngine] Failed to allocate PC sampling buffers");
        return false;
    }
    buffers->data->size = sizeof(CUpti_PCSamplingData);
    // collectNumPcs caps what one GetData call writes at the records owned here.
    buffers->data->collectNumPcs = kMaxPcRecords;
    buffers->data->totalNumPcs = 0;
    buffers->data->pPcData = buffers->records;

    // Taken only now, so readers never see a half-built set, and num_stall_reasons_ changes
    // together with the buffers it describes.
    std::lock_guard<std::mutex> lock(read_mutex_);
    buffers_ = std::move(buffers);
    num_stall_reasons_ = count;
    return true;
}

// Called under state_mutex_ from StartPcSampling_. It runs in this order: enable on the context,
// build buffers once, set seven attributes with the buffers as CUPTI's output, probe one read the
// first time, then enable the concurrent-kernel kind. After a success, later calls return true at
// once until stop or shutdown clear sampling_api_enabled_.
bool PcSamplingEngine::EnableSamplingFeatures_() {
    if (method_.load() != PcSamplingMethod::SamplingAPI) return false;
    if (insufficient_privileges_.load()) return false;
    if (sampling_api_enabled_.load()) return true;

    MERVO_LOG_INFO("[PcSamplingEngine] Configuring PC Sampling...");
    if (context_.ctx == nullptr) {
        MERVO_LOG_ERROR("[MERVO] Cannot configure PC Sampling: cuda_ctx is NULL!");
        return false;
    }

    CUpti_PCSamplingEnableParams enableParams{};
    enableParams.size = CUpti_PCSamplingEnableParamsSize;
    enableParams.ctx = context_.ctx;
    const CUptiResult enabled = cuptiPCSamplingEnable(&enableParams);
    // INVALID_OPERATION is taken as success, and the steps go on.
    if (enabled == CUPTI_ERROR_INVALID_OPERATION) {
        MERVO_LOG_INFO(
            "[PC Sampling] cuptiPCSamplingEnable returned INVALID_OPERATION — possibly already enabled or "
            "conflicting with Profiler API; continuing.");
    } else if (enabled != CUPTI_SUCCESS) {
        MERVO_CUPTI_FAILED(kFamily, "cuptiPCSamplingEnable", enabled);
        if (enabled == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES) {
            insufficient_privileges_.store(true);
            method_.store(PcSamplingMethod::None);
            MERVO_LOG_ERROR("[PC Sampling] Insufficient privileges: disabling PC sampling for this session.");
            TellEnginePartRefused(EnginePart::PcSampling);
        }
        return false;
    }
    // Set before the later steps, so that after a failure below, shutdown and the destructor still
    // disable sampling on the context.
    cupti_enabled_ = true;

    // Buffers outlive stop and are reused by later runs; only shutdown releases them.
    if (!buffers_ && !BuildBuffers_()) return false;

    CUpti_PCSamplingConfigurationInfo attrs[7] = {
        Attribute(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE),
        Attribute(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_PERIOD),
        Attribute(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SCRATCH_BUFFER_SIZE),
        Attribute(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_HARDWARE_BUFFER_SIZE),
        Attribute(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_ENABLE_START_STOP_CONTROL),
        Attribute(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER),
        Attribute(CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_OUTPUT_DATA_FORMAT),
    };
    // The indices 0 to 6 follow the order of the list above, and numAttributes below must stay
    // equal to its length.
    attrs[0].attributeData.collectionModeData.collectionMode = CUPTI_PC_SAMPLING_COLLECTION_MODE_CONTINUOUS;
    attrs[1].attributeData.samplingPeriodData.samplingPeriod = options_.pc_sampling_period;
    attrs[2].attributeData.scratchBufferSizeData.scratchBufferSize = kBufferSizeBytes;
    attrs[3].attributeData.hardwareBufferSizeData.hardwareBufferSize = kBufferSizeBytes;
    attrs[4].attributeData.enableStartStopControlData.enableStartStopControl = 0;  // runs while enabled
    // CUPTI writes records into buffers_->data, so this buffer has to be switched off before it is
    // freed.
    attrs[5].attributeData.samplingDataBufferData.samplingDataBuffer = buffers_->data;
    attrs[6].attributeData.outputDataFormatData.outputDataFormat = CUPTI_PC_SAMPLING_OUTPUT_DATA_FORMAT_PARSED;

    CUpti_PCSamplingConfigurationInfoParams configParams{};
    configParams.size = CUpti_PCSamplingConfigurationInfoParamsSize;
    configParams.ctx = context_.ctx;
    configParams.numAttributes = 7;
    configParams.pPCSamplingConfigurationInfo = attrs;
    const CUptiResult configured = cuptiPCSamplingSetConfigurationAttribute(&configParams);
    // INVALID_OPERATION is let through here, as it is at enable.
    if (configured != CUPTI_SUCCESS && configured != CUPTI_ERROR_INVALID_OPERATION) {
        MERVO_CUPTI_FAILED(kFamily, "cuptiPCSamplingSetConfigurationAttribute", configured);
        if (configured == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES) {
            insufficient_privileges_.store(true);
            method_.store(PcSamplingMethod::None);
            MERVO_LOG_ERROR("[PC Sampling] Insufficient privileges: disabling PC sampling for this session.");
            TellEnginePartRefused(EnginePart::PcSampling);
            (void)Disable_();  // nothing will use it again
            // Cleared only in the privilege case. After other configuration failures, sampling
            // stays enabled on the context and cupti_enabled_ keeps it marked for shutdown.
            cupti_enabled_ = false;
        }
        return false;
    }

    // probed_ is set once and is not cleared by initialize, stop or shutdown, so the probe runs
    // only on the first configuration.
    if (!probed_) {
        probed_ = true;
        CUptiResult probe;
        {
            // ReadPass_ and ReleaseFunctionNames_ touch buffers_ and need read_mutex_. The lock is
            // released before Disable_ below, which takes it itself.
            std::lock_guard<std::mutex> lock(read_mutex_);
            probe = ReadPass_();
            ReleaseFunctionNames_();  // what the probe read is not used, but its names are ours
        }
        // Only these two results count as the feature being unavailable; any other probe result
        // lets enabling go on.
        if (probe == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES || probe == CUPTI_ERROR_NOT_INITIALIZED) {
            MERVO_LOG_INFO("[PC Sampling] Probe failed (", static_cast<int>(probe),
                           ") — PC sampling unavailable on this GPU/driver combination (may conflict with "
                           "Profiler API); disabling.");
            if (probe == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES) TellEnginePartRefused(EnginePart::PcSampling);
            // The session is marked refused even when the cause was NOT_INITIALIZED, so
            // isOperational and StartPcSampling_ stop trying.
            insufficient_privileges_.store(true);
            method_.store(PcSamplingMethod::None);
            // Our buffer is configured as CUPTI's output: switch it off for real.
            (void)Disable_();
            cupti_enabled_ = false;
            return false;
        }
    }

    sampling_api_enabled_.store(true);
    // Continuous collection needs no serialised kernels (kind 3); the backend
    // enables and disables the concurrent kind itself.
    (void)cuptiActivityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    MERVO_LOG_INFO("[PC Sampling] configured and enabled successfully.");
    return true;
}

// Requires read_mutex_. Each record gets back the full num_stall_reasons_ and a null name, and the
// header's counters are zeroed, so fields of the previous pass are not read as this pass's.
CUptiResult PcSamplingEngine::ReadPass_() {
    CUpti_PCSamplingData* data = buffers_->data;
    for (size_t i = 0; i < kMaxPcRecords; ++i) {
        buffers_->records[i].stallReasonCount = num_stall_reasons_;
        buffers_->records[i].functionName = nullptr;
    }
    data->totalNumPcs = 0;
    data->remainingNumPcs = 0;
    data->totalSamples = 0;
    data->droppedSamples = 0;
    data->hardwareBufferFull = 0;
    CUpti_PCSamplingGetDataParams params{};
    params.size = CUpti_PCSamplingGetDataParamsSize;
    params.ctx = context_.ctx;
    params.pcSamplingData = data;
    return cuptiPCSamplingGetData(&params);
}

// Requires read_mutex_. Only the first totalNumPcs records, at most kMaxPcRecords, can hold names
// from the last read. Each pointer is cleared so that a later call cannot free it again.
void PcSamplingEngine::ReleaseFunctionNames_() {
    // One name may be shared by several records of a read: free each once.
    const size_t filled = std::min<size_t>(buffers_->data->totalNumPcs, kMaxPcRecords);
    std::unordered_set<char*> names;
    for (size_t i = 0; i < filled; ++i) {
        char* name = buffers_->records[i].functionName;
        if (name != nullptr && names.insert(name).second) std::free(name);
        buffers_->records[i].functionName = nullptr;
    }
}

// Takes its own lock because BuildBuffers_ fills the map. It returns a copy, so the name stays
// valid after unlocking; an unknown index 7 gives Stall_7.
std::string PcSamplingEngine::StallReasonName_(uint32_t index) {
    std::lock_guard<std::mutex> lock(stall_names_mutex_);
    auto it = stall_reason_names_.find(index);
    if (it != stall_reason_names_.end()) return it->second;
    return "Stall_" + std::to_string(index);
}

// Requires read_mutex_. Makes one sample per record and non-zero stall entry: a record whose three
// stall entries hold 5, 0 and 2 samples gives two samples. withSource adds file and line from the
// record's cubin and reports a failed device-id lookup. The read's names are freed afterwards and
// the batch is pushed in one call.
void PcSamplingEngine::PushPass_(bool withSource) {
    const CUpti_PCSamplingData* data = buffers_->data;
    // Never walk past the records we own, whatever count comes back.
    const size_t filled = std::min<size_t>(data->totalNumPcs, kMaxPcRecords);
    uint32_t deviceId = 0;
    // If the lookup fails, deviceId stays 0 and the samples carry device 0.
    const CUptiResult devResult = cuptiGetDeviceId(context_.ctx, &deviceId);
    if (withSource) MERVO_CUPTI_FAILED(kFamily, "cuptiGetDeviceId", devResult);

    std::vector<ProfileSampleInput> samples;
    for (size_t i = 0; i < filled; ++i) {
        const CUpti_PCSamplingPCData& pc = buffers_->records[i];
        // Records without stall entries, for example when the stall count was unknown, give
        // nothing.
        if (pc.stallReasonCount == 0 || pc.stallReason == nullptr) continue;
        // Never more entries than the block gives each record, whatever count CUPTI wrote.
        const size_t entries = std::min(pc.stallReasonCount, num_stall_reasons_);

        bool haveSource = false;
        std::string sourceFile;
        uint32_t sourceLine = 0;
        // The full name: it is what the cubin's symbols and the disassembly carry.
        const char* functionName = pc.functionName != nullptr ? pc.functionName : "unknown";

        for (size_t j = 0; j < entries; ++j) {
            const CUpti_PCSamplingStallReason& stall = pc.stallReason[j];
            if (stall.samples == 0) continue;

            if (withSource && !haveSource) {
                // Same PC, same answer: correlate once per PC record.
                haveSource = true;
                const uint8_t* cubin = nullptr;
                size_t cubinSize = 0;
                // The cubin table is optional in the context. Without it, or for an unknown
                // cubinCrc, the source stays empty.
                if (context_.cubinMutex != nullptr && context_.cubinsByCrc != nullptr) {
                    std::lock_guard<std::mutex> lock(*context_.cubinMutex);
                    auto it = context_.cubinsByCrc->find(pc.cubinCrc);
                    if (it != context_.cubinsByCrc->end()) {
                        cubin = it->second.data.data();
                        cubinSize = it->second.data.size();
                    }
                }
                if (cubin != nullptr && cubinSize > 0) {
                    const nvidia::SourceCorrelation src =
                        nvidia::CuptiSass::sampleSourceCorrelation(cubin, cubinSize, functionName, pc.pcOffset);
                    if (!src.fileName.empty()) {
                        // Directory and file are joined with '/': src and k.cu give src/k.cu. A
                        // file without a directory stays as it is.
                        sourceFile = src.dirName.empty() ? src.fileName : src.dirName + "/" + src.fileName;
                        sourceLine = src.lineNumber;
                    }
                }
            }

            ProfileSampleInput s;
            // Taken here during the read, once per sample.
            s.timestamp_ns = detail::GetTimestampNs();
            s.corr_id = pc.correlationId;
            s.device_id = deviceId;
            // The source file follows '@' and is empty when none was found, e.g. kern@ or
            // kern@src/k.cu.
            s.function_name = std::string(functionName) + "@" + sourceFile;
            s.pc_offset = static_cast<uint32_t>(pc.pcOffset);
            s.metric_name = StallReasonName_(stall.pcSamplingStallReasonIndex);
            s.metric_value = stall.samples;
            s.stall_reason = stall.pcSamplingStallReasonIndex;
            s.sample_kind = 0;
            s.source_file = sourceFile;
            s.source_line = sourceLine;
            samples.push_back(std::move(s));
        }
    }
    // Freed after the loop because several records may point at the same name.
    ReleaseFunctionNames_();
    PushProfileSamples(samples);
}

// Requires read_mutex_. Reads, counts losses and pushes pass after pass until nothing is reported
// remaining, a successful pass comes back empty, or the pass limit is hit; those ends return true
// and a read error returns false. finalRead raises the limit to kMaxFinalPasses and adds source
// correlation. Only in that mode are errors reported or the session marked refused.
bool PcSamplingEngine::ReadAll_(bool finalRead) {
    const int maxPasses = finalRead ? kMaxFinalPasses : kMaxDrainPasses;
    for (int pass = 0; pass < maxPasses; ++pass) {
        const CUptiResult result = ReadPass_();
        const CUpti_PCSamplingData& data = *buffers_->data;
        const size_t total = data.totalNumPcs;
        const size_t remaining = data.remainingNumPcs;
        if (result == CUPTI_SUCCESS || result == CUPTI_ERROR_OUT_OF_MEMORY) {
            uint64_t lost = data.droppedSamples;
            if (result == CUPTI_ERROR_OUT_OF_MEMORY) {
                // The hardware buffer filled: what it held is gone (the PC data comes back empty).
                lost = std::max<uint64_t>(data.totalSamples, data.droppedSamples);
                MERVO_LOG_ERROR("[PC Sampling] hardware buffer full: ", lost, " samples lost");
            } else if (lost > 0) {
                MERVO_LOG_ERROR("[PC Sampling] ", lost, " samples dropped by the hardware");
            }
            lost_samples_.fetch_add(lost);
            if (total > 0 || finalRead) {
                MERVO_LOG_INFO("[PC Sampling] ", finalRead ? "Collected " : "drainData: ", total, " PC records",
                               remaining > 0 ? " (more remaining)." : ".");
            }
            // Also runs after OUT_OF_MEMORY, so PushPass_ still clears the pass's name pointers.
            PushPass_(finalRead);
            // An OUT_OF_MEMORY pass with no records keeps reading while remaining is non-zero. A
            // successful empty pass ends at once even if remaining says more.
            if (remaining == 0 || (total == 0 && result == CUPTI_SUCCESS)) return true;
            continue;
        }
        if (!finalRead) return false;  // the next drain or the final read tries again
        if (result == CUPTI_ERROR_NOT_INITIALIZED || result == CUPTI_ERROR_INSUFFICIENT_PRIVILEGES) {
            MERVO_LOG_INFO("[PC Sampling] getData failed (", static_cast<int>(result),
                           ") — disabling PC sampling for this session.");
            // Only the privilege flag is set here. The method stays SamplingAPI, but isOperational
            // and StartPcSampling_ both check the flag.
            insufficient_privileges_.store(true);
            return false;
        }
        MERVO_CUPTI_FAILED(kFamily, "cuptiPCSamplingGetData", result);
        return false;
    }
    // Reached only when every pass ended with more remaining; it counts as success so that callers
    // go on.
    const size_t left = buffers_->data->remainingNumPcs;
    MERVO_LOG_ERROR("[PC Sampling] still ", left, " PC records after ", maxPasses,
                    " reads; left for the next one");
    return true;
}

// Reads what CUPTI holds so far, only for the Sampling API and only once a scope has started it.
// It does not take state_mutex_.
void PcSamplingEngine::drainData() {
    if (method_.load() != PcSamplingMethod::SamplingAPI || !sampling_api_started_.load()) return;
    // The final collection owns the buffers right now: its read covers this one.
    std::unique_lock<std::mutex> lock(read_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // The buffers may not be built yet or may be gone after shutdown; checking under read_mutex_
    // ties the check to what ReadAll_ then uses.
    if (!buffers_ || buffers_->data == nullptr || context_.ctx == nullptr) return;
    (void)GuardedEngineStep(kFamily, "drainData", [this] { (void)ReadAll_(false); });
}

// Runs at every stop while sampling is on, however many scopes were opened or
// are still open: what CUPTI holds is read while the collector still runs.
void PcSamplingEngine::StopAndCollectPcSampling_() {
    // Requires state_mutex_, which stop and shutdown hold when they call this.
    const PcSamplingMethod method = method_.load();
    MERVO_LOG_INFO("[PC Sampling] StopAndCollect entry: method=", static_cast<int32_t>(method),
                   " refCount=", ref_count_.load(), " started=", sampling_api_started_.load() ? 1 : 0);
    if (method != PcSamplingMethod::SamplingAPI) {
        MERVO_LOG_INFO("[PC Sampling] StopAndCollect: exit — method != SamplingAPI");
        return;
    }
    // exchange clears the started flag and tests it in one step, so a second stop, or a shutdown
    // after stop, does not read again.
    if (!sampling_api_started_.exchange(false)) {
        MERVO_LOG_INFO("[PC Sampling] StopAndCollect: exit — sampling_api_started was false");
        return;
    }
    // Scopes still open no longer count: the next scope enables sampling again.
    EndRunLocked_();
    // An invalid context ends collection without reading; stop and shutdown still call Disable_
    // afterwards.
    if (context_.ctx == nullptr || !IsContextValid(context_.ctx)) {
        MERVO_LOG_ERROR("[MERVO] Aborting PC Sampling: Context invalid.");
        return;
    }

    std::lock_guard<std::mutex> lock(read_mutex_);
    if (!buffers_ || buffers_->data == nullptr) {
        MERVO_LOG_ERROR("[MERVO] No PC sampling buffers allocated!");
        return;
    }
    MERVO_LOG_INFO("[PC Sampling] <<< COLLECTING (Scope End) >>>");
    (void)WaitForCallersContext();  // bounded: the program's thread may be what the device waits for
    (void)GuardedEngineStep(kFamily, "final read", [this] { (void)ReadAll_(true); });
}

// Takes read_mutex_ itself, so callers must not hold it. totalNumPcs is zeroed before disabling,
// so a non-zero count afterwards can only be records handed over at disable. Those are pushed with
// source, and the count is zeroed again so they are not pushed twice.
CUptiResult PcSamplingEngine::Disable_() {
    std::lock_guard<std::mutex> lock(read_mutex_);
    if (buffers_ && buffers_->data != nullptr) buffers_->data->totalNumPcs = 0;
    const CUptiResult result = DisableOnContext(context_.ctx);
    // Disabling hands CUPTI's last PCs over in the configured buffer.
    if (buffers_ && buffers_->data != nullptr && buffers_->data->totalNumPcs > 0) {
        const size_t total = buffers_->data->totalNumPcs;
        MERVO_LOG_INFO("[PC Sampling] Collected ", total, " PC records at disable.");
        // When the guarded push fails, the read's names are still freed here.
        if (!GuardedEngineStep(kFamily, "collecting at disable", [this] { PushPass_(true); }))
            ReleaseFunctionNames_();
        buffers_->data->totalNumPcs = 0;
    }
    return result;
}

// Ends the session's sampling but keeps the buffers. With the Sampling API it collects a started
// run, disables sampling on the context and clears the enabled flags, so the next scope enables
// and configures again.
void PcSamplingEngine::stop() {
    std::lock_guard<std::mutex> state(state_mutex_);
    // The kind start enabled ends with the session; a later start enables it again.
    if (method_.load() == PcSamplingMethod::ActivityAPI) (void)cuptiActivityDisable(CUPTI_ACTIVITY_KIND_PC_SAMPLING);
    // Nothing more is done for the Activity API, when no scope enabled sampling, or without a
    // context.
    if (method_.load() != PcSamplingMethod::SamplingAPI || !sampling_api_enabled_.load() ||
        context_.ctx == nullptr)
        return;
    if (sampling_api_started_.load()) StopAndCollectPcSampling_();
    (void)Disable_();
    cupti_enabled_ = false;
    sampling_api_enabled_.store(false);
}

// Works like stop, but it also disables when only cupti_enabled_ remains, then resets every flag,
// ends the run and frees the buffers. The buffers go last, under read_mutex_, after Disable_ has
// released that lock.
void PcSamplingEngine::shutdown() {
    std::lock_guard<std::mutex> state(state_mutex_);
    if (sampling_api_started_.load() && method_.load() == PcSamplingMethod::SamplingAPI)
        StopAndCollectPcSampling_();
    // Also when only CUPTI still holds it enabled (a refused configuration):
    // the buffers released below must not stay CUPTI's output.
    if ((sampling_api_enabled_.load() || cupti_enabled_) && context_.ctx != nullptr) {
        const CUptiResult r = Disable_();
        // Results that IsQuietTeardownResult accepts are not reported.
        if (!IsQuietTeardownResult(r)) MERVO_CUPTI_FAILED(kFamily, "cuptiPCSamplingDisable", r);
    }
    cupti_enabled_ = false;
    sampling_api_enabled_.store(false);
    sampling_api_started_.store(false);
    insufficient_privileges_.store(false);
    EndRunLocked_();
    // A drain holding read_mutex_ finishes before the buffers are freed.
    std::lock_guard<std::mutex> lock(read_mutex_);
    buffers_.reset();
}

}  // namespace mervo
