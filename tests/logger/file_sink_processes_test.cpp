// Two processes writing one log base at the same time (the ranks of a job
// sharing one configuration), with and without rotation: every line arrives
// whole and exactly once, every compressed file reads whole, and what a
// process could not keep it counts.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/logger/files/channel_queue.h"
#include "core/logger/files/file_sink.h"
#include "core/logger/logger.h"
#include "logger/log_files.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 4;
constexpr int kLines = 600;

// Lengths around the sizes where a buffered stream splits its writes.
size_t padOf(int i) {
    static const size_t kPads[] = {20, 1100, 200, 3000, 1023, 50, 1500};
    return kPads[i % 7];
}

std::string lineOf(int proc, int thread, int i) {
    return "{\"p\":" + std::to_string(proc) + ",\"t\":" + std::to_string(thread) + ",\"i\":" + std::to_string(i) +
           ",\"pad\":\"" + std::string(padOf(i), 'x') + "\"}";
}

// The key of a whole line of lineOf, or "" for anything else.
std::string keyOf(const std::string& line) {
    int p = -1, t = -1, i = -1, n = 0;
    if (std::sscanf(line.c_str(), "{\"p\":%d,\"t\":%d,\"i\":%d,\"pad\":\"%n", &p, &t, &i, &n) != 3 || n == 0)
        return "";
    if (line != lineOf(p, t, i)) return "";
    return std::to_string(p) + "." + std::to_string(t) + "." + std::to_string(i);
}

// One writing process: opens the base, waits for the start, writes, and
// leaves what it could not keep in <dir>/counts.<proc>.
[[noreturn]] void writer(const std::string& dir, int proc, uint64_t max_bytes, int ready_fd, int go_fd) {
    alarm(120);  // a hang shows up as a signal
    if (!std::freopen((dir + "/stderr." + std::to_string(proc)).c_str(), "w", stderr)) _exit(2);
    auto logger = std::make_shared<Logger>();
    Logger::Options o;
    o.base_path = dir + "/run.log";
    o.max_file_bytes = max_bytes;
    o.max_rotated_files = 10000;  // nothing is deleted
    o.compress = true;
    if (!logger->open(o)) _exit(3);
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) _exit(4);
    if (read(go_fd, &c, 1) < 0) _exit(5);  // returns at the parent's close
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ChannelQueue::WaitForRoomOnThisThread();  // as the collector's thread does
            for (int i = 0; i < kLines; ++i) {
                logger->write(RenderedLine(lineOf(proc, t, i), Channel::Device));
                // Paced, so that both processes write across many rotations.
                if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    for (auto& th : threads) th.join();
    logger->close();
    std::ofstream(dir + "/counts." + std::to_string(proc))
        << logger->linesNotWritten() << " " << logger->linesRotatedOut() << "\n";
    _exit(0);
}

