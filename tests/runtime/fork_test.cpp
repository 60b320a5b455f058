// A process that forks with a session open: the child's copy is inert (its
// shutdown or exit touches no thread of the parent and writes nothing to the
// parent's files) and the child may start a session of its own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/runtime.h"
#include "runtime/session_fixture.h"

namespace mervo {
namespace {

// Runs `child` in a forked child that then ends with exit(0); the child's status.
int InChild(const std::function<void()>& child) {
    const pid_t pid = fork();
    if (pid == 0) {
        child();
        std::exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class ForkedSession : public testing::SessionDir {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the thread sanitizer does not allow threads after a fork";
#elif defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the address sanitizer's runtime is not fork-safe with busy threads";
#endif
        SessionDir::SetUp();
    }
};

struct Ending {
    const char* name;
    std::function<void(const std::string& dir)> child;
};

class ForkedChild : public ForkedSession, public ::testing::WithParamInterface<int> {};

TEST_P(ForkedChild, LeavesTheParentsSessionAlone) {
    const std::string child_log = dir_ + "/child.log";
    const Ending endings[] = {
        {"exit", [](const std::string&) {}},
        {"shutdown", [](const std::string&) { shutdown(); }},
        {"system calls and a scope", [](const std::string&) {
             systemStart("child");
             { ScopedMonitor s("child scope"); }
             systemStop("child");
         }},
        {"own session", [&](const std::string&) {
             InitOptions o = Options("child");
             ASSERT_TRUE(init(o));
             { ScopedMonitor s("child scope"); }
             shutdown();
         }},
    };
    const Ending& e = endings[GetParam()];
    SCOPED_TRACE(e.name);
    for (const bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "simulated GPU, default engine" : "no GPU back end");
        InitOptions o = Options(gpu ? "gpu" : "run");
        if (gpu) {
            o.backend = BackendKind::Auto;
            o.profiling_engine = ProfilingEngine::PcSampling;
        }
        ASSERT_TRUE(init(o));
        { ScopedMonitor s("parent scope"); }
        const int status = InChild([&] { e.child(dir_); });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        { ScopedMonitor s("parent scope after"); }
        shutdown();
        const std::string name = gpu ? "gpu" : "run";
        EXPECT_EQ(Lines(name, "system", "job_start").size(), 1u);
        EXPECT_EQ(Lines(name, "system", "shutdown").size(), 1u);
        EXPECT_TRUE(Lines(name, "system", "system_start").empty());
        size_t scope_rows = 0;
        for (const auto& b : Lines(name, "scope", "scope_event_batch")) scope_rows += b["rows"].size();
        EXPECT_EQ(scope_rows, 4u);  // the parent's two scopes, nothing of the child's
    }
    if (std::string(e.name) == "own session") {
        EXPECT_EQ(Lines("child", "system", "job_start").size(), 2u);  // one per parent session
        EXPECT_EQ(Lines("child", "system", "shutdown").size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, ForkedChild, ::testing::Range(0, 4));

}  // namespace
}  // namespace mervo
