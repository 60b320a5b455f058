// Backend pieces that need no GPU: occupancy, kind names, adapter choice, error
// lines, device-query fallbacks, and a backend whose CUPTI subscription fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/monitor_adapter.h"
#include "core/util/debug_logger.h"
#include "mervo/mervo.h"

namespace mervo {
namespace {

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Scope guard that turns DebugLogger on or off for a block and always turns it off on destruction,
// so a failed ASSERT that leaves the test early cannot leave debug output on for later tests.
class DebugOutput {
public:
    explicit DebugOutput(bool on) { DebugLogger::setEnabled(on); }
    ~DebugOutput() { DebugLogger::setEnabled(false); }
};

TEST(WarpOccupancy, MatchesWorkedExamples) {
    // These are the same five values the fallback in DeviceQueries reports: 2048 threads, warp
    // size 32, 65536 registers, 49152 bytes of shared memory and 32 blocks per SM, so 2048 / 32 =
    // 64 warps fit on one SM.
    const SmProps dev{2048, 32, 65536, 49152, 32};
    struct Case {
        int32_t bx, by, bz;
        SmProps props;
        int32_t maxBlocks;
        float occupancy, blockOccupancy;
    };
    // Worked rows: 256 threads is 8 warps, 64 / 8 = 8 blocks filling 64 warps; 1024 threads is 32
    // warps, giving 2 blocks; 96 threads is 3 warps, 64 / 3 = 21 blocks holding 63 warps, so
    // occupancy is 63/64. A zero-sized block gets all zeros.
    const Case cases[] = {
        {256, 1, 1, dev, 8, 1.0f, 1.0f},
        {1024, 1, 1, dev, 2, 1.0f, 1.0f},
        {96, 1, 1, dev, 21, 63.0f / 64.0f, 1.0f},
        {32, 1, 1, dev, 32, 1.0f, 0.5f},
        {0, 1, 1, dev, 0, 0.0f, 0.0f},
        // The thread count overflows 32 bits: one block needs more warps than an SM has.
        {65536, 65536, 1, dev, 0, 0.0f, 1.0f},
        // A device reporting warp size 0 gives no estimate instead of dividing by zero.
        {256, 1, 1, SmProps{2048, 0, 65536, 49152, 32}, 0, 0.0f, 0.0f},
        {256, 1, 1, SmProps{0, 32, 65536, 49152, 32}, 0, 0.0f, 0.0f},
    };
    // The check below requires occupancy and warpOccupancy to hold the same value in every row,
    // while blockOccupancy is checked as a separate figure.
    for (const Case& c : cases) {
        // The warp size is in the trace because the last two rows share 256x1x1 and differ only in
        // their SmProps.
        SCOPED_TRACE(std::to_string(c.bx) + "x" + std::to_string(c.by) + " warp " + std::to_string(c.props.warpSize));
        const WarpOccupancy o = EstimateWarpOccupancy(c.bx, c.by, c.bz, c.props);
        EXPECT_EQ(o.maxActiveBlocks, c.maxBlocks);
        EXPECT_FLOAT_EQ(o.occupancy, c.occupancy);
        EXPECT_FLOAT_EQ(o.warpOccupancy, c.occupancy);
        EXPECT_FLOAT_EQ(o.blockOccupancy, c.blockOccupancy);
    }
}

// Kinds 0, 1 and 7 must yield a CUDA adapter and 2 and 3 none. The values are cast from plain
// ints, so 7 also covers a value past that run.
TEST(MonitorAdapter, FactoryFollowsBackendKind) {
    const std::pair<int, bool> cases[] = {{0, true}, {1, true}, {2, false}, {3, false}, {7, true}};
    for (auto [kind, cuda] : cases) {
        MonitorOptions o;
        o.backend = static_cast<BackendKind>(kind);
        auto adapter = CreateMonitorAdapter(o);
        // ASSERT ends the loop at the first wrong kind, and the streamed kind names it in the
        // failure.
        ASSERT_EQ(adapter != nullptr, cuda) << kind;
        if (adapter) {
            EXPECT_STREQ(adapter->platformName(), "cuda");
            // The dynamic_cast checks the concrete type, so an adapter that only reports "cuda" as
            // its name would not pass.
            EXPECT_NE(dynamic_cast<nvidia::NvidiaMonitorAdapter*>(adapter.get()), nullptr);
        }
    }
}

TEST(MonitorAdapter, NamesCopyAndMemoryKinds) {
    nvidia::NvidiaMonitorAdapter a;
    // Copy kinds 1 through 10 have names. 0, 11 and the largest uint32 all map to "Unknown", so
    // values above the table are handled and not indexed.
    const std::pair<uint32_t, const char*> copies[] = {{0, "Unknown"}, {1, "HtoD"}, {2, "DtoH"}, {3, "HtoA"},
                                                       {4, "AtoH"},    {5, "AtoA"}, {6, "AtoD"}, {7, "DtoA"},
                                                       {8, "DtoD"},    {9, "HtoH"}, {10, "PtoP"}, {11, "Unknown"},
                                                       {0xffffffffu, "Unknown"}};
    for (auto [k, text] : copies) EXPECT_EQ(a.memcpyKindToString(k), text) << k;
    // Memory kinds 1 through 7 have names, and 0 and 8 on either side map to "Unknown".
    const std::pair<uint32_t, const char*> memories[] = {
        {0, "Unknown"}, {1, "Pageable"},     {2, "Pinned"},        {3, "Device"}, {4, "Array"},
        {5, "Managed"}, {6, "DeviceStatic"}, {7, "ManagedStatic"}, {8, "Unknown"}};
    for (auto [k, text] : memories) EXPECT_EQ(a.memoryKindToString(k), text) << k;
}

// Every lifecycle call on an adapter that was never initialized must return quietly and leave
// backend() null.
TEST(MonitorAdapter, WithoutInitializeDoesNothing) {
    nvidia::NvidiaMonitorAdapter a;
    a.start();
    a.stop();
    a.drainProfilingData();
    a.shutdown();
    EXPECT_EQ(a.backend(), nullptr);
}

TEST(CuptiErrorLine, ShapeAndSilence) {
    const char* text = nullptr;
    // The expected lines use CUPTI's own text for the error, so they do not depend on the
    // library's wording. The ASSERT checks that this lookup works without a driver.
    ASSERT_EQ(cuptiGetResultString(CUPTI_ERROR_INVALID_PARAMETER, &text), CUPTI_SUCCESS);
    {
        DebugOutput on(true);
        testing::internal::CaptureStderr();
        // Success returns false and prints nothing. Failure returns true, meaning an error was
        // logged.
        EXPECT_FALSE(LogCuptiErrorIfFailedImpl("X", "op", CUPTI_SUCCESS, "f.cpp", 1));
        EXPECT_TRUE(LogCuptiErrorIfFailedImpl("Sync", "cuptiActivityEnable(SYNCHRONIZATION)",
                                              CUPTI_ERROR_INVALID_PARAMETER, "a/b.cpp", 42));
        // Null tag, operation and file are replaced by "CUPTI", "operation" and "unknown", as the
        // second expected line shows. The number in parentheses is the numeric result code.
        EXPECT_TRUE(LogCuptiErrorIfFailedImpl(nullptr, nullptr, CUPTI_ERROR_INVALID_PARAMETER, nullptr, 7));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("[MERVO-ERROR] a/b.cpp:42: [Sync] cuptiActivityEnable(SYNCHRONIZATION) failed: ") +
                      text + " (1)\n" + "[MERVO-ERROR] unknown:7: [CUPTI] operation failed: " + text + " (1)\n");
    }
    // The guard has gone out of scope, so debug output is off. The failure is still reported as
    // true, but nothing reaches stderr.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(LogCuptiErrorIfFailedImpl("X", "op", CUPTI_ERROR_INVALID_PARAMETER, "f.cpp", 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DeviceQueries, FallBackWithoutDevice) {
    // Device 57 is queried twice, and both calls must give the fallback values.
    for (int i = 0; i < 2; ++i) {  // the fallback is cached and returned again
        const SmProps p = GetSMProps(57);
        EXPECT_EQ(p.maxThreadsPerSM, 2048);
        EXPECT_EQ(p.warpSize, 32);
        EXPECT_EQ(p.regsPerSM, 65536);
        EXPECT_EQ(p.sharedMemPerSM, 49152);
        EXPECT_EQ(p.maxBlocksPerSM, 32);
    }
    // With no device, the compute capability comes back as 0.0, not as an error.
    const ComputeCapability cc = GetComputeCapability(57);
    EXPECT_EQ(cc.major, 0);
    EXPECT_EQ(cc.minor, 0);

