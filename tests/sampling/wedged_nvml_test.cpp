// A wedged driver: the NVML stand-in never returns from one of its calls, from
// the first call on or from a later one. No public call waits for it past its
// bound, the program ends, the first session says it once, a second session
// in the same process starts no second reader beside the stuck one and says
// so, and the lines taken before the call stuck keep their devices.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "json/json.h"

extern char** environ;

namespace {

struct Case {
    const char* block;  // WEDGED_NVML_BLOCK; "" for none
    bool stuck;         // a call stays stuck
    bool first_devices;  // "job_start" of the first session names devices
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = *info.param.block ? info.param.block : "none";
    for (char& c : name)
        if (c == ':') c = '_';
    return name;
}

struct WedgedRun {
    int status = -1;
    bool ended_itself = false;
    std::string out, err;
};

WedgedRun RunWedged(const std::string& dir, const std::string& block) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) == 0) continue;
        env.emplace_back(*e);
    }
    const char* lib_path = std::getenv("LD_LIBRARY_PATH");
    env.push_back(std::string("LD_LIBRARY_PATH=") + WEDGED_NVML_DIR + ":" + (lib_path ? lib_path : ""));
    if (!block.empty()) env.push_back("WEDGED_NVML_BLOCK=" + block);
    std::vector<std::string> args = {WEDGED_NVML_PROGRAM, dir + "/run"};
    const std::string out_file = dir + "/out.txt", err_file = dir + "/err.txt";
    WedgedRun r;
    mervo::testing::ChildProcess child = mervo::testing::ChildProcess::Fork();
    if (child.isChild()) {
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) _exit(126);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    r.status = child.wait(std::chrono::seconds(120), &r.ended_itself);
    auto slurp = [](const std::string& path) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char buf[512];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        return text;
    };
    r.out = slurp(out_file);
    r.err = slurp(err_file);
    return r;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class WedgedNvml : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mervo_wedged_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_P(WedgedNvml, NoPublicCallWaitsPastItsBound) {
    const Case& c = GetParam();
    const WedgedRun r = RunWedged(dir_, c.block);
    ASSERT_TRUE(r.ended_itself) << "still running at the time limit\n" << r.out << r.err;
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out << r.err;
    ASSERT_EQ(WEXITSTATUS(r.status), 0) << r.out << r.err;
    ASSERT_NE(r.out.find("done\n"), std::string::npos) << r.out << r.err;
    // The wait for a sample is 5 s; the rest is room for a busy machine.
    const size_t at = r.out.find("longest ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_LT(std::stod(r.out.substr(at + 8)), 30.0) << r.out << r.err;
    EXPECT_NE(r.out.find("readers 1\n"), std::string::npos) << r.out;

    const std::string timed_out = "[MERVO] the device metric library libnvidia-ml.so.1 did not answer within 5 s";
    const std::string still = "[MERVO] the device metric library libnvidia-ml.so.1 has not come back";
    EXPECT_EQ(Count(r.err, timed_out), c.stuck ? 1u : 0u) << r.err;
    EXPECT_EQ(Count(r.err, still), c.stuck ? 1u : 0u) << r.err;

    auto job_start_devices = [&](const std::string& session) {
        bool devices = false;
        for (const auto& line : mervo::json::loadJsonLines(dir_ + "/" + session + ".system.log"))
            if (line["type"].get_string() == "job_start") devices = !line["devices"].get_array().empty();
        return devices;
    };
    EXPECT_EQ(job_start_devices("run-1"), c.first_devices);
    // Without a stuck call the second session reads its devices as the first.
    EXPECT_EQ(job_start_devices("run-2"), !c.stuck);
}

INSTANTIATE_TEST_SUITE_P(Cases, WedgedNvml,
                         ::testing::Values(Case{"", false, true}, Case{"nvmlInit_v2:1", true, false},
                                           Case{"nvmlDeviceGetMemoryInfo:1", true, false},
                                           Case{"nvmlDeviceGetMemoryInfo:2", true, true},
                                           Case{"nvmlDeviceGetMemoryInfo:6", true, true}),
                         CaseName);

}  // namespace
