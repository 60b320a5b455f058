/*
 * Tests how init options are resolved from caller fields, a JSON config file, environment
 * variables and a remote config backend, and what is derived from the result: the upload switch,
 * the monitor options, the normalised api path and the raised kernel sample rate. Most precedence
 * rules sit in one table of PrecedenceCase rows. Each row writes a temp file, sets its
 * environment, fills caller options, runs ResolveInitOptions and passes three views of the outcome
 * to its check. ConfigServer serves a fixed JSON body on loopback and records what the last
 * request carried. Fixtures clear the environment after each test, because environment variables
 * are process-wide.
 */
#include "core/option_resolution.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/util/debug_logger.h"

namespace mervo {
namespace {

// SetEnv unsets each of these before setting a case's values, so a variable the resolution reads
// but this list omits would carry over from one case into the next.
const char* const kEnvNames[] = {"MERVO_CONFIG_FILE", "MERVO_BACKEND_URL", "MERVO_REMOTE_CONFIG",
                                 "MERVO_API_KEY",     "MERVO_CONFIG_NAME", "MERVO_API_PATH",
                                 "MERVO_REMOTE_UPLOAD", "MERVO_PROFILING_ENGINE"};

// Clears every variable the resolution reads, sets the case's, restores nothing
// (each test sets what it needs).
void SetEnv(const std::map<std::string, std::string>& env) {
    for (const char* n : kEnvNames) unsetenv(n);
    // Overwrite is on, and an empty value still sets the variable; a set-but-empty variable
    // behaves differently from an unset one, as the empty MERVO_BACKEND_URL case shows.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
}

// A remote configuration backend on loopback that answers GET {api}/config.
class ConfigServer {
public:
    explicit ConfigServer(std::string body) : body_(std::move(body)) {
        // The pattern matches any prefix before /config, so the route does not depend on the
        // api_path in effect. Each request stores its config query parameter and X-API-Key header
        // for the test to read after the fetch returns.
        server_.Get(R"(/.*/config)", [this](const httplib::Request& req, httplib::Response& res) {
            last_query_ = req.get_param_value("config");
            last_key_ = req.get_header_value("X-API-Key");
            res.set_content(body_, "application/json");
        });
        // Port 0 semantics: the OS picks a free loopback port, and the returned number builds
        // url().
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks, so it gets its own thread; the wait loop below keeps a request
        // made right after construction from arriving before the server accepts.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() must come before join(), since the listening thread only returns once the server is
    // stopped.
    ~ConfigServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // These are public and empty until a request arrives; NoFetchWithoutKey relies on last_query_
    // staying empty.
    std::string last_query_, last_key_;

private:
    std::string body_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class TempConfig {
public:
    explicit TempConfig(const std::string& text) {
        // mkstemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a pointer to a literal.
        char p[] = "/tmp/mervo_res_XXXXXX";
        const int fd = mkstemp(p);
        // Only the name is kept; the descriptor is closed and the file is reopened by ofstream to
        // write the text.
        if (fd >= 0) close(fd);
        path_ = p;
        std::ofstream(path_) << text;
    }
    ~TempConfig() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One row of the precedence table, run by Precedence.ResolvesInOrder.
struct PrecedenceCase {
    const char* title;
    // May be null, in which case the caller options stay default-constructed and no option points
    // at the temp file.
    std::function<void(InitOptions&, const std::string& file)> caller;  // file: a config file path
    // Null means the file holds "{}" (see the test body).
    const char* file_text;                                             // that file's content
    std::map<std::string, std::string> env;                            // "$FILE" stands for its path
    std::function<void(const InitOptions& resolved, bool upload, const MonitorOptions& mo)> check;
};

// TearDown unsets every listed variable, so the last case's environment does not reach later
// suites.
class Precedence : public ::testing::TestWithParam<PrecedenceCase> {
protected:
    void TearDown() override { SetEnv({}); }
};

TEST_P(Precedence, ResolvesInOrder) {
    const PrecedenceCase& c = GetParam();
    TempConfig file(c.file_text ? c.file_text : "{}");
    std::map<std::string, std::string> env;
    // The temp path exists only at run time, so "$FILE" in a row is swapped for it here.
    for (auto [k, v] : c.env) env[k] = v == "$FILE" ? file.path() : v;
    SetEnv(env);
    InitOptions caller;
    // With a null caller the temp file is still created, but it is read only if an environment
    // variable names it.
    if (c.caller) c.caller(caller, file.path());
    InitOptions resolved;
    ResolveInitOptions(caller, resolved);
    // The check receives the resolved options, the upload decision and the monitor options built
    // from them.
    c.check(resolved, ResolveUploadSwitch(resolved), BuildMonitorOptions(resolved));
}

// The name generator uses each title as the test name, so titles must be unique and consist only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    ::testing::Values(
        PrecedenceCase{"defaults", nullptr, nullptr, {},
                       [](const InitOptions& o, bool up, const MonitorOptions& mo) {
                           // Nothing is set by caller, file or environment, so every value here is
                           // a default.
                           EXPECT_EQ(o.api_path, "/api/v1");
                           EXPECT_EQ(o.app_name, "mervo");
                           EXPECT_FALSE(up);
                           EXPECT_EQ(mo.profiling_engine, ProfilingEngine::PcSampling);
                           EXPECT_EQ(mo.pc_sampling_period, 12);
                           EXPECT_EQ(mo.backend, BackendKind::Auto);
                       }},
        PrecedenceCase{"file_over_caller",
                       [](InitOptions& o, const std::string& f) {
                           // The file holds 100 for the rate, which beats the caller's 5. The file
                           // has no app_name, so the caller's "kept" survives; the file overrides
                           // only the keys it contains.
                           o.config_file = f;
                           o.system_sample_rate_ms = 5;
                           o.app_name = "kept";
                       },
                       R"({"system_sample_rate_ms":100,"profiling_engine":"None"})", {},
                       [](const InitOptions& o, bool, const MonitorOptions& mo) {
                           EXPECT_EQ(o.system_sample_rate_ms, 100);
                           EXPECT_EQ(o.app_name, "kept");
                           EXPECT_EQ(mo.profiling_engine, ProfilingEngine::None);
                       }},
        PrecedenceCase{"caller_file_wins_over_env_file",
                       [](InitOptions& o, const std::string& f) { o.config_file = f; },
                       R"({"kernel_sample_rate_ms":7})", {{"MERVO_CONFIG_FILE", "/nonexistent.json"}},
                       [](const InitOptions& o, bool, const MonitorOptions&) {
                           // The environment names a file that does not exist, yet 7 arrives, so
                           // the caller's config_file is the one read.
                           EXPECT_EQ(o.kernel_sample_rate_ms, 7);
                       }},
        PrecedenceCase{"env_file_when_caller_has_none", nullptr, R"({"kernel_sample_rate_ms":9})",
                       {{"MERVO_CONFIG_FILE", "$FILE"}},
                       [](const InitOptions& o, bool, const MonitorOptions&) {
                           // MERVO_CONFIG_FILE points at the temp file because the caller named
                           // none.
                           EXPECT_EQ(o.kernel_sample_rate_ms, 9);
                           EXPECT_EQ(o.config_file, "");  // the field itself is untouched
                       }},
        PrecedenceCase{"env_only_fills_empty_fields",
                       [](InitOptions& o, const std::string&) {
                           // Caller values that are non-empty stay. The empty config_name and
                           // api_path take the environment's values, and "v2/" is normalised to
                           // "/v2".
                           o.backend_url = "http://caller";
                           o.api_key = "ck";
                       },
                       nullptr,
                       {{"MERVO_BACKEND_URL", "http://env"}, {"MERVO_API_KEY", "ek"}, {"MERVO_CONFIG_NAME", "cfg"},
                        {"MERVO_API_PATH", "v2/"}},
                       [](const InitOptions& o, bool, const MonitorOptions&) {
                           EXPECT_EQ(o.backend_url, "http://caller");
                           EXPECT_EQ(o.api_key, "ck");
                           EXPECT_EQ(o.config_name, "cfg");
                           EXPECT_EQ(o.api_path, "/v2");
                       }},
        PrecedenceCase{"empty_backend_url_env_blocks_remote_config_env", nullptr, nullptr,
                       {{"MERVO_BACKEND_URL", ""}, {"MERVO_REMOTE_CONFIG", "http://other"}},
                       [](const InitOptions& o, bool, const MonitorOptions&) { EXPECT_EQ(o.backend_url, ""); }},
        PrecedenceCase{"remote_config_env_as_url", nullptr, nullptr, {{"MERVO_REMOTE_CONFIG", "http://other"}},
                       [](const InitOptions& o, bool, const MonitorOptions&) {
                           // With MERVO_BACKEND_URL unset, MERVO_REMOTE_CONFIG becomes the backend
                           // URL. The previous row shows that setting the former, even to empty,
                           // blocks this.
                           EXPECT_EQ(o.backend_url, "http://other");
                       }},
        PrecedenceCase{"file_api_path_blocks_env_and_is_normalised",
                       [](InitOptions& o, const std::string& f) { o.config_file = f; }, R"({"api_path":"base///"})",
                       {{"MERVO_API_PATH", "/env"}},
                       [](const InitOptions& o, bool, const MonitorOptions&) { EXPECT_EQ(o.api_path, "/base"); }},
        PrecedenceCase{"engine_override_not_written_back",
                       [](InitOptions& o, const std::string&) { o.profiling_engine = ProfilingEngine::PcSampling; },
                       nullptr, {{"MERVO_PROFILING_ENGINE", "SassMetrics"}},
                       [](const InitOptions& o, bool, const MonitorOptions& mo) {
                           // The environment engine applies only to the built monitor options; the
                           // next line shows the resolved options keep the caller's engine.
                           EXPECT_EQ(mo.profiling_engine, ProfilingEngine::SassMetrics);
                           EXPECT_EQ(o.profiling_engine, ProfilingEngine::PcSampling);
                       }},
        PrecedenceCase{"unknown_engine_override_ignored", nullptr, nullptr, {{"MERVO_PROFILING_ENGINE", "sass"}},
                       [](const InitOptions&, bool, const MonitorOptions& mo) {
                           // "sass" names no engine, so the override is dropped and the default
                           // PcSampling stays.
                           EXPECT_EQ(mo.profiling_engine, ProfilingEngine::PcSampling);
                       }},
        PrecedenceCase{"backend_out_of_range_is_auto",
                       [](InitOptions& o, const std::string&) { o.backend = static_cast<BackendKind>(7); }, nullptr,
                       {},
                       [](const InitOptions& o, bool, const MonitorOptions& mo) {
                           // A backend value outside the enum (7) maps to Auto when monitor
                           // options are built.
                           EXPECT_EQ(mo.backend, BackendKind::Auto);
                           EXPECT_EQ(static_cast<int>(o.backend), 7);  // unclamped in the options
                       }},
        PrecedenceCase{"backend_negative_is_auto",
                       [](InitOptions& o, const std::string&) { o.backend = static_cast<BackendKind>(-1); }, nullptr,
                       {}, [](const InitOptions&, bool, const MonitorOptions& mo) { EXPECT_EQ(mo.backend, BackendKind::Auto); }},
        PrecedenceCase{"backend_none_kept",
                       [](InitOptions& o, const std::string&) { o.backend = BackendKind::None; }, nullptr, {},
                       [](const InitOptions&, bool, const MonitorOptions& mo) { EXPECT_EQ(mo.backend, BackendKind::None); }},
        PrecedenceCase{"monitor_flags_copied",
                       [](InitOptions& o, const std::string&) {
                           o.enable_debug_output = false;
                           o.enable_stack_trace = true;
                           o.enable_source_collection = false;
                           o.enable_external_correlation = false;
                           o.enable_synchronization = false;
                           o.enable_memory_tracking = true;
                           o.enable_cuda_graphs_tracking = true;
                           o.kernel_sample_rate_ms = 300;
                       },
                       nullptr, {},
                       [](const InitOptions&, bool, const MonitorOptions& mo) {
                           // Each flag and the kernel rate set by the caller pass unchanged into
                           // MonitorOptions.
                           EXPECT_TRUE(mo.enable_stack_trace);
                           EXPECT_FALSE(mo.enable_source_collection);
                           EXPECT_FALSE(mo.enable_external_correlation);
                           EXPECT_FALSE(mo.enable_synchronization);
                           EXPECT_TRUE(mo.enable_memory_tracking);
                           EXPECT_TRUE(mo.enable_cuda_graphs_tracking);
                           EXPECT_EQ(mo.kernel_sample_rate_ms, 300);
                       }}),
    [](const auto& info) { return std::string(info.param.title); });

// An empty or all-slash path yields the default "/api/v1". A missing leading slash is added and
// trailing slashes are stripped, while inner slashes stay: "/a/b/" becomes "/a/b".
TEST(ApiPath, Normalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/api/v1"}, {"/", "/api/v1"}, {"//", "/api/v1"}, {"v2", "/v2"},
        {"/v2///", "/v2"}, {"/a/b/", "/a/b"}, {"/api/v1", "/api/v1"},
    };
    // The quoted input is streamed so a failure names its case.
    for (auto [in, want] : cases) EXPECT_EQ(NormalizeApiPath(in), want) << "'" << in << "'";
}

// Once set, the environment decides alone. The options with remote_upload true and false get the
// same answer for each word, and an empty value counts as off rather than falling back.
TEST(UploadSwitch, EnvironmentWordsInAnyCase) {
    InitOptions on;
    on.remote_upload = true;
    InitOptions off;
    const std::pair<const char*, bool> cases[] = {
        {"", false},   {"0", false},     {"false", false}, {"False", false}, {"FALSE", false},
        {"no", false}, {"NO", false},    {"off", false},   {"Off", false},   {"1", true},
        {"true", true}, {"yes", true},   {"on", true},
    };
    for (auto [text, want] : cases) {
        setenv("MERVO_REMOTE_UPLOAD", text, 1);
        EXPECT_EQ(ResolveUploadSwitch(on), want) << text;
        EXPECT_EQ(ResolveUploadSwitch(off), want) << text;
    }
    // Only when the variable is unset does the caller's remote_upload decide.
    unsetenv("MERVO_REMOTE_UPLOAD");
    EXPECT_TRUE(ResolveUploadSwitch(on));
    EXPECT_FALSE(ResolveUploadSwitch(off));
}

// Rates from 1 to 199 rise to 200 under SassMetrics and PcSamplingWithSass on majors 8, 9 and 11.
// A rate of 0, a negative rate, 200 and above, PcSampling and major 12 are left as they are. For
// example, {50, SassMetrics, 8} becomes 200, but {50, SassMetrics, 12} stays 50.
TEST(KernelRateRaise, OnlySassEnginesOnOlderDevices) {
    struct Case {
        int rate;
        ProfilingEngine engine;
        int major;
        int want;
    };
    const Case cases[] = {
        {50, ProfilingEngine::SassMetrics, 8, 200},        {1, ProfilingEngine::PcSamplingWithSass, 11, 200},
        {199, ProfilingEngine::SassMetrics, 9, 200},       {0, ProfilingEngine::SassMetrics, 8, 0},
        {200, ProfilingEngine::SassMetrics, 8, 200},       {500, ProfilingEngine::SassMetrics, 8, 500},
        {50, ProfilingEngine::PcSampling, 8, 50},          {50, ProfilingEngine::SassMetrics, 12, 50},
        {-5, ProfilingEngine::SassMetrics, 8, -5},
    };
    for (const Case& c : cases) {
        MonitorOptions mo;
        mo.kernel_sample_rate_ms = c.rate;
        mo.profiling_engine = c.engine;
        // 6 is passed as the minor version; the next test shows major 8 with minor 6 printed as
        // sm_86.
        ApplyKernelRateRaise(mo, c.major, 6);
        EXPECT_EQ(mo.kernel_sample_rate_ms, c.want) << c.rate << " sm_" << c.major;
    }
}

TEST(KernelRateRaise, LineShowsTheConfiguredValue) {
    MonitorOptions mo;
    mo.kernel_sample_rate_ms = 75;
    mo.profiling_engine = ProfilingEngine::SassMetrics;
    // The line is printed only with debug output on. It is switched off again afterwards so other
    // tests stay quiet.
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStdout();
    ApplyKernelRateRaise(mo, 8, 6);
    const std::string out = ::testing::internal::GetCapturedStdout();
    DebugLogger::setEnabled(false);
    // The line shows the configured 75 next to the raised 200.
    EXPECT_NE(out.find("[MERVO] [mervo] Auto-tuning kernel_sample_rate_ms 75 -> 200 on sm_86 "), std::string::npos)
        << out;
}

class RemotePrecedence : public ::testing::Test {
protected:
    void TearDown() override { SetEnv({}); }
};

// The remote body beats the file: the file's 100 gives way to the remote 250.9, stored truncated
// as 250, and the remote engine None wins. The config name containing a space and a slash reaches
// the server intact as the query value. The environment still decides upload ("no" beats the
// caller's true) and the monitor engine (PcSampling), while the resolved options keep the remote
// engine.
TEST_F(RemotePrecedence, RemoteWinsOverFileAndOverridesStillApply) {
    ConfigServer server(R"({"system_sample_rate_ms":250.9,"profiling_engine":"None","enable_stack_trace":true})");
    TempConfig file(R"({"system_sample_rate_ms":100,"profiling_engine":"SassMetrics"})");
    SetEnv({{"MERVO_API_KEY", "k1"}, {"MERVO_CONFIG_NAME", "my cfg/x"}, {"MERVO_PROFILING_ENGINE", "PcSampling"},
            {"MERVO_REMOTE_UPLOAD", "no"}});
    InitOptions caller;
    caller.config_file = file.path();
    caller.backend_url = server.url();
    caller.remote_upload = true;
    InitOptions o;
    ResolveInitOptions(caller, o);
    EXPECT_EQ(o.system_sample_rate_ms, 250);
    EXPECT_EQ(o.profiling_engine, ProfilingEngine::None);
    EXPECT_TRUE(o.enable_stack_trace);
    EXPECT_EQ(server.last_query_, "my cfg/x");
    EXPECT_EQ(server.last_key_, "k1");
    EXPECT_FALSE(ResolveUploadSwitch(o));
    EXPECT_EQ(BuildMonitorOptions(o).profiling_engine, ProfilingEngine::PcSampling);
}

// A backend URL and config name are set but no api key is, so no request reaches the server and
// the rate keeps its default of 0.
TEST_F(RemotePrecedence, NoFetchWithoutKey) {
    ConfigServer server(R"({"system_sample_rate_ms":250})");
    SetEnv({{"MERVO_CONFIG_NAME", "c"}});
    InitOptions caller;
    caller.backend_url = server.url();
    InitOptions o;
    ResolveInitOptions(caller, o);
    EXPECT_EQ(o.system_sample_rate_ms, 0);
    EXPECT_EQ(server.last_query_, "");
}

}  // namespace
}  // namespace mervo
