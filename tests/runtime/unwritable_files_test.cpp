// A session whose files cannot be written says so: init refuses when none of
// them opens, and files that cannot be opened or written later are told on
// standard error (debug output or not) and their lost lines counted at shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/util/debug_logger.h"
#include "core/monitor.h"
#include "core/runtime.h"
#include "logger/log_files.h"
#include "runtime/session_fixture.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using Unwritable = testing::SessionDir;

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// The count in the records-lost line's "N log lines not written", or -1.
long NotWrittenOnStderr(const std::string& text, const std::string& what = " log lines not written") {
    const size_t end = text.find(what);
    if (end == std::string::npos) return -1;
    const size_t start = text.rfind(' ', end - 1);
    return std::stol(text.substr(start + 1, end - start - 1));
}

// The lines the files lost after the "shutdown" line was made, told apart from its count.
long NotWrittenAtCloseOnStderr(const std::string& text) {
    return NotWrittenOnStderr(text, " more log lines not written at close (after the \"shutdown\" line, not counted "
                                    "in it)");
}

TEST_F(Unwritable, InitRefusesWhenNoFileCanBeOpened) {
    DebugLogger::setEnabled(false);
    struct Case {
        std::string log_path;
        const char* told;
    } cases[] = {
        {"/proc/mervo-run.log", "(No such file or directory): no session was started."},  // nothing can be created there
        {"/", "is not a file name"},
        {"/dev/null", "is not a file name"},
        {dir_, "is not a file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_path);
        // What a session would write beside a directory or device, to be removed if it appears.
        const std::string beside = c.log_path + ".device.log";
        const bool was_there = fs::exists(fs::symlink_status(beside));
        InitOptions o = Options();
        o.log_path = c.log_path;
        ::testing::internal::CaptureStderr();
        const bool started = init(o);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(started);
        EXPECT_EQ(runtime(), nullptr);
        EXPECT_FALSE(Monitor::IsInitialized());
        EXPECT_NE(err.find("[MERVO] "), std::string::npos) << err;  // told with debug output off
        EXPECT_EQ(err.find("[MERVO-ERROR]"), std::string::npos) << err;
        EXPECT_NE(err.find(c.told), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line, not one per file
        if (!was_there) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(beside)));
            for (const char* ch : {".device.log", ".scope.log", ".system.log"}) {
                std::error_code ec;
                fs::remove(c.log_path + ch, ec);
            }
        }
        shutdown();
    }
}

// One file cannot be opened and one cannot be written (disk full): the session
// runs on the third, tells both once, and counts every line they lost.
TEST_F(Unwritable, FilesThatFailAreToldOnceAndTheirLinesCounted) {
    DebugLogger::setEnabled(false);
    fs::create_directory(File("run", "scope"));
    if (!testing::makeFullDevice(File("run", "system"))) GTEST_SKIP() << "no device node can be made here";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init(Options()));
    systemStart("phase");  // a line for the system file
    shutdown();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, "[MERVO] cannot write log file " + File("run", "scope") + ": Is a directory"), 1u) << err;
    EXPECT_EQ(CountOf(err, "[MERVO] cannot write log file " + File("run", "system") + ": No space left on device"),
              1u)
        << err;

    const auto lines = Lines("run", "device", "shutdown");
    ASSERT_EQ(lines.size(), 1u);
    // job_start twice and system_start: what went wrong before the closing line.
    const int64_t before = lines[0]["dropped"]["write_failed"].as_int(-1);
    EXPECT_GE(before, 3);
    EXPECT_EQ(lines[0]["dropped"]["ring_buffer"].as_int(-1), 0);
    // Standard error gives the line's figure, and apart from it the closing
    // line, lost twice as well.
    EXPECT_EQ(NotWrittenOnStderr(err), before) << err;
    EXPECT_EQ(NotWrittenAtCloseOnStderr(err), 2) << err;

    // The report says so too (its input is short a file: it reports and fails).
    const std::string report = dir_ + "/report.txt";
    ::testing::internal::CaptureStderr();
    generateReportFromBase(dir_ + "/run.log", report);
    ::testing::internal::GetCapturedStderr();
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("  Log Lines Not Written: " + std::to_string(before) + "\n"), std::string::npos) << text;
}

// The file replaced under a running session: the channel finds out, says so
// and counts what it wrote into the removed file and can no longer write.
TEST_F(Unwritable, AFileReplacedMidRunIsToldAndCounted) {
    DebugLogger::setEnabled(false);
    ASSERT_TRUE(init(Options()));
    fs::remove(File("run", "system"));
    fs::create_directory(File("run", "system"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the channel looks once a second
    ::testing::internal::CaptureStderr();
    systemStart("phase");
    shutdown();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(err, "[MERVO] cannot write log file " + File("run", "system") + ": Is a directory"), 1u) << err;
    const auto lines = Lines("run", "device", "shutdown");
    ASSERT_EQ(lines.size(), 1u);
    // The "job_start" line went into the file removed since, and counts too.
    const std::string removed = "[MERVO] log file " + File("run", "system") + " was removed while being written: 1 line";
    EXPECT_EQ(CountOf(err, removed + " written into it"), 1u) << err;
    EXPECT_EQ(lines[0]["dropped"]["write_failed"].as_int(-1), 2);
    EXPECT_EQ(NotWrittenOnStderr(err), 2) << err;
    EXPECT_EQ(NotWrittenAtCloseOnStderr(err), 1) << err;
}

}  // namespace
}  // namespace mervo
