// Sessions on the simulated GPU whose files meet the limits and neighbours of
// a real machine, each run as a separate process: a file size limit (ulimit
// -f), a second process on the same log path, the active file removed while
// the session writes it, and a program that closes, reopens or moves away
// from the session's descriptors and directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "json/json.h"
#include "mervo/report.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The count in the records-lost line's "N log lines not written", or -1.
long NotWrittenOnStderr(const std::string& text) {
    const size_t end = text.find(" log lines not written");
    if (end == std::string::npos) return -1;
    const size_t start = text.rfind(' ', end - 1);
    return std::stol(text.substr(start + 1, end - start - 1));
}

long Launched(const std::string& out) {
    const size_t at = out.find("launched ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 9));
}

// Enough launches for many long lines to meet in the files; the sanitizers'
// builds run much slower and need fewer to meet.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kRounds = "600";
#else
constexpr const char* kRounds = "4000";
#endif

class FileLimits : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mervo_limits_XXXXXX";
        dir_ = mkdtemp(tmpl);
        base_ = dir_ + "/run";
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Child {
        testing::ChildProcess process;  // killed and reaped when the test ends, however it ends
        std::string out, err;           // files of its standard output and error
    };

    // Starts the program with stdout and stderr into files; `fsize` > 0 sets a
    // soft file size limit, with SIGXFSZ at its default (it ends the process).
    Child Start(const std::string& name, const std::vector<std::string>& args, rlim_t fsize = 0) {
        Child c;
        c.out = dir_ + "/" + name + ".out";
        c.err = dir_ + "/" + name + ".err";
        c.process = testing::ChildProcess::Fork();
        if (c.process.isChild()) {
            const int out = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            signal(SIGXFSZ, SIG_DFL);
            if (fsize > 0) {
                rlimit l{};
                getrlimit(RLIMIT_FSIZE, &l);
                l.rlim_cur = fsize;
                setrlimit(RLIMIT_FSIZE, &l);
            }
            std::vector<char*> argv{const_cast<char*>(MERVO_FILE_LIMITS_PROGRAM)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return c;
    }

    // The exit status, or -(signal) for a child a signal ended; one still
    // running after the bound is killed (-SIGKILL).
    static int Wait(Child& c) {
        const int status = c.process.wait(std::chrono::seconds(240));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    static bool WaitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string File(const std::string& channel) const { return base_ + "." + channel + ".log"; }

    // Every line of a file parsed; `broken` counts the lines that are not one JSON object.
    static std::vector<JsonValue> Parse(const std::string& text, size_t& broken) {
        std::vector<JsonValue> lines;
        for (const std::string& line : SplitLines(text)) {
            JsonValue v = json::parseJson(line);
            if (v.type() == JsonValue::Type::Object)
                lines.push_back(std::move(v));
            else
                ++broken;
        }
        return lines;
    }

    std::string dir_;
    std::string base_;
};

// The program under a soft file size limit that its device file soon
// reaches: it ends normally; the lines that do not fit are said and counted,
// and the file ends on a whole line.
TEST_F(FileLimits, ASizeLimitNeverEndsTheProgram) {
    Child c = Start("limited", {base_ + ".log", "4", "300"}, 200 * 1024);
    const int status = Wait(c);
    const std::string err = ReadFile(c.err);
    ASSERT_EQ(status, 0) << err;
    EXPECT_GT(Launched(ReadFile(c.out)), 0);

    const std::string device = ReadFile(File("device"));
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(device.back(), '\n');
    size_t broken = 0;
    Parse(device, broken);
    EXPECT_EQ(broken, 0u);
    EXPECT_NE(err.find("cannot write log file " + File("device") + ": File too large"), std::string::npos) << err;

    // The small system file took the "shutdown" line with the count.
    long counted = -1;
    for (const JsonValue& line : Parse(ReadFile(File("system")), broken))
        if (line["type"].get_string() == "shutdown") counted = line["dropped"]["write_failed"].as_int(-1);
    EXPECT_GT(counted, 0);
    EXPECT_GE(NotWrittenOnStderr(err), counted) << err;
}

// Two programs with the same log path, started together: every line of every
// file parses, each session's kernel rows plus its counted losses equal its
// launches, the second says on standard error that the files are shared, and
// the report says another session wrote to them at the same time.
TEST_F(FileLimits, TwoProcessesOnOneLogPath) {
    std::vector<Child> children;
    for (const char* name : {"first", "second"}) children.push_back(Start(name, {base_ + ".log", "4", kRounds, dir_}));
    const auto ready = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string().rfind("ready.", 0) == 0;
        return n == 2;
    };
    ASSERT_TRUE(WaitUntil(ready));
    std::ofstream(dir_ + "/go") << "go\n";
    std::ofstream(dir_ + "/stop") << "stop\n";  // each stops after its rounds
    std::map<int, long> launched;  // by pid
    std::string err;
    for (Child& c : children) {
        const pid_t pid = c.process.pid();
        const int status = Wait(c);
        err += ReadFile(c.err);
        EXPECT_EQ(status, 0) << err;
        launched[pid] = Launched(ReadFile(c.out));
    }
    EXPECT_NE(err.find("is being written by another running process"), std::string::npos) << err;

    std::map<std::string, int> pid_of;         // session -> pid
    std::map<std::string, long> rows, losses;  // by session
    for (const char* ch : {"device", "scope", "system"}) {
        size_t broken = 0;
        const std::vector<JsonValue> lines = Parse(ReadFile(File(ch)), broken);
        EXPECT_EQ(broken, 0u) << ch;
        for (const JsonValue& line : lines) {
            const std::string type(line["type"].get_string());
            const std::string sid(line["session_id"].get_string());
            if (type == "kernel_event_batch") rows[sid] += static_cast<long>(line["rows"].get_array().size());
            if (type == "shutdown" && std::string(ch) == "device") {
                pid_of[sid] = static_cast<int>(line["pid"].as_int(0));
                const JsonValue& d = line["dropped"];
                losses[sid] = d["ring_buffer"].as_int(0) + d["cupti"].as_int(0) + d["pending_launches"].as_int(0) +
                              d["write_failed"].as_int(0) + d["rotated_out"].as_int(0);
            }
        }
    }
    ASSERT_EQ(pid_of.size(), 2u);
    for (const auto& [sid, pid] : pid_of) {
        SCOPED_TRACE(sid);
        ASSERT_TRUE(launched.count(pid));
        EXPECT_GT(launched[pid], 0);
        EXPECT_LE(rows[sid], launched[pid]);
        EXPECT_GE(rows[sid] + losses[sid], launched[pid]);
    }

    const std::string report = dir_ + "/report.txt";
    generateReportFromBase(base_ + ".log", report);
    const std::string text = ReadFile(report);
    EXPECT_NE(text.find("Concurrent Sessions:  1 other session(s) wrote to these files at the same time"),
              std::string::npos)
        << text;
}

// The device file removed while the session writes it: the lines the session
// wrote into it since it last saw it in place are counted as not written, and
// the session goes on in a new file at the path. Whether a further line
// reaches the removed file before the session looks again is the scheduler's
// choice; either way the count covers every line that did, and no more than
// the file holds.
TEST_F(FileLimits, ARemovedFileCountsTheLinesWrittenIntoIt) {
    Child c = Start("removed", {base_ + ".log", "2", "10", dir_});
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().rfind("ready.", 0) == 0) return true;
        return false;
    }));
    std::ofstream(dir_ + "/go") << "go\n";
    struct stat st {};
    ASSERT_TRUE(WaitUntil([&] { return stat(File("device").c_str(), &st) == 0 && st.st_size > 20000; }));
    const int fd = open(File("device").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(File("device").c_str()), 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    const off_t at_removal = st.st_size;
    // The session has left the removed file once it opened a new one at the
    // path: from then on the removed file takes no line.
    ASSERT_TRUE(WaitUntil([&] { return access(File("device").c_str(), F_OK) == 0; }));
    std::ofstream(dir_ + "/stop") << "stop\n";
    const int status = Wait(c);
    const std::string err = ReadFile(c.err);
    ASSERT_EQ(status, 0) << err;

    ASSERT_EQ(fstat(fd, &st), 0);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ASSERT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
    const long in_file = static_cast<long>(SplitLines(text).size());
    const long after = static_cast<long>(SplitLines(text.substr(static_cast<size_t>(at_removal))).size());
    const long counted = NotWrittenOnStderr(err);
    const std::string said = "[MERVO] log file " + File("device") + " was removed while being written";
    if (after > 0) {
        SCOPED_TRACE("lines reached the removed file");
        EXPECT_GE(counted, after) << err;
        EXPECT_NE(err.find(said), std::string::npos) << err;
    } else {
        // The session looked again first: only lines written before the removal
        // since its last look can count, and the line is said if any did.
        SCOPED_TRACE("the session moved on first");
        EXPECT_EQ(counted > 0, err.find(said) != std::string::npos) << err;
    }
    EXPECT_LE(counted, in_file) << err;
    // The session went on in the new file, to its end.
    size_t broken = 0;
    long shutdowns = 0;
    for (const JsonValue& line : Parse(ReadFile(File("device")), broken))
        shutdowns += line["type"].get_string() == "shutdown";
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(shutdowns, 1);
}

