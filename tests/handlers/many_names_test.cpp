// More distinct kernels launched in turn than the collector keeps anything of
// per name: every row must still name its own kernel in the session's own
// dictionary, and every detail line its own scope, escaped where the name
// needs it, in a second session as in the first. And a function whose code
// went and whose address now holds another kernel names the new one.

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// `launches` on each of `threads` threads, thread t starting its turn at first + 97 t.
Session RunSession(const std::filesystem::path& dir, int launches, int first, int threads = 1) {
    mervo::InitOptions opts;
    opts.app_name = "names";
    opts.log_path = (dir / "run.log").string();
    opts.profiling_engine = mervo::ProfilingEngine::None;
    EXPECT_TRUE(mervo::init(opts));
    auto turn = [launches](int from) {
        for (int i = 0; i < launches; ++i) {
            void* args[] = {nullptr};
            EXPECT_EQ(cudaLaunchKernel(&g_kernels[(from + i) % kNames], dim3(1), dim3(32), args, 0, nullptr),
                      cudaSuccess);
        }
    };
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t) others.emplace_back(turn, first + 97 * t);
    turn(first);
    for (std::thread& t : others) t.join();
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

// Threads launching the names at once, each at its own place in the turn,
// the names' ids found and held by several at a time.
TEST(ManyNamesTest, ThreadsLaunchingTheNamesAtOnceNameTheirOwnKernels) {
    simgpu_reset();
    for (int i = 0; i < kNames; ++i) simgpu_register_kernel(&g_kernels[i], NameOf(i).c_str());
    const auto dir = std::filesystem::temp_directory_path() / ("mervo_names_threads_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    constexpr int kThreads = 4;
    const Session s = RunSession(dir, kNames, 0, kThreads);
    ASSERT_EQ(s.kernelOfCorr.size(), static_cast<size_t>(kThreads * kNames));
    std::map<std::string, int> rowsByName;
    for (const auto& [corr, name] : s.kernelOfCorr) {
        ASSERT_TRUE(s.scopeOfCorr.count(corr)) << corr;
        EXPECT_EQ(s.scopeOfCorr.at(corr), "global|" + name) << corr;
        ++rowsByName[name];
    }
    EXPECT_EQ(rowsByName.size(), static_cast<size_t>(kNames));
    for (const auto& [name, rows] : rowsByName) EXPECT_EQ(rows, kThreads) << name;
    std::filesystem::remove_all(dir);
}

// A module of the simulated driver, loaded and unloaded by the program.
class Module {
public:
    void load() {
        // A minimal ELF image: header only, section table right behind it.
        std::vector<unsigned char> elf(128, 0);
        elf[0] = 0x7f, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
        elf[0x28] = 64;  // e_shoff
        elf[0x3A] = 64;  // e_shentsize
        elf[0x3C] = 1;   // e_shnum
        ASSERT_EQ(cuModuleLoadData(&mod_, elf.data()), CUDA_SUCCESS);
    }
    void unload() { ASSERT_EQ(cuModuleUnload(mod_), CUDA_SUCCESS); }

private:
    CUmodule mod_ = nullptr;
};

// A library unloaded and another loaded where it was: the same host function
// address is now another kernel's. The old code's module goes first, in the
// session or while none runs.
TEST(ManyNamesTest, AFunctionAddressOfUnloadedCodeNamesTheKernelNowThere) {
    const auto dir = std::filesystem::temp_directory_path() / ("mervo_reused_address_" + std::to_string(getpid()));
    static char stub;
    auto launch = [] {
        void* args[] = {nullptr};
        EXPECT_EQ(cudaLaunchKernel(&stub, dim3(1), dim3(32), args, 0, nullptr), cudaSuccess);
    };
    auto start = [&] {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        mervo::InitOptions opts;
        opts.app_name = "reused";
        opts.log_path = (dir / "run.log").string();
        opts.profiling_engine = mervo::ProfilingEngine::None;
        EXPECT_TRUE(mervo::init(opts));
    };
    auto names = [&] {
        (void)cudaDeviceSynchronize();
        mervo::shutdown();
        // Each launch's row name and its detail line's scope: the scope is
        // named at the launch, the row by the kernel's record.
        const Session s = mervo::testing::ReadDeviceFileLaunches((dir / "run.device.log").string());
        std::vector<std::string> out;
        for (const auto& [corr, name] : s.kernelOfCorr)
            out.push_back(name + " " + (s.scopeOfCorr.count(corr) ? s.scopeOfCorr.at(corr) : "?"));
        return out;
    };
    for (const bool inSession : {true, false}) {
        SCOPED_TRACE(inSession ? "unloaded in the session" : "unloaded between sessions");
        simgpu_reset();
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);  // the runtime's context is current
        simgpu_register_kernel(&stub, "alpha_kernel");
        Module module;
        module.load();
        start();
        launch();
        launch();
        if (!inSession) {
            EXPECT_EQ(names(), (std::vector<std::string>{"alpha_kernel global|alpha_kernel", "alpha_kernel global|alpha_kernel"}));
            module.unload();
            simgpu_register_kernel(&stub, "beta_kernel");
            start();
        } else {
            module.unload();
            simgpu_register_kernel(&stub, "beta_kernel");
        }
        launch();
        launch();
        const std::vector<std::string> rows = names();
        if (inSession)
            EXPECT_EQ(rows, (std::vector<std::string>{"alpha_kernel global|alpha_kernel", "alpha_kernel global|alpha_kernel",
                                                      "beta_kernel global|beta_kernel", "beta_kernel global|beta_kernel"}));
        else
            EXPECT_EQ(rows, (std::vector<std::string>{"beta_kernel global|beta_kernel", "beta_kernel global|beta_kernel"}));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
