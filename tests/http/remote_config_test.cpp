// Remote configuration fetch and version probe against loopback servers.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "child_run.h"
#include "core/util/debug_logger.h"
#include "core/remote_config.h"
#include "http/loopback_server.h"
#include "json/json.h"
#include "mervo/mervo.h"

namespace mervo {
namespace {

using namespace std::chrono_literals;
using detail::RemoteConfigResult;
using testing::Clock;
using testing::RawServer;
using testing::Reply;
using testing::ScriptedServer;

// Limits shared by the tests that expect an answer; the slow-server test uses a tighter set of its
// own.
constexpr detail::RemoteRequestLimits kFast{2000, 5000, 8000, 1 << 16};

// Every field, so a test sees any change the backend was not allowed to make.
std::string dump(const InitOptions& o) {
    // Booleans stream back to back as 0 or 1 digits with no separators, so each position stands
    // for one flag, and two dumps differ when any listed field differs.
    std::ostringstream s;
    s << o.app_name << '|' << o.log_path << '|' << o.system_sample_rate_ms << '|' << o.kernel_sample_rate_ms << '|'
      << static_cast<int>(o.backend) << '|' << o.sampling_auto_start << o.enable_debug_output
      << o.enable_stack_trace << o.enable_source_collection << o.flush_logs_always
      << o.enable_external_correlation << o.enable_synchronization << o.enable_memory_tracking
      << o.enable_cuda_graphs_tracking << '|' << static_cast<int>(o.profiling_engine) << '|' << o.config_file
      << '|' << o.backend_url << '|' << o.api_path << '|' << o.api_key << '|' << o.config_name << '|'
      << o.remote_upload;
    return s.str();
}

// Gives non-default values for the name, both rates, the URL and the key, so a reply that changed
// any of them shows up in dump.
InitOptions baseline() {
    InitOptions o;
    o.app_name = "app";
    o.system_sample_rate_ms = 100;
    o.kernel_sample_rate_ms = 7;
    o.backend_url = "http://local";
    o.api_key = "k";
    return o;
}

// Each case gets a fresh server whose default reply is the case's body. The whole options dump
// must equal baseline with only the listed change applied.
TEST(RemoteConfig, AppliesOnlyRecognisedKeysOfTheRightType) {
    struct Case {
        const char* name;
        Reply reply;
        RemoteConfigResult result;
        std::function<void(InitOptions&)> expected_change;  // null: unchanged
    };
    // Engine names are matched by exact case (sassmetrics is refused), and wrong types and rates
    // past 32 bits, such as 4294967296 = 2^32, are skipped. Even then the result stays Applied,
    // while error statuses and bodies that are not objects return before any change.
    const std::vector<Case> cases = {
        {"engine, truncated rate, flag",
         {200, R"({"profiling_engine":"SassMetrics","system_sample_rate_ms":250.9,"enable_stack_trace":true})", ""},
         RemoteConfigResult::Applied,
         [](InitOptions& o) {
             o.profiling_engine = ProfilingEngine::SassMetrics;
             // 250.9 in the reply becomes 250, so fractional rates are truncated.
             o.system_sample_rate_ms = 250;
             o.enable_stack_trace = true;
         }},
        {"all seven keys",
         {200,
          R"({"profiling_engine":"None","system_sample_rate_ms":5,"kernel_sample_rate_ms":-3.7,)"
          R"("enable_stack_trace":true,"enable_source_collection":false,"flush_logs_always":true,)"
          R"("enable_external_correlation":false,"app_name":"evil","api_key":"evil","remote_upload":true})",
          ""},
         RemoteConfigResult::Applied,
         [](InitOptions& o) {
             // app_name, api_key and remote_upload are also in this reply but absent here, so
             // those keys must leave the baseline values alone.
             o.profiling_engine = ProfilingEngine::None;
             o.system_sample_rate_ms = 5;
             // -3.7 becomes -3: truncation goes toward zero, not down.
             o.kernel_sample_rate_ms = -3;
             o.enable_stack_trace = true;
             o.enable_source_collection = false;
             o.flush_logs_always = true;
             o.enable_external_correlation = false;
         }},
        {"wrong types and names ignored",
         {200,
          R"({"profiling_engine":"sassmetrics","enable_stack_trace":1,"system_sample_rate_ms":"100",)"
          R"("kernel_sample_rate_ms":null,"flush_logs_always":"true","enable_source_collection":[false]})",
          ""},
         RemoteConfigResult::Applied, nullptr},
        {"rates beyond 32 bits ignored",
         {200, R"({"system_sample_rate_ms":1e300,"kernel_sample_rate_ms":4294967296})", ""},
         RemoteConfigResult::Applied, nullptr},
        {"404", {404, R"({"enable_stack_trace":true})", ""}, RemoteConfigResult::BadStatus, nullptr},
        {"302 not followed", {302, R"({"enable_stack_trace":true})", "/api/v1/elsewhere"},
         RemoteConfigResult::BadStatus, nullptr},
        {"500", {500, "", ""}, RemoteConfigResult::BadStatus, nullptr},
        {"not JSON", {200, "enable_stack_trace=true", ""}, RemoteConfigResult::NotAnObject, nullptr},
        {"array", {200, "[]", ""}, RemoteConfigResult::NotAnObject, nullptr},
        {"empty body", {200, "", ""}, RemoteConfigResult::NotAnObject, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.setDefault(c.reply);
        InitOptions opts = baseline();
        InitOptions expected = baseline();
        if (c.expected_change) c.expected_change(expected);
        EXPECT_EQ(detail::fetchRemoteConfigWith(server.url(), "", "the-key", "prod", opts, kFast), c.result);
        EXPECT_EQ(dump(opts), dump(expected));
        // A count of one after the 302 case shows that its Location was not followed.
        ASSERT_EQ(server.count(), 1u) << "exactly one request, redirects not followed";
    }
}

TEST(RemoteConfig, RequestPathQueryAndHeaders) {
    struct Case {
        const char* name;
        std::string api_path;
        std::string config_name;
        std::string target;
    };
    // The config name is percent-encoded: space %20, slash %2F, & %26, = %3D, + %2B and % %25,
    // while letters, digits and -._~ stay. An empty name drops the query.
    const std::vector<Case> cases = {
        {"default api path", "", "prod", "/api/v1/config?config=prod"},
        {"given api path", "/custom/v2", "prod", "/custom/v2/config?config=prod"},
        {"blank and slash", "", "my cfg/a", "/api/v1/config?config=my%20cfg%2Fa"},
        {"query characters", "", "a&b=c+d%", "/api/v1/config?config=a%26b%3Dc%2Bd%25"},
        {"unreserved kept", "", "A-z.0_9~", "/api/v1/config?config=A-z.0_9~"},
        {"no name, no query", "", "", "/api/v1/config"},
    };
    // One server serves all cases. Requests pile up, so each case checks the last one recorded,
    // answered with the default reply.
    ScriptedServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitOptions opts;
        // The result is ignored; only the shape of the request is checked.
        detail::fetchRemoteConfigWith(server.url(), c.api_path, "the-key", c.config_name, opts, kFast);
        const auto reqs = server.requests();
        ASSERT_FALSE(reqs.empty());
        const auto& r = reqs.back();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.header("X-API-Key"), "the-key");
        EXPECT_EQ(r.header("Accept"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "mervo/1.0.2");
        EXPECT_EQ(r.header("X-Mervo-Client-Version"), "1.0.2");
        EXPECT_EQ(r.header("X-Mervo-Wire-Version"), "1");
        EXPECT_FALSE(r.hasHeader("Authorization"));
        // Because the client sends Connection: close, serve_ ends the connection after the reply.
        EXPECT_EQ(r.header("Connection"), "close") << "no keep-alive";
    }
}

TEST(RemoteConfig, FailuresBeforeAnyRequestLeaveOptionsAlone) {
    struct Case {
        const char* name;
        std::string url;
        std::string key;
        RemoteConfigResult result;
    };
    // The first three fail on checks of the URL and key, and the last on connecting. None of them
    // may touch the options.
    const std::vector<Case> cases = {
        {"unknown scheme", "ftp://127.0.0.1:1", "k", RemoteConfigResult::InvalidUrl},
        {"empty host", "http://:80", "k", RemoteConfigResult::InvalidUrl},
        {"key in clear to another machine", "http://192.0.2.1:8080", "k", RemoteConfigResult::KeyNotAllowedInClear},
        {"refused", "http://127.0.0.1:" + std::to_string(testing::refusedPort()), "k",
         RemoteConfigResult::TransportError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitOptions opts = baseline();
        EXPECT_EQ(detail::fetchRemoteConfigWith(c.url, "", c.key, "prod", opts, kFast), c.result);
        EXPECT_EQ(dump(opts), dump(baseline()));
    }
}

TEST(RemoteConfig, SlowOrEndlessServersCannotHoldTheCaller) {
    // Each read arrives well inside the read time-out, so only the overall deadline stops these.
    RawServer trickling_headers([](int fd, const std::atomic<bool>& stopping) {
        RawServer::readRequestHead(fd, stopping);
        RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\n");
        // The server sends one header line every 50 ms, and the blank line that would end the head
        // never comes.
        for (int i = 0; !stopping.load(); ++i) {
            RawServer::sendAll(fd, "X-Pad-" + std::to_string(i) + ": x\r\n");
            std::this_thread::sleep_for(50ms);
        }
    });
    RawServer trickling_body([](int fd, const std::atomic<bool>& stopping) {
        RawServer::readRequestHead(fd, stopping);
        // It promises 100000 body bytes but sends one space every 50 ms.
        RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{");
        while (!stopping.load()) {
            RawServer::sendAll(fd, " ");
            std::this_thread::sleep_for(50ms);
        }
    });
    // More than 200000 bytes of padding, for the case named body above the cap.
    const std::string big = "{\"enable_stack_trace\":true,\"pad\":\"" + std::string(200000, 'x') + "\"}";
    ScriptedServer huge;
    huge.setDefault({200, big, ""});
    // Reads nothing and sends nothing until the server stops.
    RawServer silent([](int, const std::atomic<bool>& stopping) { RawServer::idle(stopping); });

    struct Case {
        const char* name;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"headers without end", trickling_headers.url()},
        {"body trickling", trickling_body.url()},
        {"body above the cap", huge.url()},
        {"never answers", silent.url()},
    };
    // Tighter limits than kFast. Every case must end in TransportError within 5 s and leave the
    // options unchanged.
    const detail::RemoteRequestLimits limits{1000, 1000, 600, 1 << 16};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitOptions opts = baseline();
        const auto start = Clock::now();
        EXPECT_EQ(detail::fetchRemoteConfigWith(c.url, "", "k", "prod", opts, limits),
                  RemoteConfigResult::TransportError);
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(dump(opts), dump(baseline()));
    }
}

TEST(VersionProbe, ReadsTheSupportedList) {
    struct Case {
        const char* name;
        Reply reply;
        bool answered;
        bool supported;
        const char* list;
    };
    // Only string entries are listed, in order, joined by commas: [3,"2",null,"1"] gives "2,1".
    // supported is true only when "1" is among them, while a missing or non-array member,
    // non-JSON, 500 or 302 means not answered.
    const std::vector<Case> cases = {
        {"strings 1 and 2", {200, R"({"supported":["1","2"]})", ""}, true, true, "1,2"},
        {"numbers only", {200, R"({"supported":[1,2]})", ""}, true, false, ""},
        {"mixed", {200, R"({"supported":[3,"2",null,"1"]})", ""}, true, true, "2,1"},
        {"ours missing", {200, R"({"supported":["2","3"]})", ""}, true, false, "2,3"},
        {"empty", {200, R"({"supported":[]})", ""}, true, false, ""},
        {"string, not array", {200, R"({"supported":"1"})", ""}, false, false, ""},
        {"no member", {200, R"({"versions":["1"]})", ""}, false, false, ""},
        {"not JSON", {200, "1", ""}, false, false, ""},
        {"status 500", {500, R"({"supported":["1"]})", ""}, false, false, ""},
        {"redirect", {302, R"({"supported":["1"]})", "/elsewhere"}, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.setDefault(c.reply);
        // The empty api path gives the default prefix, as the target check below shows.
        const auto r = detail::probeBackendVersionWith(server.url(), "", kFast);
        EXPECT_EQ(r.answered, c.answered);
        EXPECT_EQ(r.supported, c.supported);
        EXPECT_EQ(r.list, c.list);
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, "/api/v1/info/version");
        EXPECT_EQ(reqs[0].header("X-Mervo-Wire-Version"), "1");
        EXPECT_EQ(reqs[0].header("User-Agent"), "mervo/1.0.2");
        // The probe sends no API key and no Authorization header.
        EXPECT_FALSE(reqs[0].hasHeader("X-API-Key"));
        EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    }
}

TEST(VersionProbe, PrintsOneVerdictLine) {
    ScriptedServer ok;
    ok.setDefault({200, R"({"supported":["1","2"]})", ""});
    ScriptedServer missing;
    missing.setDefault({200, R"({"supported":[1,2]})", ""});

    // With debug output on, the OK verdict goes to stdout, while the missing-version warning goes
    // to stderr either way.
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A trailing slash on the URL plus a custom api path still give /custom/info/version.
    detail::probeBackendVersionWith(ok.url() + "/", "/custom", kFast);
    detail::probeBackendVersionWith(missing.url(), "", kFast);
    // The public probe with an unusable URL must print nothing at all.
    probeBackendVersion("ftp://127.0.0.1:1", "");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    DebugLogger::setEnabled(false);

    EXPECT_EQ(ok.requests().at(0).target, "/custom/info/version");
    EXPECT_NE(out.find("[MERVO] [probeBackendVersion] OK: wire=1 supported=[1,2]"), std::string::npos) << out;
    EXPECT_NE(err.find("[mervo] client wire-version=1 not in backend supported=[] — uploads may fail."),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("ftp"), std::string::npos) << "an unusable URL prints nothing";
}

// A session whose remote configuration cannot be used says so on standard
// error, with debug output off, in one line naming why; a partly usable one
// names the settings left out.
TEST(RemoteConfig, AConfigurationNotAppliedIsToldOnceInTheSession) {
    // A non-null ChildCase() marks the child run. It starts a session from the environment
    // variables the parent set, then shuts it down.
    if (const char* which = testing::ChildCase()) {
        InitOptions o;
        o.app_name = "app";
        o.log_path = std::getenv("MERVO_TEST_LOG");
        o.backend = BackendKind::None;
        o.profiling_engine = ProfilingEngine::None;
        o.backend_url = std::getenv("MERVO_TEST_URL");
        o.api_key = "k";
        o.config_name = "prod";
        // init must succeed even when the remote configuration is not applied.
        ASSERT_TRUE(init(o)) << which;
        shutdown();
        return;
    }
    ScriptedServer server;
    const std::string at = server.url();
    const std::string where = at + "/api/v1/config";
    struct Case {
        const char* name;
        std::string url;
        Reply reply;
        std::string told;  // "" for nothing
    };
    // Every message starts with this prefix; kept ends the ones where the whole configuration is
    // dropped.
    const std::string not_applied = "[MERVO] remote configuration 'prod' not applied: ";
    const std::string kept = ". The session uses its local settings.\n";
    // In the two cases that never reach the server, the scripted reply is left unused. 20u << 20
    // is 20 MiB of spaces before {}, over the 1024 KiB the message names.
    const std::vector<Case> cases = {
        {"plain http elsewhere", "http://0.0.0.0:9", {},
         not_applied + "the API key is not sent over plain http to 0.0.0.0 (it was not fetched); use https://"},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(testing::refusedPort()), {},
         not_applied + "no answer from http://127.0.0.1:"},
        {"not JSON", at, {200, "hello", ""}, not_applied + "the answer from " + where + " is not a JSON object"},
        {"20 MB", at, {200, std::string(20u << 20, ' ') + "{}", ""},
         not_applied + "the answer from " + where + " is larger than 1024 KiB" + kept},
        {"nested deep", at, {200, std::string(100000, '[') + std::string(100000, ']'), ""},
         not_applied + "the answer from " + where + " is not a JSON object"},
        {"status", at, {404, "{}", ""}, not_applied + where + " answered 404" + kept},
        {"wrong types", at, {200, R"({"enable_stack_trace":1,"system_sample_rate_ms":"5"})", ""},
         "[MERVO] remote configuration 'prod' from " + at +
             " applied in part: system_sample_rate_ms is not a number; enable_stack_trace is not true or false. "
             "Those settings keep their local values.\n"},
        {"engine name", at, {200, R"({"profiling_engine":"pcsampling","enable_stack_trace":true})", ""},
         "[MERVO] remote configuration 'prod' from " + at +
             " applied in part: profiling_engine 'pcsampling' is not an engine name (valid: None, PcSampling, "
             "SassMetrics, RangeProfiler, PcSamplingWithSass). Those settings keep their local values.\n"},
        {"applied", at, {200, R"({"enable_stack_trace":true})", ""}, ""},
    };
    char tmpl[] = "/tmp/mervo_remote_told_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the script, so one case's reply cannot be taken by a later child.
        server.script({c.reply});
        const testing::ChildOutcome child = testing::RunTestInChild(
            c.name, dir + "/err.txt", {{"MERVO_TEST_LOG", dir + "/run.log"}, {"MERVO_TEST_URL", c.url}});
        // The child must exit with code 0 whatever the configuration outcome.
        ASSERT_TRUE(child.exited && child.code == 0) << child.err;
        if (c.told.empty()) {
            EXPECT_EQ(child.err, "");
            continue;
        }
        // The expected text appears once, stderr holds one newline, and the message begins it, so
        // nothing else is printed.
        EXPECT_EQ(testing::CountOf(child.err, c.told), 1u) << child.err;
        EXPECT_EQ(testing::CountOf(child.err, "\n"), 1u) << child.err;  // one line, for the one cause
        EXPECT_EQ(child.err.rfind("[MERVO] remote configuration 'prod' ", 0), 0u) << child.err;
    }
    std::filesystem::remove_all(dir);
}