    DebugOutput on(true);
    testing::internal::CaptureStderr();
    // A failed chip-name query returns an empty string rather than null and logs which CUPTI call
    // failed.
    EXPECT_STREQ(getChipName(99), "");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[CUPTI] cuptiDeviceGetChipName failed: "), std::string::npos) << err;
}

TEST(DeviceQueries, ContextChecksWithoutDriver) {
    // Null arguments and a missing driver both give false, and the caller's context slot is left
    // null.
    EXPECT_FALSE(IsContextValid(nullptr));
    EXPECT_FALSE(EnsureCudaContext(nullptr));
    CUcontext ctx = nullptr;
    EXPECT_FALSE(EnsureCudaContext(&ctx));
    EXPECT_EQ(ctx, nullptr);
}

// The real CUPTI refuses the subscription without a driver.
TEST(CuptiBackendNoDriver, FailedSubscriptionLeavesAnIdleBackend) {
    // Engines are cast from ints. Only engine 3 makes the backend report something on stderr, as
    // the end of the loop checks.
    const int engines[] = {0, 3, 7};
    for (int e : engines) {
        SCOPED_TRACE(e);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            CuptiBackend b;
            MonitorOptions o;
            o.profiling_engine = static_cast<ProfilingEngine>(e);
            // A null handler is registered before initialize, and that must not crash.
            b.RegisterHandler(nullptr);
            b.initialize(o);
            // After the refused subscription there is no subscriber and the backend is not
            // initialized. It reports monitoring mode, and every call that follows must do
            // nothing.
            EXPECT_FALSE(b.initialized_);
            EXPECT_EQ(b.subscriber_, nullptr);
            EXPECT_FALSE(b.IsProfilingMode());
            EXPECT_TRUE(b.IsMonitoringMode());
            EXPECT_FALSE(b.TakeLastPerfEvent().has_value());
            b.DrainProfilingData();
            b.OnPerfScopeStart("s");
            b.OnPerfScopeStop("s");
            b.start();
            // start() on an uninitialized backend must not mark it active.
            EXPECT_FALSE(b.active_.load());
            b.stop();
            b.shutdown();
            // Not active: no buffer of an earlier subscriber reaches it.
            EXPECT_EQ(g_activeBackend.load(), nullptr);
        }
        // Destroying the backend must also leave the global pointer null.
        EXPECT_EQ(g_activeBackend.load(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // Without a driver the refusal is CUPTI's answer to that, and stays
        // quiet; only the engine this library does not have is said.
        const std::string err = testing::internal::GetCapturedStderr();
        if (e != 3)
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find("the RangeProfiler engine is not available in this library"), std::string::npos) << err;
    }
}

TEST(CuptiBackendNoDriver, FailedSubscriptionIsReported) {
    DebugOutput on(true);
    testing::internal::CaptureStderr();
    CuptiBackend b;
    MonitorOptions o;
    o.enable_debug_output = true;
    b.initialize(o);
    const std::string err = testing::internal::GetCapturedStderr();
    // The expected text pins the exact prefixes as printed, including the first line of the
    // explanation that follows the error.
    EXPECT_NE(err.find("[MERVO Monitor] [MERVO Monitor] ERROR: Failed to subscribe to CUPTI\n"
                       "[MERVO Monitor] This may indicate:\n"),
              std::string::npos)
        << err;
    // Even with debug output on, a failed subscription leaves the backend uninitialized.
    EXPECT_FALSE(b.initialized_);
}

TEST(CuptiBackendNoDriver, BufferWithoutActiveBackendIsFreed) {
    ASSERT_EQ(g_activeBackend.load(), nullptr);
    uint8_t* buf = nullptr;
    size_t size = 0, maxRecords = 1;
    // With no active backend, a request still gets a 64 KiB buffer, and maxRecords is set to 0, so
    // CUPTI fills as many records as fit.
    CuptiBackend::BufferRequested(&buf, &size, &maxRecords);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 65536u);
    EXPECT_EQ(maxRecords, 0u);
    DebugOutput on(true);
    testing::internal::CaptureStderr();
    // BufferCompleted with no backend must free the buffer and say so once on stderr.
    CuptiBackend::BufferCompleted(nullptr, 0, buf, size, 0);  // ASan would report a leak
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[CUPTI] BufferCompleted: No active backend!\n");
}

