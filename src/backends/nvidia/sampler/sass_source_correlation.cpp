#include "backends/nvidia/sampler/sass_source_correlation.h"

#include <cupti.h>
#include <cupti_pcsampling.h>

#include <cstdlib>

#include "core/util/debug_logger.h"

namespace mervo::nvidia::CuptiSass {

SourceCorrelation sampleSourceCorrelation(const void* cubin, size_t cubinSize, const char* functionName,
                                          size_t pcOffset) {
    SourceCorrelation out;
    CUpti_GetSassToSourceCorrelationParams params{};
    params.size = CUpti_GetSassToSourceCorrelationParamsSize;
    params.cubin = cubin;
    params.functionName = functionName;
    params.cubinSize = cubinSize;
    params.pcOffset = pcOffset;
    const CUptiResult result = cuptiGetSassToSourceCorrelation(&params);
    if (result != CUPTI_SUCCESS) {
        // Whatever a failed call may have left in the block is not ours to free.
        const char* text = nullptr;
        if (cuptiGetResultString(result, &text) != CUPTI_SUCCESS) text = nullptr;
        MERVO_LOG_ERROR("[SASS Metrics] cuptiGetSassToSourceCorrelation FAILED: ", text ? text : "");
        return out;
    }
    // CUPTI hands the strings over to us: copy, then release each once.
    if (params.fileName != nullptr) {
        out.fileName = params.fileName;
        std::free(params.fileName);
    }
    if (params.dirName != nullptr) {
        out.dirName = params.dirName;
        std::free(params.dirName);
    }
    out.lineNumber = params.lineNumber;
    return out;
}

}  // namespace mervo::nvidia::CuptiSass
