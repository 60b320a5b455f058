// More distinct kernels launched in turn than the collector keeps anything of
// per name: every row must still name its own kernel in the session's own
// dictionary, and every detail line its own scope, escaped where the name
// needs it, in a second session as in the first.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "handlers/device_file.h"
#include "mervo/mervo.h"
#include "simgpu_control.h"

namespace {

constexpr int kNames = 700;
char g_kernels[kNames];

// Plain names, and every seventh one a name JSON must escape.
std::string NameOf(int i) {
    std::string name = "step_" + std::to_string(i);
    if (i % 7 == 3) name += "<\"q\\\">";
    return name;
}

using Session = mervo::testing::DeviceFileLaunches;

Session RunSession(const std::filesystem::path& dir, int launches, int first) {
    mervo::InitOptions opts;
    opts.app_name = "names";
    opts.log_path = (dir / "run.log").string();
    opts.profiling_engine = mervo::ProfilingEngine::None;
    EXPECT_TRUE(mervo::init(opts));
    for (int i = 0; i < launches; ++i) {
        void* args[] = {nullptr};
        EXPECT_EQ(cudaLaunchKernel(&g_kernels[(first + i) % kNames], dim3(1), dim3(32), args, 0, nullptr),
                  cudaSuccess);
    }
    (void)cudaDeviceSynchronize();
    mervo::shutdown();

    return mervo::testing::ReadDeviceFileLaunches((dir / "run.device.log").string());
}

TEST(ManyNamesTest, RowsAndDetailsNameTheirOwnKernelAcrossSessions) {
    simgpu_reset();
    for (int i = 0; i < kNames; ++i) simgpu_register_kernel(&g_kernels[i], NameOf(i).c_str());
    const auto dir = std::filesystem::temp_directory_path() / ("mervo_many_names_" + std::to_string(getpid()));
    // The second session starts elsewhere in the turn, so its dictionary's ids
    // fall to other names than the first's did.
    for (const int first : {0, 301}) {
        SCOPED_TRACE(first);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const int launches = 2 * kNames;
        const Session s = RunSession(dir, launches, first);
        ASSERT_EQ(s.kernelOfCorr.size(), static_cast<size_t>(launches));
        ASSERT_EQ(s.scopeOfCorr.size(), static_cast<size_t>(launches));
        std::map<std::string, int> rowsByName;
        int at = 0;
        for (const auto& [corr, name] : s.kernelOfCorr) {  // corr ids follow the launches
            EXPECT_EQ(name, NameOf((first + at++) % kNames)) << corr;
            EXPECT_EQ(s.scopeOfCorr.at(corr), "global|" + name) << corr;  // launched outside any scope
            ++rowsByName[name];
        }
        EXPECT_EQ(rowsByName.size(), static_cast<size_t>(kNames));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
