// A process that forks with a session open: the child's copy is inert (its
// shutdown or exit touches no thread of the parent and writes nothing to the
// parent's files) and the child may start a session of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cuda_runtime_api.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/runtime.h"
#include "runtime/session_fixture.h"
#include "runtime/stderr_capture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

// Runs `child` in a forked child that then ends with exit(0); the child's status.
int InChild(const std::function<void()>& child) {
    testing::ChildProcess process = testing::ChildProcess::Fork();
    if (process.isChild()) {
        child();
        std::exit(0);
    }
    return process.wait(std::chrono::seconds(120));
}

void ForkKernel() {}
const void* ForkKernelFn() { return reinterpret_cast<const void*>(&ForkKernel); }

// In a child: its own session of ten launches, then _exit (5: init refused,
// 4: a launch failed, 0: all went).
[[noreturn]] void LaunchInOwnSessionAndExit(const InitOptions& options) {
    if (!init(options)) _exit(5);
    for (int i = 0; i < 10; ++i)
        if (cudaLaunchKernel(ForkKernelFn(), dim3(1), dim3(32), nullptr, 0, nullptr) != cudaSuccess) _exit(4);
    shutdown();
    _exit(0);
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

    // A session (naming stacks unless told not to), on a simulator whose fork
    // kernel takes no device time: a child's synchronisation does not wait out
    // what the parent queued before the fork.
    InitOptions StackParentOptions(const std::string& name = "parent", bool stacks = true) {
        simgpu_reset();
        simgpu_register_kernel(ForkKernelFn(), "_Z10forkKernelv");
        simgpu_set_kernel_duration("forkKernel", 0, 0);
        InitOptions o = Options(name);
        o.backend = BackendKind::Auto;
        o.profiling_engine = ProfilingEngine::None;
        o.enable_stack_trace = stacks;
        return o;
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

// A child that never execs and lives on through the parent's next session on
// the same log path: the parent's second session holds its files (nothing on
// standard error about another process), and the child ends only when told.
TEST_F(ForkedSession, ALivingChildLeavesTheNextSessionItsFiles) {
    InitOptions o = Options("run");
    o.backend = BackendKind::Auto;
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    { ScopedMonitor s("first"); }
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(release[1]);
        alarm(60);
        char c;
        while (read(release[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    close(release[0]);
    struct Reaper {
        pid_t pid;
        int fd;
        ~Reaper() {
            close(fd);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid, release[1]};
    shutdown();
    std::string told;
    {
        StderrCapture err(dir_ + "/second.err");
        ASSERT_TRUE(init(o));
        { ScopedMonitor s("second"); }
        shutdown();
        told = err.text();
    }
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the child lived through it";
    EXPECT_EQ(told.find("another running process"), std::string::npos) << told;
    EXPECT_EQ(Lines("run", "system", "shutdown").size(), 2u);
}

// Runs `child` in a forked child ending with exit(0); false when the child is
// still running after the bound (it is then killed) or ended otherwise.
bool ChildEndsCleanly(const std::function<void()>& child, std::string* why) {
    testing::ChildProcess process = testing::ChildProcess::Fork();
    if (process.isChild()) {
        child();
        std::exit(0);
    }
    bool ended_itself = true;
    const int status = process.wait(std::chrono::seconds(60), &ended_itself);
    if (!ended_itself) {
        *why = "still running after 60 s";
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    *why = "status " + std::to_string(status);
    return false;
}

struct ChildWork {
    const char* name;
    std::function<void()> run;
};

// Forks taken while 16 parent threads are inside launches (and so inside the
// backend's callbacks and locks): the child finds none of the parent's
// callbacks in flight, takes none of its locks, and its own launches are not
// traced unless it starts a session of its own.
TEST_F(ForkedSession, ChildOfABusyParentNeitherHangsNorUsesTheParentsBackend) {
    InitOptions o = StackParentOptions();
    const InitOptions child_options = [&] {
        InitOptions c = o;
        c.log_path = dir_ + "/child.log";
        return c;
    }();
    const ChildWork works[] = {
        {"launches kernels", [] {
             for (int i = 0; i < 20; ++i)
                 if (cudaLaunchKernel(ForkKernelFn(), dim3(1), dim3(32), nullptr, 0, nullptr) != cudaSuccess) _exit(3);
             if (cudaDeviceSynchronize() != cudaSuccess) _exit(4);
         }},
        {"starts and ends its own session", [&] {
             if (!init(child_options)) _exit(5);
             shutdown();
         }},
    };
    ASSERT_TRUE(init(o));
    std::atomic<bool> stop{false};
    std::vector<std::thread> launchers;
    for (int t = 0; t < 16; ++t)
        launchers.emplace_back([&] {
            while (!stop.load()) {
                (void)cudaLaunchKernel(ForkKernelFn(), dim3(1), dim3(32), nullptr, 0, nullptr);
                // Paced, so that the parent's records do not pile up faster than they are taken.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (const ChildWork& w : works) {
        SCOPED_TRACE(w.name);
        for (int f = 0; f < 50; ++f) {
            std::string why;
            ASSERT_TRUE(ChildEndsCleanly(w.run, &why)) << "fork " << f << ": " << why;
        }
    }
    stop.store(true);
    for (auto& t : launchers) t.join();
    shutdown();
    // The child's launches reached neither the parent's files nor a session of its own.
    EXPECT_EQ(Lines("parent", "system", "job_start").size(), 1u);
    EXPECT_EQ(Lines("child", "system", "job_start").size(), 50u);
    EXPECT_EQ(Lines("child", "system", "shutdown").size(), 50u);
    simgpu_reset();
}


// Counts the kernel rows in a session's device file and says whether any of
// its files names one of the parent's scopes.
struct ChildFiles {
    size_t kernel_rows = 0;
    bool parent_scope = false;
    std::string stderr_text;
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A parent launching on 16 threads inside scopes forks child after child; each
// child, under a 30 s alarm, starts its own session, launches in a scope of its
// own and ends it. The child never hangs on a lock a parent thread held, never
// writes a record of the parent, and either traces its own launches or says on
// standard error that it cannot.
class ForkFromBusyParent : public ForkedSession, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int kForks = 12;
    static constexpr int kChildLaunches = 100;

    void RunChild(int n) {
        alarm(30);
        const int fd = open((dir_ + "/child" + std::to_string(n) + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
        InitOptions c = Options("child" + std::to_string(n));
        c.backend = BackendKind::Auto;
        c.profiling_engine = ProfilingEngine::None;
        if (!init(c)) _exit(5);
        {
            ScopedMonitor s("child");
            for (int i = 0; i < kChildLaunches; ++i)
                if (cudaLaunchKernel(ForkKernelFn(), dim3(1), dim3(32), nullptr, 0, nullptr) != cudaSuccess) _exit(3);
        }
        if (cudaDeviceSynchronize() != cudaSuccess) _exit(4);
        shutdown();
        _exit(0);
    }

    ChildFiles Read(int n) {
        ChildFiles f;
        const std::string name = "child" + std::to_string(n);
        for (const auto& b : Lines(name, "device", "kernel_event_batch")) f.kernel_rows += b["rows"].size();
        for (const char* channel : {"device", "scope", "system"})
            if (ReadAll(File(name, channel)).find("kern_t") != std::string::npos) f.parent_scope = true;
        f.stderr_text = ReadAll(dir_ + "/" + name + ".err");
        return f;
    }
};

TEST_P(ForkFromBusyParent, ChildTracesOnlyItsOwnWorkOrSaysItCannot) {
    const bool parent_session = GetParam();
    InitOptions o = StackParentOptions();
    if (parent_session) {
        ASSERT_TRUE(init(o));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> launchers;
    for (int t = 0; t < 16; ++t)
        launchers.emplace_back([&stop, t] {
            ScopedMonitor outer("parent");
            while (!stop.load()) {
                ScopedMonitor s("kern_t" + std::to_string(t));
                (void)cudaLaunchKernel(ForkKernelFn(), dim3(1), dim3(32), nullptr, 0, nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the parent's records fill the ring
    std::vector<int> statuses;
    for (int n = 0; n < kForks; ++n) {
        testing::ChildProcess child = testing::ChildProcess::Fork();
        if (child.isChild()) RunChild(n);
        statuses.push_back(child.wait(std::chrono::seconds(120)));
    }
    stop.store(true);
    for (auto& t : launchers) t.join();
    if (parent_session) shutdown();
    for (int n = 0; n < kForks; ++n) {
        SCOPED_TRACE("child " + std::to_string(n));
        const int status = statuses[static_cast<size_t>(n)];
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? " (hung)" : "");
        const ChildFiles f = Read(n);
        EXPECT_FALSE(f.parent_scope) << "a parent's record in the child's files";
        EXPECT_EQ(Lines("child" + std::to_string(n), "system", "shutdown").size(), 1u);
        if (parent_session) {
            // The parent's subscription outlives the fork: CUPTI refuses the child's.
            EXPECT_EQ(f.kernel_rows, 0u);
            EXPECT_NE(f.stderr_text.find("[MERVO] CUPTI refused the subscription"), std::string::npos) << f.stderr_text;
        } else {
            EXPECT_EQ(f.kernel_rows, static_cast<size_t>(kChildLaunches));
            EXPECT_EQ(f.stderr_text, "");
        }
    }
    simgpu_reset();
}

INSTANTIATE_TEST_SUITE_P(ParentSession, ForkFromBusyParent, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "open" : "none"; });

// The loader's objects counted by dl_iterate_phdr, which takes the loader's
// write lock: a child that inherited the lock held never gets past it.
int LoadedObjects() {
    int n = 0;
    dl_iterate_phdr([](dl_phdr_info*, size_t, void* count) { return ++*static_cast<int*>(count), 0; }, &n);
    return n;
}

// Launching threads whose every launch walks its stack (and so asks the
// loader for its counts) under a session that names stacks: forks taken
// meanwhile leave no child the loader's lock held by one of them. Each child
// asks the loader itself and then runs a session that names its own stacks.
TEST_F(ForkedSession, ChildOfAParentWalkingStacksFindsTheLoaderFree) {
    InitOptions o = StackParentOptions();
    InitOptions c = o;
    c.log_path = dir_ + "/child.log";
    ASSERT_TRUE(init(o));
    std::atomic<bool> stop{false};
    std::vector<std::thread> launchers;
    for (int t = 0; t < 16; ++t)
        launchers.emplace_back([&stop] {
            while (!stop.load()) {
                (void)cudaLaunchKernel(ForkKernelFn(), dim3(1), dim3(32), nullptr, 0, nullptr);
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // paced, as above
            }
        });
    std::string failed;
    for (int f = 0; f < 40 && failed.empty(); ++f) {
        testing::ChildProcess child = testing::ChildProcess::Fork();
        if (child.isChild()) {
            alarm(30);
            const int fd = open((dir_ + "/child.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDERR_FILENO);  // CUPTI refuses the child's subscription, which it says
            close(fd);
            if (LoadedObjects() == 0) _exit(3);
            LaunchInOwnSessionAndExit(c);
        }
        bool ended_itself = true;
        const int status = child.wait(std::chrono::seconds(120), &ended_itself);
        if (!ended_itself || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = "fork " + std::to_string(f) + ": status " + std::to_string(status) +
                     (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? " (its alarm: hung)" : "") +
                     (ended_itself ? "" : " (still running after 120 s)");
    }
    stop.store(true);
    for (auto& t : launchers) t.join();
    shutdown();
    EXPECT_EQ(failed, "");
    simgpu_reset();
}

// A thread of the program inside the loader at the fork (its dl_iterate_phdr
// callback still running) leaves the child the loader's lock held for good.
// The child's init may then never end, but never where it blocks the
// program's signals: the child's own alarm ends it, or it ends by itself.
class LoaderHeldAtFork : public ForkedSession, public ::testing::WithParamInterface<bool> {};

TEST_P(LoaderHeldAtFork, ChildIsNeverStuckWithItsSignalsBlocked) {
    const bool names_stacks = GetParam();
    InitOptions c = StackParentOptions("child", names_stacks);
    {
        // A session of the parent's first, with one on the parent's threads:
        // what a process does once (its libraries opened, its launch path
        // bound) the child has from it.
        InitOptions o = c;
        o.log_path = dir_ + "/parent.log";
        ASSERT_TRUE(init(o));
        (void)cudaLaunchKernel(ForkKernelFn(), dim3(1), dim3(32), nullptr, 0, nullptr);
        shutdown();
    }
    struct Holder {
        std::mutex mutex;
        std::condition_variable cv;
        bool inside = false;
        bool release = false;
    } holder;
    std::thread inLoader([&holder] {
        dl_iterate_phdr(
            [](dl_phdr_info*, size_t, void* data) {
                auto& h = *static_cast<Holder*>(data);
                std::unique_lock<std::mutex> lock(h.mutex);
                h.inside = true;
                h.cv.notify_all();
                h.cv.wait(lock, [&h] { return h.release; });
                return 1;
            },
            &holder);
    });
    {
        std::unique_lock<std::mutex> lock(holder.mutex);
        holder.cv.wait(lock, [&holder] { return holder.inside; });
    }
    testing::ChildProcess child = testing::ChildProcess::Fork();
    if (child.isChild()) {
        alarm(names_stacks ? 5 : 60);
        LaunchInOwnSessionAndExit(c);
    }
    bool ended_itself = true;
    const int status = child.wait(std::chrono::seconds(120), &ended_itself);
    {
        std::lock_guard<std::mutex> lock(holder.mutex);
        holder.release = true;
    }
    holder.cv.notify_all();
    inLoader.join();
    EXPECT_TRUE(ended_itself) << "the child's alarm did not end it";
    if (names_stacks) {
        // Its launches walk their stacks, which asks the loader: its alarm may end it there.
        const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(exited || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)) << "status " << status;
    } else {
        // A session that names no stacks has no need of the loader's lock.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    simgpu_reset();
}

INSTANTIATE_TEST_SUITE_P(ChildSession, LoaderHeldAtFork, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "names_stacks" : "no_stacks"; });

}  // namespace
}  // namespace mervo
