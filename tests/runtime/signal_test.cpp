// A program that blocks SIGTERM in its threads and takes it on one of its own
// (sigwait, signalfd) stops gracefully when sent SIGTERM, with a session
// beside it as without: no thread of the client (nor one a library starts
// inside the client's calls) accepts the signal, so the kernel leaves it to
// the program's. The session starts before the program blocks the signal, in
// the program's main or at load from a preloaded library.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "runtime/preloaded_program.h"

extern char** environ;

namespace {

struct Case {
    const char* wait;   // sigwait | signalfd
    const char* start;  // main | preload
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.wait) + "_" + info.param.start;
}

class GracefulStop : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mervo_signal_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_P(GracefulStop, EndsWithStatusZeroAfterSigterm) {
    const Case& c = GetParam();
    const bool preload = std::string(c.start) == "preload";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    if (preload) {
        const std::string sanitizer = mervo::testing::SanitizerRuntime();
        env.push_back("LD_PRELOAD=" + (sanitizer.empty() ? std::string(MERVO_TEST_INIT_AT_LOAD)
                                                         : sanitizer + ":" + MERVO_TEST_INIT_AT_LOAD));
        // The preloaded session samples too, once the program calls systemStart.
        const std::string config = dir_ + "/config.json";
        FILE* f = std::fopen(config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("{\"system_sample_rate_ms\": 20}\n", f);
        std::fclose(f);
        env.push_back("MERVO_CONFIG_FILE=" + config);
    }
    std::vector<std::string> args = {MERVO_SIGNAL_PROGRAM, dir_ + "/run.log", c.wait, c.start};

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    mervo::testing::ChildProcess child = mervo::testing::ChildProcess::Fork();
    if (child.isChild()) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while (text.find("ready\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ASSERT_NE(text.find("ready\n"), std::string::npos) << text;
    // Every thread of the process blocks SIGTERM by now: the program's own
    // did it, and the client's never accepted it.
    EXPECT_EQ(text.find("open "), std::string::npos) << text;

    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    bool ended_itself = false;
    const int status = child.wait(std::chrono::seconds(120), &ended_itself);
    ASSERT_TRUE(ended_itself) << text;
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                   << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("stopping\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, GracefulStop,
                         ::testing::Values(Case{"sigwait", "main"}, Case{"signalfd", "main"},
                                           Case{"sigwait", "preload"}, Case{"signalfd", "preload"}),
                         CaseName);

}  // namespace
