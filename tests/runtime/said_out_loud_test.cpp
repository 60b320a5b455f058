// What the client cannot do as asked it says on standard error, with debug
// output off, once per cause and session; and "job_start" names the engine
// that runs. Each case runs a session in a child process and reads its stderr.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "child_process.h"
#include "core/util/debug_logger.h"
#include "mervo/mervo.h"
#include "runtime/session_fixture.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using SaidOutLoud = testing::SessionDir;

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// Runs `body` in a forked child whose standard error goes to a file; returns
// what it wrote there.
std::string ChildStderr(const std::string& dir, const std::function<void()>& body) {
    const std::string path = dir + "/child.stderr";
    testing::ChildProcess child = testing::ChildProcess::Fork();
    if (child.isChild()) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) ::_exit(3);
        ::dup2(::fileno(f), 2);
        DebugLogger::setEnabled(false);
        body();
        ::_exit(0);
    }
    const int status = child.wait(std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    fs::remove(path);
    // Every line the user is told is in the plain form: no source path, class
    // or library name.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("[MERVO] ", 0), 0u) << line;
        for (const char* internal : {".cpp", "MERVO-ERROR", "HttpLogSink", "CuptiBackend", "kwargs", "Connection)"})
            EXPECT_EQ(line.find(internal), std::string::npos) << line;
    }
    return text;
}

std::string EngineOf(const json::JsonValue& job_start) {
    return job_start.contains("profiling_engine") ? std::string(job_start["profiling_engine"].get_string()) : "";
}

