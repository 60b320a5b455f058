// Call stacks of programs built the usual way, watched through a preloaded
// tool with stacks on: an nvcc-built program exports no symbols, yet its
// frames are named from its symbol table; a stripped program keeps the frames
// that can be named, and the user is told once how to get the others.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "json/json.h"
#include "runtime/preloaded_program.h"

namespace {

namespace fs = std::filesystem;

constexpr char kNotice[] = "[MERVO] some call-stack frames have no symbols";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ProgramStacks, FramesAreNamedFromSymbolTablesAndAStrippedProgramIsTold) {
    struct Case {
        const char* program;
        std::set<std::string> stacks;  // of every "kernel_detail" line
        bool told;
    };
    const Case cases[] = {
        // nvcc links without exported symbols: main and the launching function from .symtab
        {MERVO_TEST_SAMPLE_PROGRAM, {"main|simgpu_sample_launch"}, false},
        // nothing left to name
        {MERVO_TEST_SAMPLE_PROGRAM_STRIPPED, {"global"}, true},
        // a stripped program launching from a library that has its symbols
        {MERVO_TEST_HOST_PROGRAM_STRIPPED, {"simgpu_sample_launch"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const fs::path dir = fs::temp_directory_path() / ("mervo_stacks_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "config.json") << R"({"enable_stack_trace": true})";
        const mervo::testing::ProgramRun run = mervo::testing::RunPreloaded(
            c.program, MERVO_TEST_INIT_AT_LOAD, dir, {"MERVO_CONFIG_FILE=" + (dir / "config.json").string()});
        const std::string program = fs::path(c.program).filename().string();
        std::set<std::string> stacks;
        for (const auto& line : mervo::json::loadJsonLines((dir / (program + ".device.log")).string()))
            if (line["type"].get_string() == "kernel_detail") stacks.insert(line["stack_trace"].get_string());
        fs::remove_all(dir);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(stacks, c.stacks);
        EXPECT_EQ(Count(run.err, kNotice), c.told ? 1u : 0u) << run.err;
        if (c.told) {
            EXPECT_NE(run.err.find(program), std::string::npos) << run.err;
        }
    }
}

}  // namespace
