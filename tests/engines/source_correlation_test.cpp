// SASS-to-source look-up: what each CUPTI answer becomes. The simulator hands
// out its strings with malloc, so the sanitizer runs catch a missed or double free.

#include "backends/nvidia/sampler/sass_source_correlation.h"

#include "engines/engine_fixture.h"

namespace mervo::enginetest {
namespace {

using nvidia::CuptiSass::sampleSourceCorrelation;

// The fixture's image is 32 bytes, each set to 1. Each lookup is given its pointer and size, so
// every case uses the same image.
class SourceLookup : public EngineTest {
protected:
    const std::vector<uint8_t> cubin_ = std::vector<uint8_t>(32, 1);
};

TEST_F(SourceLookup, AnswersBecomeRecords) {
    struct Case {
        const char* fn;
        const char* file;
        const char* dir;
        std::string wantFile, wantDir;
        uint32_t wantLine;
    };
    // The simulator gets one answer per function at offset 4: both strings, only the file, or only
    // the directory. "missing" is given none, so its lookup fails.
    simgpu_prof_set_source_line("both", 4, "k.cu", "/src", 7);
    simgpu_prof_set_source_line("fileonly", 4, "k.cu", nullptr, 8);
    simgpu_prof_set_source_line("dironly", 4, nullptr, "/src", 9);
    const Case cases[] = {{"both", "k.cu", "/src", "k.cu", "/src", 7},
                          {"fileonly", "k.cu", nullptr, "k.cu", "", 8},
                          {"dironly", nullptr, "/src", "", "/src", 9},
                          {"missing", nullptr, nullptr, "", "", 0}};  // CUPTI fails
    for (const Case& c : cases) {
        // Each failure message names the function it came from.
        SCOPED_TRACE(c.fn);
        const auto r = sampleSourceCorrelation(cubin_.data(), cubin_.size(), c.fn, 4);
        EXPECT_EQ(r.fileName, c.wantFile);
        EXPECT_EQ(r.dirName, c.wantDir);
        EXPECT_EQ(r.lineNumber, c.wantLine);
    }
}

// Checks that the CUPTI failure line reaches stderr only while DebugLogger is enabled.
TEST_F(SourceLookup, FailureLineOnlyWithDebugOutput) {
    for (bool debug : {false, true}) {
        // The loop runs with logging disabled first, then enabled.
        DebugLogger::setEnabled(debug);
        ::testing::internal::CaptureStderr();
        const auto r = sampleSourceCorrelation(cubin_.data(), cubin_.size(), "missing", 0);
        // This ends the capture begun just above, so each pass reads only its own output.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.lineNumber, 0u);
        if (debug)
            EXPECT_NE(err.find("[SASS Metrics] cuptiGetSassToSourceCorrelation FAILED: CUPTI_ERROR_INVALID_PARAMETER"),
                      std::string::npos)
                << err;
        else
            EXPECT_EQ(err, "");
    }
}

}  // namespace
}  // namespace mervo::enginetest
