// From an nvcc-built program to "cubin_disassembly" lines: the module the
// program registers is captured on the simulated GPU, handed to the real
// nvdisasm, and its kernels come out of the device file by name.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "child_run.h"

#include "json/json.h"
#include "mervo/mervo.h"

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] bool HasLineOfType(const std::string& path, const std::string& type) {
    for (const auto& line : mervo::json::loadJsonLines(path))
        if (line["type"].get_string() == type) return true;
    return false;
}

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
    // The program lives until its cubin is disassembled (bounded): the end of
    // a session waits only a short time for the tool, which a busy machine slows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline &&
           !HasLineOfType((dir / "run.device.log").string(), "cubin_disassembly"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

// A disassembler that fails on the captured cubins: the session, debug
// output off, ends with one line naming how many and the tool's first error.
TEST(CapturedCubin, AFailingDisassemblerIsToldAtTheSessionsEnd) {
    const char* module = std::getenv("SIMGPU_SAMPLE_SO");
    ASSERT_NE(module, nullptr);
    const fs::path dir = fs::temp_directory_path() / ("mervo_captured_fail_" + std::to_string(getpid()));
    if (mervo::testing::ChildCase() != nullptr) {
        void* handle = dlopen(module, RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto launch = reinterpret_cast<int (*)(int)>(dlsym(handle, "simgpu_sample_launch"));
        ASSERT_NE(launch, nullptr);
        mervo::InitOptions opts;
        opts.app_name = "captured";
        opts.log_path = std::string(std::getenv("MERVO_TEST_DIR")) + "/run.log";
        opts.profiling_engine = mervo::ProfilingEngine::PcSampling;
        ASSERT_TRUE(mervo::init(opts));
        ASSERT_EQ(launch(256), 0);
        mervo::shutdown();
        return;
    }
    fs::remove_all(dir);
    fs::create_directories(dir / "cuda/bin");
    const fs::path tool = dir / "cuda/bin/nvdisasm";
    std::ofstream(tool) << "#!/bin/sh\necho 'nvdisasm fatal   : Input file is not a valid ELF' >&2\nexit 1\n";
    ::chmod(tool.c_str(), 0755);
    const mervo::testing::ChildOutcome child = mervo::testing::RunTestInChild(
        "session", (dir / "err.txt").string(), {{"CUDA_PATH", (dir / "cuda").string()}, {"MERVO_TEST_DIR", dir.string()}});
    fs::remove_all(dir);
    ASSERT_TRUE(child.exited && child.code == 0) << child.err;
    EXPECT_EQ(mervo::testing::CountOf(child.err, "[MERVO] the disassembler " + tool.string() + " failed on "), 1u)
        << child.err;
    EXPECT_EQ(mervo::testing::CountOf(child.err, " of this session (the first: exit status 1: nvdisasm fatal   : "
                                                 "Input file is not a valid ELF), so "),
              1u)
        << child.err;
    EXPECT_EQ(mervo::testing::CountOf(child.err, "\n"), 1u) << child.err;
}

}  // namespace
