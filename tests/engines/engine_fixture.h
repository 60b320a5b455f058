// Engines driven directly on the simulated GPU: a current context, a cubin
// store like the backend's, and helpers to read the ring and the call log.
#pragma once

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/nvidia/cuda_utils.h"
#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/engine/profiling_engine.h"
#include "core/ring/activity_record.h"
#include "core/util/debug_logger.h"
#include "core/monitor_state.h"
#include "core/ring/ring_buffer.h"
#include "simgpu_control.h"
#include "simgpu_profiling_control.h"

namespace mervo::enginetest {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        simgpu_reset();
        simgpu_prof_reset();
        DebugLogger::setEnabled(false);
        DrainRing();
        g_dictionaryManager.reset(false);
        TakeSamples();
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);  // the program's context, current
        ASSERT_TRUE(EnsureCudaContext(&ctx_));
        simgpu_call_log_clear();
    }
    void TearDown() override {
        DebugLogger::setEnabled(false);
        DrainRing();
        TakeSamples();
        simgpu_prof_reset();
        simgpu_reset();
    }

    // The context is the device's primary one (device 0's, current on this
    // thread, for devices the simulator does not have).
    EngineContext Context(uint32_t device = 0, const std::string& chip = "GH100") {
        EngineContext c;
        c.ctx = ctx_;
        CUdevice dev = 0;
        CUcontext primary = nullptr;
        if (device != 0 && static_cast<int>(device) < simgpu_get_device_count() &&
            nvidia::DrvDeviceGet(&dev, static_cast<int>(device)) == CUDA_SUCCESS &&
            nvidia::DrvDevicePrimaryCtxRetain(&primary, dev) == CUDA_SUCCESS)
            c.ctx = primary;
        c.deviceId = device;
        c.chipName = chip;
        c.cubinMutex = &cubinMutex_;
        c.cubinsByCrc = &cubins_;
        return c;
    }

    void AddCubin(uint64_t crc, size_t bytes = 64) {
        std::lock_guard<std::mutex> lock(cubinMutex_);
        cubins_[crc] = CubinInfo{std::vector<uint8_t>(bytes, 0x7f), crc};
    }

    static std::vector<ActivityRecord> DrainRing() {
        std::vector<ActivityRecord> out;
        ActivityRecord rec;
        while (g_monitorBuffer.tryPop(rec)) out.push_back(rec);
        return out;
    }

    // Profile-sample rows handed to the monitor since the last call.
    static std::vector<ProfileSampleBatchRow> TakeSamples() {
        std::vector<ProfileSampleBatchRow> out;
        std::lock_guard<std::mutex> lock(g_batchMutex);
        g_profileSampleBatch.swap(out);
        return out;
    }
    // Dictionary ids the rows carry for a function key, a metric or a source path.
    static uint32_t FunctionId(const std::string& key) { return g_dictionaryManager.internFunction(key); }
    static uint32_t MetricId(const std::string& name) { return g_dictionaryManager.internMetric(name); }
    static uint32_t FileId(const std::string& path) { return g_dictionaryManager.internSourceFile(path); }

    static size_t Calls(const char* prefix) { return simgpu_call_log_count(prefix); }

    // Every call-log entry, in order.
    static std::vector<std::string> CallLog() {
        std::vector<std::string> out;
        char buf[512];
        for (size_t i = 0; i < simgpu_call_log_size(); ++i)
            if (simgpu_call_log_get(i, buf, sizeof buf) >= 0) out.emplace_back(buf);
        return out;
    }

    CUcontext ctx_ = nullptr;
    std::mutex cubinMutex_;
    std::unordered_map<uint64_t, CubinInfo> cubins_;
};

}  // namespace mervo::enginetest