// The version probe's verdict reaches the user without debug output.
TEST(VersionProbe, AWireVersionTheBackendDoesNotTakeIsTold) {
    if (testing::ChildCase()) {
        InitOptions o;
        o.app_name = "app";
        o.log_path = std::getenv("MERVO_TEST_LOG");
        o.backend = BackendKind::None;
        o.profiling_engine = ProfilingEngine::None;
        o.backend_url = std::getenv("MERVO_TEST_URL");
        ASSERT_TRUE(init(o));
        shutdown();  // waits for the probe
        return;
    }
    ScriptedServer server;
    // The backend lists only version 2, so wire version 1 is missing and the verdict must be
    // printed without debug output.
    server.setDefault({200, R"({"supported":["2"]})", ""});
    char tmpl[] = "/tmp/mervo_probe_told_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const testing::ChildOutcome child = testing::RunTestInChild(
        "probe", dir + "/err.txt", {{"MERVO_TEST_LOG", dir + "/run.log"}, {"MERVO_TEST_URL", server.url()}});
    ASSERT_TRUE(child.exited && child.code == 0) << child.err;
    // All of stderr must be exactly this one line.
    EXPECT_EQ(child.err, "[MERVO] the backend at " + server.url() +
                             " does not take wire version 1 (it takes: 2): uploads may fail. Update mervo or the "
                             "backend so they share a version.\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mervo
