// Programs that end without shutdown, or call it while the process exits, run as
// separate processes on the simulated GPU: they keep their exit code, do not
// crash or hang, and every kernel launched before the end is in the device file,
// with the session's closing line.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "json/json.h"

namespace {

struct Outcome {
    bool exited = false;  // false: killed by a signal or by the time limit
    int code = -1;
    int signal = 0;
    std::string out;
};

// Runs argv with stdout (and stderr, when asked) captured; a run still going
// after `limit` is killed.
Outcome RunProgram(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(120),
                   bool with_stderr = false) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    mervo::testing::ChildProcess child = mervo::testing::ChildProcess::Fork();
    if (child.isChild()) {
        dup2(pipefd[1], 1);
        if (with_stderr) dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    Outcome o;
    std::thread reader([&] {
        char buf[256];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
    });
    bool ended_itself = true;
    const int status = child.wait(limit, &ended_itself);
    if (!ended_itself) {
        reader.join();
        close(pipefd[0]);
        o.out += "[killed: still running at the time limit]";
        return o;
    }
    reader.join();
    close(pipefd[0]);
    o.exited = WIFEXITED(status);
    o.code = o.exited ? WEXITSTATUS(status) : -1;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return o;
}

long Launched(const std::string& out) {
    const size_t at = out.find("launched ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 9));
}

struct DeviceFile {
    long kernel_rows = 0;
    bool shutdown_line = false;
    long dropped = 0;  // the sum of the "shutdown" lines' counts of lost records
};

DeviceFile Read(const std::string& base) {
    DeviceFile f;
    for (const auto& line : mervo::json::loadJsonLines(base + ".device.log")) {
        if (line["type"].get_string() == "kernel_event_batch")
            f.kernel_rows += static_cast<long>(line["rows"].get_array().size());
        if (line["type"].get_string() != "shutdown") continue;
        f.shutdown_line = true;
        for (const auto& [name, count] : line["dropped"]) f.dropped += count.as_int(0);
    }
    return f;
}

struct Case {
    const char* engine;
    const char* where;
    const char* how;
    int expected_code;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.engine << " " << c.where << " " << c.how; }

// Each run's files go to a directory of its own.
template <class Param>
class InTempDir : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mervo_exit_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

class ExitWithoutShutdown : public InTempDir<Case> {};

TEST_P(ExitWithoutShutdown, KeepsTheExitCodeAndEveryKernel) {
    const Case& c = GetParam();
    const std::string base = dir_ + "/run";
    const Outcome o = RunProgram({MERVO_EXIT_PROGRAM, base + ".log", c.engine, c.where, c.how, "40"});
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
    EXPECT_EQ(o.code, c.expected_code) << o.out;
    const long launched = Launched(o.out);
    ASSERT_GT(launched, 0) << o.out;
    const DeviceFile f = Read(base);
    if (std::string(c.how) == "load") {
        EXPECT_GE(f.kernel_rows, launched);  // launches after the report are extra
    } else {
        EXPECT_EQ(f.kernel_rows, launched);
    }
    EXPECT_TRUE(f.shutdown_line);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.engine) + "_" + info.param.where + "_" + info.param.how;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitWithoutShutdown,
                         ::testing::Values(Case{"default", "main", "return", 0}, Case{"none", "main", "return", 0},
                                           Case{"default", "worker", "return", 0},
                                           Case{"none", "worker", "return", 0},
                                           Case{"default", "main", "exit_worker", 7},
                                           Case{"none", "main", "exit_worker", 7},
                                           Case{"default", "main", "load", 0}, Case{"none", "main", "load", 0}),
                         CaseName);

// A worker forks, with the session open or ended, while two threads launch; in
// the child that worker returns, and glibc exits the child with 0 from its last
// thread: the client's exit step never waits for a thread that is itself in exit.
class ChildReturnsFromItsThread : public InTempDir<const char*> {};

// What a fork child copied and what an ended first thread held is reachable
// only from threads that are gone: the leak check's report is no fault here.
constexpr const char* kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1";

TEST_P(ChildReturnsFromItsThread, ExitsWithZeroAtOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer does not allow threads after a fork";
#endif
    const std::string base = dir_ + "/run";
    const Outcome o = RunProgram({"/usr/bin/env", kNoLeakCheck, MERVO_EXIT_PROGRAM, base + ".log", "none", "main",
                                  GetParam(), "1"});
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_NE(o.out.find("child 0\n"), std::string::npos) << o.out;
    EXPECT_TRUE(Read(base).shutdown_line);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ChildReturnsFromItsThread, ::testing::Values("fork_return", "fork_return_ended"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// main ends with pthread_exit while the program's threads go on, with the
// session open or ended: the process ends when the last of them does, with 0,
// and an open session has ended whole first. No thread of the client's (nor
// CUPTI's) keeps it alive.
class MainEndsWithPthreadExit : public InTempDir<const char*> {};

TEST_P(MainEndsWithPthreadExit, TheProcessEndsWithItsLastThread) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's own background thread keeps such a process alive";
#endif
    const std::string base = dir_ + "/run";
    const bool open = std::string(GetParam()) == "pthread_exit";
    const Outcome o = RunProgram({"/usr/bin/env", kNoLeakCheck, MERVO_EXIT_PROGRAM, base + ".log", "default", "main",
                                  GetParam(), "30"},
                                 std::chrono::seconds(60));
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(Launched(o.out), open ? 180 : 0) << o.out;
    const DeviceFile f = Read(base);
    EXPECT_EQ(f.kernel_rows, open ? 180 : 0);
    EXPECT_TRUE(f.shutdown_line);
}

INSTANTIATE_TEST_SUITE_P(Sessions, MainEndsWithPthreadExit, ::testing::Values("pthread_exit", "pthread_exit_ended"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Under an address-space limit (ulimit -v 350000) a session leaves the program
// room for a thread of its own, and keeps every kernel in what is left.
class AddressSpaceLimit : public ExitWithoutShutdown {};

TEST_F(AddressSpaceLimit, LeavesTheProgramRoomForAThread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs far more address space";
#endif
    const std::string base = dir_ + "/run";
    const Outcome o = RunProgram({MERVO_EXIT_PROGRAM, base + ".log", "default", "main", "address_limit", "20"},
                                 std::chrono::seconds(120), /*with_stderr=*/true);
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_NE(o.out.find("program thread ok\n"), std::string::npos) << o.out;
    const DeviceFile f = Read(base);
    EXPECT_TRUE(f.shutdown_line) << o.out;
    // The session's own room fits in what the limit leaves it: every kernel.
    EXPECT_EQ(f.kernel_rows, Launched(o.out)) << o.out;
    EXPECT_EQ(o.out.find("[MERVO] records lost in this session"), std::string::npos) << o.out;
}

// operator new fails once, at the Nth allocation the client makes (a preloaded
// shim), for N spread over a session's allocations from init to shutdown
// while two threads launch: the program never ends by std::terminate or a
// crash, and either init refuses the session in one line, or every kernel is
// written, or the loss is said.
class FailedAllocation : public ExitWithoutShutdown {};

long Allocations(const std::string& out) {
    const size_t at = out.find("allocations ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 12));
}

TEST_F(FailedAllocation, NeverEndsTheProgramNorLosesKernelsSilently) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer owns operator new";
#endif
    auto run = [&](long at) {
        const std::string base = dir_ + "/run" + std::to_string(at);
        return std::make_pair(base, RunProgram({"/usr/bin/env", std::string("LD_PRELOAD=") + MERVO_FAILING_NEW,
                                                "MERVO_FAIL_NEW_AT=" + std::to_string(at), MERVO_EXIT_PROGRAM,
                                                base + ".log", "none", "main", "fail_new", "10"},
                                               std::chrono::seconds(60), /*with_stderr=*/true));
    };
    const auto [base0, whole] = run(0);
    ASSERT_TRUE(whole.exited && whole.code == 0) << whole.out;
    const long points = Allocations(whole.out);
    ASSERT_GT(points, 0) << whole.out;
    const long step = std::max(1L, points / 48);
    int refused = 0, complete = 0, said = 0;
    for (long at = 1; at <= points; at += step) {
        SCOPED_TRACE(at);
        const auto [base, o] = run(at);
        EXPECT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
        if (!o.exited) continue;
        EXPECT_EQ(o.code, 0) << o.out;
        const bool told = o.out.find("[MERVO] ") != std::string::npos;
        if (o.out.find("init 0\n") != std::string::npos) {
            EXPECT_NE(o.out.find("[MERVO] init failed"), std::string::npos) << o.out;
            ++refused;
        } else if (Read(base).kernel_rows == Launched(o.out)) {
            ++complete;
        } else {
            const DeviceFile f = Read(base);
            EXPECT_TRUE(told) << f.kernel_rows << " of " << Launched(o.out) << " kernels, silently\n" << o.out;
            // Counted, when the session could still write its end.
            if (f.shutdown_line) {
                EXPECT_GE(f.kernel_rows + f.dropped, Launched(o.out)) << f.kernel_rows << " rows, " << f.dropped
                                                                      << " counted lost\n" << o.out;
            }
            ++said;
        }
    }
    std::printf("%ld allocations, every %ld: refused %d, complete %d, loss said %d\n", points, step, refused,
                complete, said);
}

// shutdown called from exit handlers, static and thread-local destructors (of
// the main thread at exit, of a worker as it ends) and a library's destructor:
// the calling thread's thread-local objects may be gone when the last records
// are delivered on it.
struct AtExitCase {
    const char* engine;
    const char* how;
};

void PrintTo(const AtExitCase& c, std::ostream* os) { *os << c.engine << " " << c.how; }

class ShutdownDuringExit : public InTempDir<AtExitCase> {};

TEST_P(ShutdownDuringExit, KeepsTheExitCodeAndEveryKernel) {
    const AtExitCase& c = GetParam();
    const std::string base = dir_ + "/run";
    const Outcome o = RunProgram({MERVO_SHUTDOWN_AT_EXIT_PROGRAM, base + ".log", c.engine, c.how, "50"});
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    ASSERT_EQ(Launched(o.out), 150) << o.out;
    const DeviceFile f = Read(base);
    EXPECT_EQ(f.kernel_rows, 150);
    EXPECT_TRUE(f.shutdown_line);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShutdownDuringExit,
                         ::testing::Values(AtExitCase{"none", "atexit"}, AtExitCase{"default", "atexit"},
                                           AtExitCase{"none", "static"}, AtExitCase{"default", "static"},
                                           AtExitCase{"none", "thread_local"}, AtExitCase{"default", "thread_local"},
                                           AtExitCase{"none", "library"}, AtExitCase{"default", "library"},
                                           AtExitCase{"none", "thread_exit"}, AtExitCase{"default", "thread_exit"}),
                         [](const ::testing::TestParamInfo<AtExitCase>& info) {
                             return std::string(info.param.engine) + "_" + info.param.how;
                         });

class EndingMeetsEnding : public ExitWithoutShutdown {};

TEST_F(EndingMeetsEnding, ExitWhileAnotherThreadShutsDown) {
    // The two ends of the session meet at a different point in each run.
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        const std::string base = dir_ + "/run" + std::to_string(run);
        const Outcome o = RunProgram({MERVO_EXIT_PROGRAM, base + ".log", "none", "main", "exit_shutdown", "2"});
        ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
        EXPECT_EQ(o.code, 7) << o.out;
        const DeviceFile f = Read(base);
        EXPECT_EQ(f.kernel_rows, Launched(o.out));
        EXPECT_TRUE(f.shutdown_line);
    }
}

TEST_F(EndingMeetsEnding, ExitKeepsItsBoundWhenAWriteBlocks) {
    // A channel file that is a FIFO whose reader never reads: the session's
    // writes block once the pipe is full, and its end at exit never finishes.
    const std::string base = dir_ + "/run";
    const std::string fifo = base + ".scope.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Outcome o = RunProgram({MERVO_EXIT_PROGRAM, base + ".log", "none", "main", "many_scopes", "2"},
                                 std::chrono::seconds(60));
    close(reader);
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
    EXPECT_EQ(o.code, 7) << o.out;
}

// Sessions started while the process exits, after the client's own objects of
// the first session have had their end: from an atexit handler registered
// before the first init, and from a static object's destructor. Each works
// whole, a second init after its shutdown too: its scope, the kernels it could
// launch (none once the CUDA runtime has unloaded) and its closing lines are
// in its files.
class SessionDuringExit : public InTempDir<const char*> {};

TEST_P(SessionDuringExit, WritesItsRowsAndClosingLines) {
    const std::string base = dir_ + "/run";
    const Outcome o = RunProgram({MERVO_INIT_AT_EXIT_PROGRAM, base, GetParam()});
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    for (const char* name : {"main", "exit0", "exit1"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(o.out.find(std::string(name) + ": started\n"), std::string::npos) << o.out;
        const std::string session = base + "-" + name;
        const size_t at = o.out.find(std::string(name) + ": launched ");
        ASSERT_NE(at, std::string::npos) << o.out;
        const DeviceFile f = Read(session);
        EXPECT_EQ(f.kernel_rows, std::stol(o.out.substr(at + std::strlen(name) + 11)));
        EXPECT_TRUE(f.shutdown_line);
        long scope_rows = 0;
        bool scope_shutdown = false;
        for (const auto& line : mervo::json::loadJsonLines(session + ".scope.log")) {
            if (line["type"].get_string() == "scope_event_batch")
                scope_rows += static_cast<long>(line["rows"].get_array().size());
            if (line["type"].get_string() == "shutdown") scope_shutdown = true;
        }
        EXPECT_EQ(scope_rows, 2);  // the scope's begin and end
        EXPECT_TRUE(scope_shutdown);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, SessionDuringExit, ::testing::Values("atexit", "static"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The same forms, but the exit code ends the session it finds open, starts
// another, launches in it from a thread of its own (the CUDA runtime's own
// end comes later) and leaves it open: nothing of the program ends it, so the
// client does, before the process goes.
class SessionLeftOpenDuringExit : public InTempDir<const char*> {};

TEST_P(SessionLeftOpenDuringExit, WritesItsRowsAndClosingLines) {
    const std::string base = dir_ + "/run";
    const Outcome o = RunProgram({MERVO_INIT_AT_EXIT_PROGRAM, base, GetParam(), "open"});
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    ASSERT_NE(o.out.find("exit0: started\n"), std::string::npos) << o.out;
    const size_t at = o.out.find("exit0: launched ");
    ASSERT_NE(at, std::string::npos) << o.out;
    const long launched = std::stol(o.out.substr(at + 16));
    EXPECT_EQ(launched, 102) << o.out;
    const std::string session = base + "-exit0";
    EXPECT_EQ(Read(session).kernel_rows, launched);
    for (const char* channel : {"device", "scope", "system"}) {
        SCOPED_TRACE(channel);
        const auto lines = mervo::json::loadJsonLines(session + "." + channel + ".log");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front()["type"].get_string(), "job_start");
        EXPECT_EQ(lines.back()["type"].get_string(), "shutdown");
    }
    long scope_rows = 0;
    for (const auto& line : mervo::json::loadJsonLines(session + ".scope.log"))
        if (line["type"].get_string() == "scope_event_batch")
            scope_rows += static_cast<long>(line["rows"].get_array().size());
    EXPECT_EQ(scope_rows, 2);
}

INSTANTIATE_TEST_SUITE_P(Forms, SessionLeftOpenDuringExit, ::testing::Values("atexit", "static"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// quick_exit runs no atexit handler and no destructor: the client's own
// quick-exit handler ends the session while eight threads go on launching.
// On a machine too slow for the exit bound (a sanitizer beside busy
// processes) the end is cut short, and that is said.
TEST_F(EndingMeetsEnding, QuickExitEndsTheSessionWhileThreadsLaunch) {
    const std::string base = dir_ + "/run";
    const Outcome o = RunProgram({MERVO_EXIT_PROGRAM, base + ".log", "none", "main", "quick_exit", "2000"},
                                 std::chrono::seconds(120), /*with_stderr=*/true);
    ASSERT_TRUE(o.exited) << "signal " << o.signal << "; output: " << o.out;
    EXPECT_EQ(o.code, 7) << o.out;
    const long launched = Launched(o.out);
    ASSERT_GT(launched, 0) << o.out;
    if (o.out.find("[MERVO] the process exits and monitoring did not end within 10 s: the session's last lines may "
                   "be missing from its files") != std::string::npos) {
        GTEST_SKIP() << "the end ran out of the exit bound, and said so";
    }
    EXPECT_GE(Read(base).kernel_rows, launched);  // launches after the report are extra
    for (const char* channel : {"device", "scope", "system"}) {
        SCOPED_TRACE(channel);
        const auto lines = mervo::json::loadJsonLines(base + "." + channel + ".log");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["type"].get_string(), "shutdown");
    }
}

// quick_exit from a SIGTERM handler, on a thread that was launching or
// allocating (inside malloc, a CUDA call or one of the client's callbacks):
// the client's quick-exit step does only what a handler may, so every run
// ends with the program's status within the exit bound.
TEST_F(EndingMeetsEnding, QuickExitFromASignalHandlerEndsWithItsStatus) {
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const std::string base = dir_ + "/run" + std::to_string(run);
        std::vector<std::string> args = {MERVO_EXIT_PROGRAM, base + ".log", "none", "main", "signal_quick_exit",
                                         "20"};
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        mervo::testing::ChildProcess child = mervo::testing::ChildProcess::Fork();
        if (child.isChild()) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char buf[256];
        ssize_t n;
        while (text.find("launched ") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        ASSERT_NE(text.find("launched "), std::string::npos) << text;
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
        // The exit bound is 10 s; the rest is room for a busy machine.
        bool ended_itself = false;
        const int status = child.wait(std::chrono::seconds(60), &ended_itself);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(out[0]);
        ASSERT_TRUE(ended_itself) << "still running 60 s after SIGTERM\n" << text;
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n" << text;
        EXPECT_EQ(WEXITSTATUS(status), 7) << text;
        // The session ended whole, or its end ran out of the bound and said so.
        const bool said = text.find("[MERVO] the process exits and monitoring did not end within 10 s") !=
                          std::string::npos;
        if (!said) {
            EXPECT_TRUE(Read(base).shutdown_line) << text;
        }
        std::printf("run %d: status %d after %.2f s%s\n", run, WEXITSTATUS(status), seconds,
                    said ? " (the end ran out of the bound, said)" : "");
    }
}

}  // namespace
