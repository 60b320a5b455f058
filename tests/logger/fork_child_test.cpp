// A child forked from a writing process that never execs and lives on (a data
// loader's worker): it holds none of the parent's channel files, so the
// parent's next session on the same base holds and rotates them, and says
// nothing false about another process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/logger/files/file_sink.h"
#include "core/logger/logger.h"
#include "logger/log_files.h"

namespace mervo {
namespace {

// A forked child that waits until its pipe closes (or 60 s pass), killed and
// reaped on every path out of the test.
class LivingChild {
public:
    LivingChild() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            alarm(60);
            char c;
            while (read(fds[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(fds[0]);
        release_ = fds[1];
    }
    ~LivingChild() {
        if (release_ >= 0) close(release_);
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    LivingChild(const LivingChild&) = delete;
    LivingChild& operator=(const LivingChild&) = delete;
    bool started() const { return pid_ > 0; }
    // Still running (not yet reaped).
    bool alive() const {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

Logger::Options Small(const std::string& base) {
    Logger::Options o;
    o.base_path = base;
    o.max_file_bytes = 64 * 1024;
    o.max_rotated_files = 100;
    o.compress = true;
    return o;
}

void WriteKiB(Logger& logger, size_t kib) {
    const std::string pad(1000, 'x');
    for (size_t i = 0; i < kib; ++i)
        logger.write(RenderedLine("{\"type\":\"t\",\"i\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}",
                                  Channel::All));
}

// Forked with the first session's files open, or with its writers in the
// middle of their lines: the second session holds and rotates every file.
TEST(ForkChild, ALivingChildHoldsNoneOfTheParentsFiles) {
    for (const bool writing : {false, true}) {
        SCOPED_TRACE(writing ? "forked while lines are being written" : "forked between lines");
        testing::TempDir dir;
        const std::string base = dir.file("run.log");
        auto first = std::make_unique<Logger>();
        ASSERT_TRUE(first->open(Small(base)));
        WriteKiB(*first, writing ? 40 : 1);
        LivingChild child;
        ASSERT_TRUE(child.started());
        first->close();
        first.reset();

        ::testing::internal::CaptureStderr();
        Logger second;
        ASSERT_TRUE(second.open(Small(base)));
        WriteKiB(second, 200);  // about three limits
        second.close();
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(child.alive());
        EXPECT_EQ(told.find("another running process"), std::string::npos) << told;
        for (const char* channel : {"device", "scope", "system"}) {
            SCOPED_TRACE(channel);
            const std::string rotated = dir.file(std::string("run.") + channel + ".1.log.gz");
            EXPECT_TRUE(testing::exists(rotated));
        }
        EXPECT_EQ(second.linesNotWritten(), 0u);
    }
}

}  // namespace
}  // namespace mervo
