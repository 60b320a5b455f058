// From an nvcc-built program to "cubin_disassembly" lines: the module the
// program registers is captured on the simulated GPU, handed to the real
// nvdisasm, and its kernels come out of the device file by name.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "json/json.h"
#include "mervo/mervo.h"

namespace {

namespace fs = std::filesystem;

TEST(CapturedCubin, NvccProgramsKernelsAreDisassembledByName) {
#if defined(MERVO_TEST_NVDISASM)
    const char* module = std::getenv("SIMGPU_SAMPLE_SO");
    ASSERT_NE(module, nullptr);
    const fs::path dir = fs::temp_directory_path() / ("mervo_captured_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "cuda/bin");
    fs::create_symlink(MERVO_TEST_NVDISASM, dir / "cuda/bin/nvdisasm");
    ::setenv("CUDA_PATH", (dir / "cuda").c_str(), 1);

    void* handle = dlopen(module, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto launch = reinterpret_cast<int (*)(int)>(dlsym(handle, "simgpu_sample_launch"));
    ASSERT_NE(launch, nullptr);

    mervo::InitOptions opts;
    opts.app_name = "captured";
    opts.log_path = (dir / "run.log").string();
    opts.profiling_engine = mervo::ProfilingEngine::PcSampling;  // cubins are captured for an engine
    opts.enable_debug_output = std::getenv("DBG") != nullptr;
    ASSERT_TRUE(mervo::init(opts));
    ASSERT_EQ(launch(256), 0);
    mervo::shutdown();

    std::set<std::string> functions;
    size_t entries = 0;
    for (const auto& line : mervo::json::loadJsonLines((dir / "run.device.log").string())) {
        if (line["type"].get_string() != "cubin_disassembly") continue;
        functions.insert(line["function_name"].get_string());
        entries += line["entries"].size();
    }
    fs::remove_all(dir);
    ::unsetenv("CUDA_PATH");
    EXPECT_EQ(functions.count("_ZN6sample5scaleEPffi"), 1u) << functions.size() << " functions";
    EXPECT_EQ(functions.count("_ZN6sample4fillILi7EEEvPi"), 1u);
    EXPECT_GT(entries, 4u);
#else
    GTEST_SKIP() << "nvdisasm not found at configure time";
#endif
}

}  // namespace