// A program that does with its descriptors and directory what launchers and
// daemons do, beside a session whose threads launch: the session's files
// hold every kernel with its first and last lines, nothing of the session's
// reaches the program's files, and the program's own files and standard
// streams stay open and its own.
TEST_F(FileLimits, TheProgramsDescriptorsAndDirectoryStayItsOwn) {
    struct Case {
        const char* step;
        const char* log_path;  // relative to the program's directory when not absolute
        const char* said;      // on standard error, once; null: nothing to say
    };
    const Case cases[] = {
        {"close-behind", nullptr, "was closed behind the client"},
        {"stdio-closed", nullptr, nullptr},  // its standard error is /dev/null by then
        {"chdir", "run.log", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.step);
#if defined(__SANITIZE_THREAD__)
        // The program closes and reuses the session's numbers with no order
        // against its writers, on purpose: the sanitizer reports that as a race.
        if (std::string(k.step) == "close-behind") continue;
#endif
        const std::string dir = dir_ + "/" + k.step;
        fs::create_directories(dir);
        const std::string base = dir + "/run";
        const std::string cwd = fs::current_path().string();
        if (k.log_path != nullptr) fs::current_path(dir);  // the child starts here
        Child c = Start(k.step, {k.log_path != nullptr ? k.log_path : base + ".log", "2", "40", dir, k.step});
        fs::current_path(cwd);
        const int status = Wait(c);
        const std::string err = ReadFile(c.err);
        ASSERT_EQ(status, 0) << err;
        const std::string result = ReadFile(dir + "/result.txt");
        EXPECT_NE(result.find("launched 240\n"), std::string::npos) << result;

        long rows = 0, starts = 0, shutdowns = 0;
        for (const char* ch : {"device", "scope", "system"}) {
            size_t broken = 0;
            const std::string text = ReadFile(base + "." + ch + ".log");
            EXPECT_EQ(text.find("program line"), std::string::npos) << ch;
            for (const JsonValue& line : Parse(text, broken)) {
                const std::string type(line["type"].get_string());
                if (type == "kernel_event_batch") rows += static_cast<long>(line["rows"].get_array().size());
                starts += type == "job_start";
                shutdowns += type == "shutdown";
            }
            EXPECT_EQ(broken, 0u) << ch;
        }
        EXPECT_EQ(rows, 240);
        EXPECT_GE(starts, 1);
        EXPECT_EQ(shutdowns, 3);  // one per channel
        if (k.said != nullptr) {
            const size_t at = err.find(k.said);
            EXPECT_NE(at, std::string::npos) << err;
            EXPECT_EQ(err.find(k.said, at + 1), std::string::npos) << err;  // once
        }
        if (std::string(k.step) == "close-behind") {
            // Its 130 records, nothing else, and none of its writes failed.
            const std::string data = ReadFile(dir + "/data.txt");
            EXPECT_EQ(SplitLines(data).size(), 130u);
            EXPECT_EQ(data.find('{'), std::string::npos);
            EXPECT_NE(result.find("failed writes 0\n"), std::string::npos) << result;
            EXPECT_NE(result.find("copies kept 10\n"), std::string::npos) << result;
            // The program's new descriptors take none of the session's numbers.
            EXPECT_NE(result.find(" reused 0\n"), std::string::npos) << result;
            EXPECT_EQ(result.find("session numbers 0 "), std::string::npos) << result;
        }
        if (std::string(k.step) == "stdio-closed") {
            EXPECT_NE(result.find("null streams 3\n"), std::string::npos) << result;
        }
        // Nothing of the session's (its files, the objects its call stacks are named from) reaches an exec.
        if (std::string(k.step) != "chdir") {
            EXPECT_NE(result.find("inheritable 0\n"), std::string::npos) << result;
        }
        if (std::string(k.step) == "chdir") {
            EXPECT_TRUE(fs::is_empty(dir + "/elsewhere"));
        }
    }
}

}  // namespace
}  // namespace mervo
