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

struct StacksRun {
    mervo::testing::ProgramRun run;
    std::set<std::string> stacks;  // of every "kernel_detail" line
};

// The program run under the preloaded tool with stacks on (debug output off).
StacksRun RunWithStacks(const std::string& program) {
    const fs::path dir = fs::temp_directory_path() / ("mervo_stacks_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << R"({"enable_stack_trace": true})";
    StacksRun out;
    out.run = mervo::testing::RunPreloaded(program, MERVO_TEST_INIT_AT_LOAD, dir,
                                           {"MERVO_CONFIG_FILE=" + (dir / "config.json").string()});
    const std::string name = fs::path(program).filename().string();
    for (const auto& line : mervo::json::loadJsonLines((dir / (name + ".device.log")).string()))
        if (line["type"].get_string() == "kernel_detail") out.stacks.insert(line["stack_trace"].get_string());
    fs::remove_all(dir);
    return out;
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
        const StacksRun r = RunWithStacks(c.program);
        EXPECT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_EQ(r.stacks, c.stacks);
        EXPECT_EQ(Count(r.run.err, kNotice), c.told ? 1u : 0u) << r.run.err;
        if (c.told) {
            EXPECT_NE(r.run.err.find(fs::path(c.program).filename().string()), std::string::npos) << r.run.err;
        }
    }
}

// A program built with -g, not stripped, launching from a std::thread: the C++
// runtime's thread start has no symbol, but it is no frame of the program's,
// so nothing is said.
TEST(ProgramStacks, AThreadOfTheCxxRuntimeIsNoMissingSymbol) {
    const StacksRun r = RunWithStacks(MERVO_TEST_THREAD_PROGRAM);
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(Count(r.run.err, kNotice), 0u) << r.run.err;
    ASSERT_FALSE(r.stacks.empty());
    for (const std::string& stack : r.stacks)
        EXPECT_TRUE(stack.ends_with("launchFromWorker(int (*)(int))|simgpu_sample_launch")) << stack;
}

}  // namespace