TEST_F(SaidOutLoud, AnEngineOrBackEndNotHereIsToldAndJobStartNamesTheOneInEffect) {
    struct Case {
        const char* name;
        BackendKind backend;
        ProfilingEngine engine;
        const char* env_engine;  // MERVO_PROFILING_ENGINE, or null
        const char* told;        // "" for nothing on stderr
        const char* engine_text;
    } cases[] = {
        {"range", BackendKind::Nvidia, ProfilingEngine::RangeProfiler, nullptr,
         "the RangeProfiler engine is not available in this library", "nvidia.none"},
        {"amd", BackendKind::Amd, ProfilingEngine::PcSampling, nullptr,
         "[MERVO] no GPU back end: the AMD back end is not available in this library", "nvidia.none"},
        {"bogus", BackendKind::None, ProfilingEngine::None, "Bogus",
         "MERVO_PROFILING_ENGINE='Bogus' is not an engine name; ignored. Valid names: None, PcSampling, "
         "SassMetrics, RangeProfiler, PcSamplingWithSass.",
         "nvidia.none"},
        {"lower", BackendKind::None, ProfilingEngine::None, "sassmetrics", "'sassmetrics' is not an engine name",
         "nvidia.none"},
        {"none", BackendKind::None, ProfilingEngine::PcSampling, nullptr, "", "nvidia.none"},
        // Values that name no choice (a cast of another number, in C++ or Python).
        {"engine77", BackendKind::Nvidia, static_cast<ProfilingEngine>(77), nullptr,
         "[MERVO] profiling_engine 77 is not an engine; no profiling engine runs in this session. Choose one of None, "
         "PcSampling, SassMetrics, RangeProfiler, PcSamplingWithSass.",
         "nvidia.none"},
        {"backend9", static_cast<BackendKind>(9), ProfilingEngine::None, nullptr,
         "[MERVO] backend 9 is not a back end; Auto is used in this session. Choose Auto, Nvidia, Amd or None.",
         "nvidia.none"},
        {"valid", BackendKind::Nvidia, ProfilingEngine::None, "None", "", "nvidia.none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InitOptions o = Options(c.name);
        o.backend = c.backend;
        o.profiling_engine = c.engine;
        const std::string err = ChildStderr(dir_, [&] {
            if (c.env_engine != nullptr) setenv("MERVO_PROFILING_ENGINE", c.env_engine, 1);
            if (!init(o)) ::_exit(4);
            shutdown();
        });
        if (*c.told == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(CountOf(err, c.told), 1u) << err;
            EXPECT_EQ(CountOf(err, "\n"), 1u) << err;  // one line, for the one cause
        }
        EXPECT_EQ(err.find("MERVO_HAS_"), std::string::npos) << err;
        EXPECT_EQ(err.find("MERVO_ENABLE_"), std::string::npos) << err;
        const auto starts = Lines(c.name, "system", "job_start");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(EngineOf(starts[0]), c.engine_text);
    }
}

TEST_F(SaidOutLoud, AConfigFileThatCannotBeUsedIsTold) {
    std::ofstream(dir_ + "/bad.json") << "{not json";
    std::ofstream(dir_ + "/array.json") << "[1,2]";
    std::ofstream(dir_ + "/engine.json") << R"({"profiling_engine":"pcsampling"})";
    std::ofstream(dir_ + "/fine.json") << R"({"kernel_sample_rate_ms":5})";
    struct Case {
        std::string file;
        const char* told;
    } cases[] = {
        {dir_ + "/missing.json", " cannot be read (No such file or directory); none of its settings are used."},
        {dir_ + "/bad.json", " is not valid JSON; none of its settings are used."},
        {dir_ + "/array.json", " is not a JSON object; none of its settings are used."},
        {dir_, " is not a regular file; none of its settings are used."},
        {dir_ + "/engine.json", ": profiling_engine 'pcsampling' is not an engine name; ignored. Valid names: "},
        {dir_ + "/fine.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        InitOptions o = Options();
        o.config_file = c.file;
        const std::string err = ChildStderr(dir_, [&] {
            // A first init of the process: the file is read before debug output is set.
            if (!init(o)) ::_exit(4);
            shutdown();
        });
        if (*c.told == '\0') {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(CountOf(err, c.told), 1u) << err;
        EXPECT_EQ(CountOf(err, c.file), 1u) << err;
        EXPECT_EQ(CountOf(err, "\n"), 1u) << err;
        // The file named first, then what is wrong with it.
        EXPECT_EQ(err.rfind("[MERVO] config file " + c.file + c.told, 0), 0u) << err;
    }
}

// A listening socket with no thread behind it (the children are forked, and a
// sanitizer refuses threads after a fork of a threaded process): connections
// wait in its backlog, to be counted.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);  // taken() never waits
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback listener";
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // Connections made since the last call.
    int taken() {
        int n = 0;
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0 || errno == EINTR;)
            if (c >= 0) ::close(c), ++n;
        return n;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Upload asked for but impossible as configured: said once, and nothing is sent.
TEST_F(SaidOutLoud, UploadThatCannotBeDoneAsConfiguredIsTold) {
    Listener backend;
    struct Case {
        const char* name;
        std::string url;
        std::string key;
        const char* told;
        int connections;  // only the version probe, which carries no key, may go
    } cases[] = {
        {"nokey", backend.url(), "",
         "remote_upload is on but api_key is empty: nothing is uploaded. Set api_key (or MERVO_API_KEY).", 1},
        {"nourl", "", "k",
         "remote_upload is on but backend_url is empty: nothing is uploaded. Set backend_url (or MERVO_BACKEND_URL).",
         0},
        {"nothing", "", "", "remote_upload is on but backend_url and api_key are empty", 0},
        {"path", backend.url() + "/prefix", "k", "/prefix' refused: it has a path ('/prefix'; give scheme://host", 0},
        {"query", backend.url() + "?x=1", "k", "' refused: it has a query (the text from '?', not shown;", 0},
        {"userinfo", "http://u:p@127.0.0.1:" + std::to_string(backend.port()), "k",
         "' refused: it has user-info (the text before '@', not shown;", 0},
        {"plainhttp", "http://0.0.0.0:9", "k", "upload off: the API key is not sent over plain http to 0.0.0.0. Use https://",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InitOptions o = Options(c.name);
        o.remote_upload = true;
        o.backend_url = c.url;
        o.api_key = c.key;
        const std::string err = ChildStderr(dir_, [&] {
            if (!init(o)) ::_exit(4);
            shutdown();
        });
        EXPECT_EQ(CountOf(err, c.told), 1u) << err;
        EXPECT_EQ(err.find("uploading to"), std::string::npos) << err;
        EXPECT_EQ(backend.taken(), c.connections);
    }
}

// A URL without a scheme is taken as plain http, and said.
TEST_F(SaidOutLoud, ABackendUrlWithoutASchemeIsToldAsPlainHttp) {
    Listener backend;
    InitOptions o = Options();
    o.backend_url = "127.0.0.1:" + std::to_string(backend.port());
    const std::string err = ChildStderr(dir_, [&] {
        if (!init(o)) ::_exit(4);
        shutdown();
    });
    EXPECT_EQ(err, "[MERVO] backend_url '" + o.backend_url + "' has no scheme: it is used as http://" + o.backend_url +
                       " (plain http). Write http:// or https:// in front of it.\n");
    EXPECT_EQ(backend.taken(), 1);  // the version probe went, over plain http
}

// Nothing listens: every line not delivered is counted, in the "shutdown"
// line, on the loss line and in the report, and why is said once.
TEST_F(SaidOutLoud, UploadFailuresAreCountedAndToldOnce) {
    int port = 0;
    {
        Listener gone;  // a port just freed: connections are refused
        port = gone.port();
    }
    InitOptions o = Options();
    o.remote_upload = true;
    o.backend_url = "http://127.0.0.1:" + std::to_string(port);
    o.api_key = "k";
    const std::string report = dir_ + "/report.txt";
    const std::string err = ChildStderr(dir_, [&] {
        if (!init(o)) ::_exit(4);
        { ScopedMonitor s("work"); }
        shutdown();
        generateReport(report);
    });
    EXPECT_EQ(CountOf(err, "lines are not reaching the backend at http://127.0.0.1:" + std::to_string(port)), 1u)
        << err;
    const auto downs = Lines("run", "system", "shutdown");
    ASSERT_EQ(downs.size(), 1u);
    ASSERT_TRUE(downs[0].contains("dropped"));
    const uint64_t in_line = downs[0]["dropped"]["upload"].as_uint64(0);
    EXPECT_GE(in_line, 2u);  // job_start and the scope's lines at least
    // The "shutdown" line counts itself (the upload gave up before it), so the
    // loss line gives the same figure, and calls nothing lost that the files hold.
    const std::string told =
        "[MERVO] no records lost in this session; " + std::to_string(in_line) +
        " log lines not uploaded to the backend (the files have them)\n";
    EXPECT_EQ(CountOf(err, told), 1u) << err;
    std::ifstream in(report);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("  Lines Not Uploaded:   " + std::to_string(in_line) + " (in the files, not at the backend)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Records Lost"), std::string::npos) << text;
}

TEST_F(SaidOutLoud, ALogPathNamingADirectoryIsRefused) {
    for (const std::string& path : {dir_ + "/newdir/", dir_ + "/"}) {
        SCOPED_TRACE(path);
        InitOptions o = Options();
        o.log_path = path;
        const std::string err = ChildStderr(dir_, [&] { ::_exit(init(o) ? 5 : 0); });
        EXPECT_EQ(CountOf(err, "log_path " + path + " is not a file name"), 1u) << err;
        EXPECT_FALSE(fs::exists(dir_ + "/newdir"));
        for (const char* hidden : {"/.device.log", "/.scope.log", "/.system.log"})
            EXPECT_FALSE(fs::exists(dir_ + "/newdir" + hidden) || fs::exists(dir_ + hidden)) << hidden;
    }
}

// A refused init says so in one line, that no session was started and why,
// with the path shown escaped: a path holding a line break or a terminal
// control cannot split the line or forge a "[MERVO]" line of its own.
TEST_F(SaidOutLoud, ARefusedInitSaysInOneLineThatNoSessionWasStarted) {
    struct Case {
        std::string path;
        std::string shown;  // the path as the line shows it
        const char* told;
    } cases[] = {
        {"/proc/self/nofolder/run.log", "/proc/self/nofolder/run.log", " (No such file or directory): no session was started."},
        {"/proc/self/x\n[MERVO] forged/run.log", "/proc/self/x\\n[MERVO] forged/run.log",
         " (No such file or directory): no session was started."},
        {dir_ + "/d\x1b[2J/", dir_ + "/d\\x1b[2J/", " is not a file name (a directory or a device): no session was started."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        InitOptions o = Options();
        o.log_path = c.path;
        const std::string err = ChildStderr(dir_, [&] { ::_exit(init(o) ? 5 : 0); });
        EXPECT_EQ(CountOf(err, "\n"), 1u) << err;
        EXPECT_EQ(CountOf(err, c.shown + c.told), 1u) << err;
        EXPECT_EQ(err.find("counted at shutdown"), std::string::npos) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    }
}

// The report's failures are the user's lines ("[MERVO] " + what happened, the
// file, what to do; ChildStderr refuses a source path), debug output off.
TEST_F(SaidOutLoud, TheReportsFailuresAreSaidInTheUsersWords) {
    const std::string err_session = ChildStderr(dir_, [&] {
        if (!init(Options())) ::_exit(4);
        shutdown();
    });
    ASSERT_EQ(err_session, "");
    struct Case {
        const char* name;
        std::string base, out;
        std::string told;
    } cases[] = {
        {"absent", dir_ + "/absent.log", dir_ + "/r.txt",
         "[MERVO] no report: no session log files at " + dir_ + "/absent.log (looked for " + dir_ +
             "/absent.{device,scope,system}.log). Give the log_path of a session that ran.\n"},
        {"unwritable", dir_ + "/run.log", dir_ + "/no/such/dir/r.txt",
         "[MERVO] the report cannot be written to " + dir_ + "/no/such/dir/r.txt (No such file or directory): "},
        {"own file", dir_ + "/run.log", dir_ + "/run.device.log",
         "[MERVO] the report is not written to " + dir_ + "/run.device.log: it is one of the session's log files. "
         "Choose another output path.\n"},
        {"cut input", dir_ + "/run.log", dir_ + "/r.txt",
         "[MERVO] report input: cannot read " + dir_ + "/run.device.1.log.gz: compressed data cut short; the report "
         "covers the rest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "cut input") {  // a rotated file cut short part way
            std::ofstream gz(dir_ + "/run.device.1.log.gz", std::ios::binary);
            gz.write("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
        }
        const std::string err = ChildStderr(dir_, [&] { ::_exit(generateReportFromBase(c.base, c.out) ? 5 : 0); });
        EXPECT_EQ(CountOf(err, c.told), 1u) << err;
        EXPECT_EQ(CountOf(err, "\n"), 1u) << err;
    }
}

}  // namespace
}  // namespace mervo