// CUPTI may hold only so many buffers: past the bound a request is declined
// (CUPTI then drops and counts records), said once; a buffer given back makes
// room again.
TEST(CuptiBackendNoDriver, BuffersHeldByCuptiAreBounded) {
    ASSERT_EQ(g_activeBackend.load(), nullptr);
    const size_t before = CuptiBackend::ActivityBuffersOut();
    const uint64_t declinedBefore = CuptiBackend::ActivityBuffersDeclined();
    std::vector<uint8_t*> held;
    size_t size = 0, maxRecords = 0;
    // Buffers are taken out until the count held by CUPTI reaches the bound, counting from
    // whatever other tests left outstanding.
    for (size_t i = before; i < CuptiBackend::kMaxActivityBuffers; ++i) {
        uint8_t* buf = nullptr;
        CuptiBackend::BufferRequested(&buf, &size, &maxRecords);
        ASSERT_NE(buf, nullptr) << i;
        held.push_back(buf);
    }
    testing::internal::CaptureStderr();
    // refused and size start out non-null and non-zero, so the checks below prove that a declined
    // request overwrites both.
    uint8_t* refused = reinterpret_cast<uint8_t*>(&size);
    size = 1;
    CuptiBackend::BufferRequested(&refused, &size, &maxRecords);
    CuptiBackend::BufferRequested(&refused, &size, &maxRecords);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(size, 0u);
    // Both declined requests are counted, but the message is printed once. It states 1024 buffers
    // of 64 KiB, which is 64 MiB at most.
    EXPECT_EQ(CuptiBackend::ActivityBuffersDeclined(), declinedBefore + 2);
    EXPECT_EQ(said.find("[MERVO] CUPTI holds 1024 activity buffers of 64 KiB"), 0u) << said;
    // Searching from index 1 finds any second message after the first.
    EXPECT_EQ(said.find("[MERVO]", 1), std::string::npos) << "said more than once: " << said;

    DebugOutput off(false);
    // Handing back one buffer frees one slot, so the next request succeeds with a full 64 KiB.
    CuptiBackend::BufferCompleted(nullptr, 0, held.back(), 65536, 0);
    held.pop_back();
    uint8_t* again = nullptr;
    CuptiBackend::BufferRequested(&again, &size, &maxRecords);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(size, 65536u);
    held.push_back(again);
    // All buffers are returned, so the outstanding count goes back to its starting value for later
    // tests.
    for (uint8_t* buf : held) CuptiBackend::BufferCompleted(nullptr, 0, buf, 65536, 0);
    EXPECT_EQ(CuptiBackend::ActivityBuffersOut(), before);
}