TEST(FileSinkProcesses, TwoProcessesOnOneBaseKeepEveryLineOnce) {
    struct Case {
        const char* what;
        uint64_t max_bytes;
    } cases[] = {{"no rotation", 0}, {"rotation", 64 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const std::string d = dir.path().string();
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        std::vector<testing::ChildProcess> children;  // killed and reaped on every path out
        for (int p = 0; p < 2; ++p) {
            children.push_back(testing::ChildProcess::Fork());
            ASSERT_GE(children.back().pid(), 0);
            if (children.back().isChild()) {
                close(ready[0]);
                close(go[1]);
                writer(d, p, c.max_bytes, ready[1], go[0]);
            }
        }
        close(ready[1]);
        close(go[0]);
        char buf[2];
        // Both have their files open before either writes.
        size_t got = 0;
        while (got < 2) {
            const ssize_t n = read(ready[0], buf + got, 2 - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(ready[0]);
        close(go[1]);
        for (testing::ChildProcess& child : children) {
            const int status = child.wait(std::chrono::seconds(120));
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            ASSERT_EQ(WEXITSTATUS(status), 0);
        }
        ASSERT_EQ(got, 2u);

        std::map<std::string, int> seen;
        size_t broken = 0;
        std::vector<size_t> rotated_sizes;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("run.", 0) != 0) continue;
            // The other channels hold nothing; none of their files may be broken either.
            if (name.rfind("run.device.", 0) != 0) {
                EXPECT_TRUE(name == "run.scope.log" || name == "run.system.log") << name;
                continue;
            }
            const std::string path = entry.path().string();
            std::string text;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
                EXPECT_EQ(std::system(("gzip -t '" + path + "'").c_str()), 0) << name;
                text = testing::readGz(path);
                rotated_sizes.push_back(text.size());
            } else {
                // Every rotated file is compressed in the end.
                EXPECT_EQ(name, "run.device.log");
                text = testing::readFile(path);
            }
            for (const std::string& line : testing::splitLines(text)) {
                const std::string key = keyOf(line);
                if (key.empty())
                    ++broken;
                else
                    ++seen[key];
            }
        }
        EXPECT_EQ(broken, 0u);
        // The process that came second says so.
        const std::string told = testing::readFile(d + "/stderr.0") + testing::readFile(d + "/stderr.1");
        EXPECT_NE(told.find("is being written by another running process"), std::string::npos) << told;
        if (c.max_bytes != 0) {
            // Each file is rotated at the limit, counting both processes'
            // lines, never early (a second process rotating the other's fresh
            // file). It may grow past it while the holder waits (for gzip, or
            // for lines of its own to write).
            ASSERT_FALSE(rotated_sizes.empty());
            for (size_t size : rotated_sizes) EXPECT_GE(size, c.max_bytes - 4096);
        }
        for (int p = 0; p < 2; ++p) {
            uint64_t not_written = 0, rotated_out = 0;
            std::ifstream(d + "/counts." + std::to_string(p)) >> not_written >> rotated_out;
            uint64_t kept = 0, twice = 0;
            for (int t = 0; t < kThreads; ++t)
                for (int i = 0; i < kLines; ++i) {
                    const auto it = seen.find(std::to_string(p) + "." + std::to_string(t) + "." + std::to_string(i));
                    if (it == seen.end()) continue;
                    ++kept;
                    twice += it->second > 1;
                }
            EXPECT_EQ(twice, 0u) << "process " << p;
            EXPECT_EQ(kept + not_written + rotated_out, uint64_t{kThreads * kLines}) << "process " << p;
            EXPECT_EQ(not_written + rotated_out, 0u) << "process " << p;
        }
    }
}

// Two channels on one base in one process hold their own open files, as two
// processes do. The one that shares the file follows the holder's rotations
// to the file at the path, and learns from the holder how many of them moved
// its line up while it wrote nothing, so that a line they deleted is counted,
// and one they kept is not.
TEST(FileSinkProcesses, ASharingWriterCountsItsLinesRotatedOutWhileIdle) {
    struct Case {
        int rotations;
        uint64_t rotated_out;         // of the other's one line
        uint64_t holder_rotated_out;  // of the holder's, one per file
    } cases[] = {{1, 0, 0}, {2, 0, 0}, {3, 1, 0}, {7, 1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotations);
        testing::TempDir dir;
        Logger::Options o;
        o.base_path = dir.file("run.log");
        o.max_file_bytes = 100;
        o.max_rotated_files = 2;
        o.compress = false;
        ::testing::internal::CaptureStderr();
        FileLogSink::FileChannel holder("device", o);
        FileLogSink::FileChannel other("device", o);
        ASSERT_TRUE(other.sharesFile());
        other.write(std::string(40, 'o'));
        // Each line of the holder fills a file: one rotation per line.
        for (int i = 0; i < c.rotations; ++i) holder.write(std::string(90, 'h'));
        other.write(std::string(10, 'x'));  // follows the holder to its file
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::readFile(dir.file("run.device.log")),
                  std::string(90, 'h') + "\n" + std::string(10, 'x') + "\n");
        EXPECT_EQ(other.linesRotatedOut(), c.rotated_out);
        EXPECT_EQ(holder.linesRotatedOut(), c.holder_rotated_out);
        EXPECT_EQ(other.linesNotWritten() + holder.linesNotWritten(), 0u);
    }
}

}  // namespace
}  // namespace mervo
