// A program started with LD_PRELOAD of a library that starts a session at load:
// the disassembler the session runs is a process of the client's own, and must
// not be watched in turn (no session of its own, no files of its own).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "runtime/preloaded_program.h"

namespace {

namespace fs = std::filesystem;

TEST(PreloadedTool, TheDisassemblerStartsNoSessionOfItsOwn) {
#if defined(MERVO_TEST_NVDISASM)
    const fs::path dir = fs::temp_directory_path() / ("mervo_preload_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "cuda/bin");
    fs::create_symlink(MERVO_TEST_NVDISASM, dir / "cuda/bin/nvdisasm");

    const mervo::testing::ProgramRun run = mervo::testing::RunPreloaded(
        MERVO_TEST_PRELOAD_HOST, MERVO_TEST_INIT_AT_LOAD, dir,
        {"CUDA_PATH=" + (dir / "cuda").string(),
         "MERVO_PROFILING_ENGINE=PcSampling"});  // cubins are captured for an engine
    const std::string program = fs::path(MERVO_TEST_PRELOAD_HOST).filename().string();
    size_t disassembled = 0;
    for (const auto& line : mervo::json::loadJsonLines((dir / (program + ".device.log")).string()))
        if (line["type"].get_string() == "cubin_disassembly") ++disassembled;
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != "cuda" && name.rfind(program + ".", 0) != 0) others.push_back(name);
    }
    fs::remove_all(dir);
    ASSERT_EQ(run.status, 0) << run.err;
    // It ran: its lines are there, or the end of the session cut it short (a busy machine) and said so.
    EXPECT_TRUE(disassembled > 0 || run.err.find("cubins are not disassembled: the end of the session waits") !=
                                        std::string::npos)
        << "the disassembler did not run: " << run.err;
    EXPECT_TRUE(others.empty()) << "files of another session: " << testing::PrintToString(others);
#else
    GTEST_SKIP() << "nvdisasm not found at configure time";
#endif
}

}  // namespace
