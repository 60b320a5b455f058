// A session talking to a collection backend on loopback: the upload sink, the
// version probe (finished by shutdown) and the diagnostic lines of init.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/util/debug_logger.h"
#include "runtime/session_fixture.h"

namespace mervo {
namespace {

class FakeBackend {
public:
    FakeBackend() {
        // One worker and one request per connection: the requests are served in
        // turn, which keeps the server library's own threads out of each other's way.
        server_.new_task_queue = [] { return new httplib::ThreadPool(1); };
        server_.set_keep_alive_max_count(1);
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string prefix = "/api/v1/events/";
            std::lock_guard<std::mutex> lock(mutex_);
            types_.push_back(req.path.rfind(prefix, 0) == 0 ? req.path.substr(prefix.size()) : "?" + req.path);
            keys_.push_back(req.get_header_value("Authorization"));
            res.status = 200;
        });
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.path != "/api/v1/info/version") {
                res.status = 404;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow backend
            res.set_content(R"({"supported":["1"]})", "application/json");
            probe_done_ = true;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeBackend() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> types() {
        std::lock_guard<std::mutex> lock(mutex_);
        return types_;
    }
    std::vector<std::string> keys() {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }
    std::atomic<bool> probe_done_{false};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> types_, keys_;
};

using BackendSession = testing::SessionDir;

TEST_F(BackendSession, UploadsEveryLineAndShutdownWaitsForTheProbe) {
    FakeBackend backend;
    InitOptions o = Options();
    o.backend_url = backend.url();
    o.api_key = "secret";
    o.remote_upload = true;
    ASSERT_TRUE(init(o));
    shutdown();  // drains the upload queue and finishes the probe
    EXPECT_TRUE(backend.probe_done_.load());
    const auto types = backend.types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types.front(), "job_start");
    EXPECT_EQ(types.back(), "shutdown");
    for (const auto& k : backend.keys()) EXPECT_EQ(k, "Bearer secret");
}

TEST_F(BackendSession, EnvironmentSwitchesUploadOffAndProbeStillRuns) {
    FakeBackend backend;
    setenv("MERVO_REMOTE_UPLOAD", "Off", 1);
    InitOptions o = Options();
    o.backend_url = backend.url();
    o.api_key = "secret";
    o.remote_upload = true;
    ASSERT_TRUE(init(o));
    shutdown();
    unsetenv("MERVO_REMOTE_UPLOAD");
    EXPECT_TRUE(backend.types().empty());
    EXPECT_TRUE(backend.probe_done_.load());
}

TEST_F(BackendSession, DiagnosticLinesOfInitAndShutdown) {
    InitOptions o = Options();
    o.enable_debug_output = true;
    o.remote_upload = true;  // but no backend URL or key
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init(o));
    shutdown();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    DebugLogger::setEnabled(false);
    const std::string log_path = dir_ + "/run.log";
    size_t at = 0;
    for (const std::string& line : std::vector<std::string>{
             "[MERVO] Initializing...\n", "[MERVO] Opening log file: " + log_path + "\n",
          "[MERVO] Initializing Monitor (CUPTI)...\n", "[MERVO] Starting Monitor...\n", "[MERVO] Monitor started\n",
          "[MERVO] Initialization complete!\n", "[MERVO] Shutdown complete!\n"}) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in:\n" << out;
        at = found + line.size();
    }
    EXPECT_NE(err.find("[MERVO] remote_upload is on but backend_url and api_key are empty: nothing is uploaded."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(":420: Failed to initialize GPU backend: \n"), std::string::npos) << err;
}

// Every line a session prints, and every file it writes, with a URL that
// carries a password, a query token and a fragment: the URL is refused (its
// requests would not go where it says), nothing is sent, and no secret shows.
TEST_F(BackendSession, NoSecretOfTheUrlIsPrintedOrStored) {
    FakeBackend backend;
    const std::string url = "http://alice:URLPASSWORD@127.0.0.1:" + backend.url().substr(backend.url().rfind(':') + 1) +
                            "/?token=QUERYTOKEN#FRAGMENTSECRET";
    InitOptions o = Options();
    o.backend_url = url;
    o.api_key = "secret";
    o.config_name = "prod";  // the remote fetch prints too
    o.remote_upload = true;
    o.enable_debug_output = true;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init(o));
    shutdown();
    std::string text = ::testing::internal::GetCapturedStdout();
    text += ::testing::internal::GetCapturedStderr();
    DebugLogger::setEnabled(false);
    EXPECT_NE(text.find("' refused: it has a path ('/'; give scheme://host[:port]"), std::string::npos) << text;
    EXPECT_EQ(text.find("HttpLogSink attached"), std::string::npos) << text;
    EXPECT_TRUE(backend.types().empty());
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        std::ifstream in(entry.path());
        text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    for (const char* secret : {"alice", "URLPASSWORD", "QUERYTOKEN", "FRAGMENTSECRET"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(BackendSession, ExitWithoutShutdownEndsTheSessionAsShutdownWould) {
    InitOptions o = Options();
    o.sampling_auto_start = true;
    o.system_sample_rate_ms = 1;
    EXPECT_EXIT(
        {
            init(o);
            { ScopedMonitor s("left open"); }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The session ends with its closing lines, the scope's rows before them.
    EXPECT_EQ(Lines("run", "system", "job_start").size(), 1u);
    EXPECT_EQ(Lines("run", "system", "system_stop").size(), 1u);  // the pair of "system_start"
    EXPECT_EQ(Lines("run", "system", "shutdown").size(), 1u);
    EXPECT_EQ(Lines("run", "scope", "scope_event_batch").size(), 1u);
}

}  // namespace
}  // namespace mervo
