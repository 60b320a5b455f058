#pragma once
// Runs a program the way a user puts a tool into it: LD_PRELOAD of a library
// that starts a session at load, in a directory of its own, standard error
// kept in a file there. The child is killed and reaped on every path.

#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mervo::testing {

struct ProgramRun {
    int status = -1;  // exit code; 128 + signal; -1 when it could not start or was killed at the time limit
    std::string err;  // its standard error
};

// A sanitizer's runtime this process runs with, which must come first in a
// child's preload list as well; empty without one.
inline std::string SanitizerRuntime() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.find("/libasan.so") != std::string::npos || name.find("/libtsan.so") != std::string::npos) {
                *static_cast<std::string*>(data) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

inline ProgramRun RunPreloaded(const std::string& program, const std::string& preload, const std::filesystem::path& dir,
                               const std::vector<std::string>& extraEnv,
                               std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    const std::string sanitizer = SanitizerRuntime();
    env.push_back("LD_PRELOAD=" + (sanitizer.empty() ? preload : sanitizer + ":" + preload));
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    const std::string errFile = (dir / "stderr.txt").string();

    ProgramRun run;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return run;
    pid_t pid = -1;
    const bool ready = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) == 0 &&
                       posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                                        O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0;
    const int rc = ready ? posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool ended = false;
    while (!ended) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && std::chrono::steady_clock::now() > deadline) break;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::ifstream in(errFile);
    run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(errFile);
    return run;
}

}  // namespace mervo::testing
