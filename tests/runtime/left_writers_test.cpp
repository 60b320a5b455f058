// Sessions one after another on a file that takes nothing (a pipe with a
// reader that never reads): the first leaves its writer blocked in it, and no
// later session adds another, so threads and descriptors stay bounded however
// many sessions come. Each later session says once why it does not open the
// file and counts its lines for it; the rest of its files are whole.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/util/debug_logger.h"
#include "runtime/session_fixture.h"
#include "runtime/stderr_capture.h"

namespace mervo {
namespace {

size_t Entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
size_t Threads() { return Entries("/proc/self/task"); }
size_t Descriptors() { return Entries("/proc/self/fd"); }

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

class LeftWriters : public testing::SessionDir {
protected:
    void TearDown() override {
        shutdown();
        // The reader goes: the writer left blocked fails its write and ends.
        if (reader_ >= 0) close(reader_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Threads() > threads_before_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SessionDir::TearDown();
    }
    int reader_ = -1;
    size_t threads_before_ = 0;
};

TEST_F(LeftWriters, AFileThatTakesNothingHoldsOneWriterAcrossFiftySessions) {
    DebugLogger::setEnabled(false);
    threads_before_ = Threads();
    const std::string fifo = File("run", "system");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    reader_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
    {
        // Full from the start: every write into it blocks.
        const int fill = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fill, 0);
        const std::string block(4096, 'x');
        while (write(fill, block.data(), block.size()) > 0) {
        }
        close(fill);
    }
    constexpr int kSessions = 50;
    size_t threads_after_first = 0, fds_after_first = 0;
    std::string told;
    {
        StderrCapture err(dir_ + "/sessions.err");
        for (int s = 0; s < kSessions; ++s) {
            ASSERT_TRUE(init(Options()));
            systemStart("phase");
            systemStop("phase");
            shutdown();
            if (s == 0) {
                threads_after_first = Threads();
                fds_after_first = Descriptors();
            }
        }
        told = err.text();
    }
    EXPECT_LE(Threads(), threads_after_first) << told;
    EXPECT_LE(Descriptors(), fds_after_first) << told;
    const std::string why = "[MERVO] log file " + fifo + " still holds a writer of an earlier session";
    EXPECT_EQ(CountOf(told, why), static_cast<size_t>(kSessions - 1)) << told;
    EXPECT_EQ(CountOf(told, " did not take its last lines in time"), 1u) << told;
    // Every session's "shutdown" line is in the device file, each later one
    // counting what the system file did not get.
    const auto ends = Lines("run", "device", "shutdown");
    ASSERT_EQ(ends.size(), static_cast<size_t>(kSessions));
    for (size_t s = 1; s < ends.size(); ++s) EXPECT_GE(ends[s]["dropped"]["write_failed"].as_int(0), 3) << s;
    EXPECT_EQ(Lines("run", "device", "job_start").size(), static_cast<size_t>(kSessions));
}

}  // namespace
}  // namespace mervo
