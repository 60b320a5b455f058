// A program that starts a session and launches from several threads on the
// simulated GPU, for file_limits_test, which runs it as separate processes
// under a file size limit, two at once on one log path, or with its file
// removed mid-run, or with the descriptors and directory of a program that
// closes and opens files behind the session.
//
//   file_limits_program <log_path> <threads> <rounds> [<sync dir> [<step>]]
//
// Each round launches three kernels and two copies. With a sync dir the
// program, once its session is open, creates <sync dir>/ready.<pid>, waits for
// <sync dir>/go, and then keeps launching after its rounds until
// <sync dir>/stop appears. Before ending it prints "launched <kernels>".
//
// With a step the sync dir is only where the program keeps its own files, and
// it does what launchers and daemons do around the session (see Steps below);
// what it saw goes to <sync dir>/result.txt.

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mervo/mervo.h"
#include "sample_module.h"

namespace {

using LaunchFn = mervo::testing::SampleLaunchFn;

bool WaitForFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// "close-behind": after init every descriptor above 2 is closed and the
//   program opens its own data file (and ten more descriptors of it, at the
//   lowest free numbers), writing 100 records into it while its threads
//   launch, and 30 more after shutdown.
// "stdio-closed": 0-2 closed before init; the program writes a line to fd 1
//   after init, then dups /dev/null onto 0-2 and launches.
// "chdir": init with the relative log path given, then chdir into
//   <sync dir>/elsewhere, and launches after more than the files' presence check
//   interval.
// In the first two, once the session has named the launching frames (its
// symbol reader has read the program's objects), the descriptors that an exec
// of the program's would inherit, other than its own, are counted.
struct Steps {
    std::string step, dir;
    int data_fd = -1;
    std::vector<int> copies;  // of data_fd
    int failed_writes = 0;
    std::string result;

    // The open descriptor numbers above 2, other than the listing's own.
    static std::vector<int> OpenNumbers() {
        std::vector<int> out;
        DIR* d = ::opendir("/proc/self/fd");
        if (d == nullptr) return out;
        while (const dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) out.push_back(fd);
        }
        ::closedir(d);
        return out;
    }
    std::vector<int> open_before_init;

