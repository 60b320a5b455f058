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

#include "json/json.h"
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

struct Session {
    std::map<int64_t, std::string> kernelOfCorr;  // by the row's kernel id, in the session's dictionary
    std::map<int64_t, std::string> scopeOfCorr;
};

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

    Session s;
    std::map<int64_t, std::string> names;
    std::map<int64_t, int64_t> idOfCorr;
    for (const auto& line : mervo::json::loadJsonLines((dir / "run.device.log").string())) {
        const std::string type = line["type"].get_string();
        if (type == "dictionary_update") {
            for (const auto& [id, name] : line["kernel_dict"]) names[std::stoll(id)] = name.get_string();
        } else if (type == "kernel_event_batch") {
            const auto& cols = line["columns"].get_array();
            std::map<std::string, size_t> at;
            for (size_t i = 0; i < cols.size(); ++i) at[cols[i].get_string()] = i;
            for (const auto& row : line["rows"].get_array())
                idOfCorr[row[at["corr_id"]].as_int()] = row[at["kernel_id"]].as_int();
        } else if (type == "kernel_detail") {
            s.scopeOfCorr[line["corr_id"].as_int()] = line["user_scope"].get_string();
        }
    }
    for (const auto& [corr, id] : idOfCorr) s.kernelOfCorr[corr] = names.count(id) ? names[id] : "?";
    return s;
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