// A whole session on the real libraries: tracing fails, the session still runs and logs.
TEST(SessionNoDriver, InitSucceedsAndWritesLogs) {
    namespace fs = std::filesystem;
    // The process id keeps the log directory apart from other runs sharing the temp directory.
    const fs::path dir = fs::temp_directory_path() / ("mervo-backend-" + std::to_string(getpid()));
    fs::create_directories(dir);
    InitOptions o;
    o.app_name = "nodriver";
    // From this one path, each channel gets its own file, run.<channel>.log, which the loop below
    // opens.
    o.log_path = (dir / "run.log").string();
    o.enable_debug_output = true;
    o.profiling_engine = ProfilingEngine::None;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // init must succeed even though the CUPTI subscription fails. shutdown runs before the files
    // are read because each must already hold its "shutdown" record.
    const bool ok = init(o);
    shutdown();
    // The captured stdout is not checked, but capturing must still be ended.
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // This test has no DebugOutput guard, so debug output is switched off here by hand.
    DebugLogger::setEnabled(false);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(Contains(err, "ERROR: Failed to subscribe to CUPTI")) << err;
    for (const char* channel : {"device", "scope", "system"}) {
        const fs::path file = dir / (std::string("run.") + channel + ".log");
        ASSERT_TRUE(fs::exists(file)) << file;
        std::ifstream in(file);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(Contains(all, "\"type\":\"job_start\"")) << file;
        EXPECT_TRUE(Contains(all, "\"type\":\"shutdown\"")) << file;
    }
    // After a full session no backend is left registered to receive buffers.
    EXPECT_EQ(g_activeBackend.load(), nullptr);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mervo
