// A real nvcc-built module launches its kernels with <<<...>>> on the simulated
// GPU while the session runs through the native interface; its kernels must
// come out of the device file with their names, geometry and scope paths.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "handlers/device_file.h"
#include "json/json.h"
#include "mervo/mervo.h"

namespace {

// Holds one launch as read from the device file. name carries the kernel id as text until the
// dictionary pass swaps in the real name. grid, block and scope come only from a kernel_detail
// line.
struct Kernel {
    std::string name;
    std::string grid, block, scope;
    bool details = false;
};

TEST(EndToEndTest, NvccProgramKernelsReachTheDeviceFile) {
    // The module path comes from SIMGPU_SAMPLE_SO, and the test stops if it is unset.
    const char* module = std::getenv("SIMGPU_SAMPLE_SO");
    ASSERT_NE(module, nullptr);
    void* handle = dlopen(module, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    // The entry point takes an int (256 here) and returns 0 when all its launches succeed.
    auto launch = reinterpret_cast<int (*)(int)>(dlsym(handle, "simgpu_sample_launch"));
    ASSERT_NE(launch, nullptr);

    // The per-process directory is cleared first, so files from an earlier run cannot mix into
    // this one.
    const auto dir = std::filesystem::temp_directory_path() / ("mervo_e2e_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    mervo::InitOptions opts;
    opts.app_name = "e2e";
    opts.log_path = (dir / "run.log").string();
    opts.profiling_engine = mervo::ProfilingEngine::None;
    // With stack traces on, every kernel_detail line must carry a non-empty stack_trace, which is
    // checked below.
    opts.enable_stack_trace = true;
    ASSERT_TRUE(mervo::init(opts));
    {
        // Both scopes are open around the launch, so each kernel's expected user scope is
        // "train|step|" followed by its name.
        mervo::ScopedMonitor outer("train");
        mervo::ScopedMonitor inner("step");
        ASSERT_EQ(launch(256), 0);
    }
    mervo::shutdown();

    std::map<int64_t, std::string> kernelNames;
    std::map<int64_t, Kernel> byCorr;
    int rows = 0;
    // The device file sits beside run.log as run.device.log. It is read only after shutdown.
    for (const auto& line : mervo::json::loadJsonLines((dir / "run.device.log").string())) {
        const std::string type = line["type"].get_string();
        if (type == "dictionary_update") {
            // Dictionary keys are ids in text form, so stoll turns them back into the numbers the
            // rows use.
            for (const auto& [id, name] : line["kernel_dict"]) kernelNames[std::stoll(id)] = name.get_string();
        } else if (type == "kernel_event_batch") {
            const auto& cols = line["columns"].get_array();
            std::map<std::string, size_t> at;
            // Column names are mapped to their index, so cells are read by name whatever the
            // column order.
            for (size_t i = 0; i < cols.size(); ++i) at[cols[i].get_string()] = i;
            for (const auto& row : line["rows"].get_array()) {
                // operator[] creates the entry if it is missing, so a launch's row and detail line
                // fill the same Kernel in either order.
                Kernel& k = byCorr[row[at["corr_id"]].as_int()];
                k.name = std::to_string(row[at["kernel_id"]].as_int());  // resolved below
                k.details = row[at["has_details"]].as_int() != 0;
                ++rows;
            }
        } else if (type == "kernel_detail") {
            Kernel& k = byCorr[line["corr_id"].as_int()];
            k.grid = line["grid"].get_string();
            k.block = line["block"].get_string();
            k.scope = line["user_scope"].get_string();
            EXPECT_FALSE(line["stack_trace"].get_string().empty());
        }
    }
    // The directory is removed before any assertion, so a failed check still leaves nothing
    // behind.
    std::filesystem::remove_all(dir);
    // The module stays loaded: its registration lives as long as the process.

    ASSERT_EQ(rows, 3);  // one row per launch, no synthetic extras
    std::multimap<std::string, Kernel> byName;
    for (auto& [corr, k] : byCorr) {
        // An id missing from the dictionary becomes an empty name, which matches neither expected
        // name and so fails the counts.
        k.name = kernelNames[std::stoll(k.name)];
        byName.emplace(k.name, k);
    }
    const std::string scale = "sample::scale(float*, float, int)";
    const std::string fill = "void sample::fill<7>(int*)";
    // There are three launches: scale twice with different shapes, and fill once.
    ASSERT_EQ(byName.count(scale), 2u);
    ASSERT_EQ(byName.count(fill), 1u);
    const Kernel& f = byName.find(fill)->second;
    EXPECT_TRUE(f.details);
    EXPECT_EQ(f.grid, "(1,1,1)");
    EXPECT_EQ(f.block, "(64,1,1)");
    EXPECT_EQ(f.scope, "train|step|" + fill);
    std::multiset<std::string> scaleShapes;
    for (auto [it, end] = byName.equal_range(scale); it != end; ++it) {
        EXPECT_TRUE(it->second.details);
        EXPECT_EQ(it->second.scope, "train|step|" + scale);
        scaleShapes.insert(it->second.grid + "/" + it->second.block);
    }
    // Shapes are compared as a multiset, so the order of the two scale launches does not matter.
    EXPECT_EQ(scaleShapes, (std::multiset<std::string>{"(2,1,1)/(128,1,1)", "(2,3,1)/(32,4,1)"}));
}

// Names far longer than a fixed field: each reaches the dictionary, its rows,
// the user scope and the report whole, and two alike up to far in stay two.
TEST(EndToEndTest, LongKernelNamesStayWholeAndApart) {
    // The module path comes from LONG_NAMES_SO.
    const char* module = std::getenv("LONG_NAMES_SO");
    ASSERT_NE(module, nullptr);
    void* handle = dlopen(module, RTLD_NOW);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto launch = reinterpret_cast<int (*)()>(dlsym(handle, "long_names_launch"));
    ASSERT_NE(launch, nullptr);

    const auto dir = std::filesystem::temp_directory_path() / ("mervo_names_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    mervo::InitOptions opts;
    opts.app_name = "names";
    opts.log_path = (dir / "run.log").string();
    opts.profiling_engine = mervo::ProfilingEngine::None;
    ASSERT_TRUE(mervo::init(opts));
    {
        mervo::ScopedMonitor scope("train");
        ASSERT_EQ(launch(), 0);
    }
    mervo::shutdown();

    // Each launch's name is resolved through the file's own dictionary, and its scope comes from
    // its detail line.
    const auto launches = mervo::testing::ReadDeviceFileLaunches((dir / "run.device.log").string());
    std::map<std::string, int> rowsByName;
    for (const auto& [corr, name] : launches.kernelOfCorr) {
        ++rowsByName[name];
        // at() throws if a launch has no detail line, and gtest reports that as a failure.
        EXPECT_EQ(launches.scopeOfCorr.at(corr), "train|" + name);
    }
    const std::string ns =
        "a_library_namespace_whose_name_runs_long_as_template_heavy_reduction_libraries_name_theirs_so_that_"
        "two_kernels_share_far_more_than_a_fixed_field_holds_of_their_names";
    const std::string one = "void " + ns + "::reduce_kernel<1>(float*)";
    const std::string two = "void " + ns + "::reduce_kernel<2>(float*)";
    // The two reduce kernels share a prefix longer than 150 characters and differ only in the
    // template argument.
    ASSERT_GT(ns.size(), 150u);
    // Three and five launches must keep their own names and not merge into one.
    EXPECT_EQ(rowsByName[one], 3);
    EXPECT_EQ(rowsByName[two], 5);
    std::string longest;
    for (const auto& [name, n] : rowsByName)
        if (name.size() > longest.size()) longest = name;
    // The third kernel's name is at least 2000 characters long, and both its start and its end
    // must survive.
    EXPECT_GE(longest.size(), 2000u);
    EXPECT_TRUE(longest.starts_with("void policies::step<policies::bundle<")) << longest.substr(0, 60);
    EXPECT_TRUE(longest.ends_with("_libraries_do> >(float*)")) << longest.substr(longest.size() - 60);
    // There must be exactly three distinct names: the two reduce kernels and the long one.
    EXPECT_EQ(rowsByName.size(), 3u);

    const std::string report = (dir / "report.txt").string();
    // The report is built from the base log path and is expected to count three unique kernels.
    ASSERT_TRUE(mervo::generateReportFromBase((dir / "run.log").string(), report));
    std::stringstream text;
    text << std::ifstream(report).rdbuf();
    EXPECT_NE(text.str().find("Unique Kernels:       3\n"), std::string::npos) << text.str();
    std::filesystem::remove_all(dir);
}

}  // namespace