    void beforeInit() {
        open_before_init = OpenNumbers();
        if (step == "stdio-closed")
            for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    }
    void afterInit() {
        if (step == "close-behind") {
            std::vector<int> sessions;
            for (const int fd : OpenNumbers())
                if (std::find(open_before_init.begin(), open_before_init.end(), fd) == open_before_init.end())
                    sessions.push_back(fd);
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            data_fd = ::open((dir + "/data.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            for (int i = 0; i < 10; ++i) copies.push_back(::dup(data_fd));
            // A number of the session's that the program now holds: until the
            // session sees it is no longer its file, its lines could land there.
            int reused = 0;
            for (const int fd : sessions)
                reused += fd == data_fd || std::find(copies.begin(), copies.end(), fd) != copies.end();
            result += "session numbers " + std::to_string(sessions.size()) + " reused " + std::to_string(reused) + "\n";
        } else if (step == "stdio-closed") {
            const char line[] = "program line\n";
            (void)!::write(1, line, sizeof line - 1);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd)
                if (fd != null) ::dup2(null, fd);
            if (null > 2) ::close(null);
        } else if (step == "chdir") {
            ::mkdir((dir + "/elsewhere").c_str(), 0755);
            if (::chdir((dir + "/elsewhere").c_str()) != 0) result += "chdir failed\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
    }
    void record(int n) {
        const std::string line = "record " + std::to_string(n) + "\n";
        if (data_fd >= 0 && ::write(data_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ++failed_writes;
    }
    void whileLaunching() {
        if (step == "close-behind")
            for (int i = 0; i < 100; ++i) record(i);
    }
    // Descriptors without close-on-exec (number, device, inode), other than 0-2.
    static std::vector<std::array<uint64_t, 3>> Inheritable() {
        std::vector<std::array<uint64_t, 3>> out;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::atoi(e.path().filename().c_str());
            const int flags = ::fcntl(fd, F_GETFD);
            struct stat st {};
            if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0 || ::fstat(fd, &st) != 0) continue;
            out.push_back({static_cast<uint64_t>(fd), st.st_dev, st.st_ino});
        }
        return out;
    }
    std::vector<std::array<uint64_t, 3>> inherited_at_start = Inheritable();  // the test's, not the session's
    // Of those, the ones that are neither the program's own nor there before init.
    int inheritable(std::string& which) const {
        int n = 0;
        for (const auto& d : Inheritable()) {
            const int fd = static_cast<int>(d[0]);
            if (fd == data_fd || std::find(copies.begin(), copies.end(), fd) != copies.end()) continue;
            if (std::find(inherited_at_start.begin(), inherited_at_start.end(), d) != inherited_at_start.end()) continue;
            ++n;  // the listing's own descriptor is close-on-exec
            std::error_code ec;
            which += " " + std::to_string(fd) + "=" +
                     std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
        }
        return n;
    }
    void beforeShutdown(const std::string& log_path) {
        if (step != "close-behind" && step != "stdio-closed") return;
        const std::string device = log_path.substr(0, log_path.size() - 4) + ".device.log";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::ifstream in(device);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("main::{lambda") != std::string::npos) break;
            if (std::chrono::steady_clock::now() > deadline) {
                result += "frames not named\n";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string which;
        const int n = inheritable(which);
        result += "inheritable " + std::to_string(n) + "\n" + (n > 0 ? "those:" + which + "\n" : "");
    }
    void afterShutdown(long kernels) {
        if (step.empty()) return;
        if (step == "close-behind") {
            for (int i = 100; i < 130; ++i) record(i);
            result += "failed writes " + std::to_string(failed_writes) + "\n";
            struct stat data {};
            ::fstat(data_fd, &data);
            int kept = 0;
            for (const int fd : copies) {
                struct stat st {};
                kept += ::fstat(fd, &st) == 0 && st.st_ino == data.st_ino && st.st_dev == data.st_dev;
            }
            result += "copies kept " + std::to_string(kept) + "\n";
        }
        if (step == "stdio-closed") {
            // Still the program's /dev/null, each of them.
            struct stat null {};
            ::stat("/dev/null", &null);
            int kept = 0;
            for (int fd = 0; fd <= 2; ++fd) {
                struct stat st {};
                kept += ::fstat(fd, &st) == 0 && st.st_rdev == null.st_rdev && S_ISCHR(st.st_mode);
            }
            result += "null streams " + std::to_string(kept) + "\n";
        }
        result += "launched " + std::to_string(kernels) + "\n";
        const int out = ::open((dir + "/result.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)!::write(out, result.data(), result.size());
        ::close(out);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: file_limits_program <log_path> <threads> <rounds> [<sync dir> [<step>]]\n");
        return 2;
    }
    const auto launch = mervo::testing::LoadSampleLaunch();
    if (launch == nullptr) return 2;
    const int threads = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    Steps steps;
    steps.step = argc == 6 ? argv[5] : "";
    steps.dir = argc >= 5 ? argv[4] : "";
    const std::string sync = argc == 5 ? argv[4] : "";

    mervo::InitOptions o;
    o.app_name = "limits";
    o.log_path = argv[1];
    o.profiling_engine = mervo::ProfilingEngine::None;
    // Call stacks open the program's objects to name its frames.
    o.enable_stack_trace = steps.step == "stdio-closed" || steps.step == "close-behind";
    steps.beforeInit();
    if (!mervo::init(o)) return 4;
    steps.afterInit();
    if (!sync.empty()) {
        std::ofstream(sync + "/ready." + std::to_string(getpid())) << "ready\n";
        if (!WaitForFile(sync + "/go")) return 5;
    }

    std::atomic<long> kernels{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> launchers;
    for (int t = 0; t < threads; ++t)
        launchers.emplace_back([&] {
            for (int i = 0; i < rounds || (!sync.empty() && !std::filesystem::exists(sync + "/stop")); ++i) {
                if (launch(256) != 0) {
                    failed = true;
                    return;
                }
                kernels.fetch_add(3);
            }
        });
    steps.whileLaunching();
    for (auto& th : launchers) th.join();
    steps.beforeShutdown(argv[1]);
    mervo::shutdown();
    steps.afterShutdown(kernels.load());
    std::printf("launched %ld\n", kernels.load());
    return failed ? 6 : 0;
}
