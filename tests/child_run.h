#pragma once
// Runs the current test again in a fresh process of this test binary, to read
// what a session there says on standard error with debug output off. A fresh
// process (exec, not a bare fork) has none of this one's threads, sessions or
// simulator state. The child sees MERVO_TEST_CHILD and the given variables;
// the test checks ChildCase() first and, in the child, runs only its case.
// The guard kills and reaps the child on every path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mervo::testing {

// The case this process runs as a child, or null in the parent.
inline const char* ChildCase() { return std::getenv("MERVO_TEST_CHILD"); }

struct ChildOutcome {
    bool exited = false;  // false: killed at the time limit or by a signal
    int code = -1;
    std::string err;  // its standard error
};

inline ChildOutcome RunTestInChild(const std::string& child_case, const std::string& err_path,
                                   const std::map<std::string, std::string>& env = {},
                                   std::chrono::seconds limit = std::chrono::seconds(120)) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    ChildOutcome out;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        if (err < 0 || null < 0) ::_exit(126);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::setenv("MERVO_TEST_CHILD", child_case.c_str(), 1);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        char self[] = "/proc/self/exe";
        std::string arg = filter;
        char* argv[] = {self, arg.data(), nullptr};
        ::execv(self, argv);
        ::_exit(127);
    }
    if (pid < 0) return out;
    struct Guard {
        pid_t pid;
        bool reaped = false;
        ~Guard() {
            if (reaped) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } guard{pid};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) return out;  // the guard kills it
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    guard.reaped = true;
    out.exited = WIFEXITED(status);
    out.code = out.exited ? WEXITSTATUS(status) : -1;
    std::ifstream in(err_path);
    out.err.assign(std::istreambuf_iterator<char>(in), {});
    return out;
}

inline size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

}  // namespace mervo::testing
