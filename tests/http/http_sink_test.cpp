// The upload sink against real loopback servers.
#include <gtest/gtest.h>

#include <climits>

#include "core/util/debug_logger.h"
#include "core/util/host_identity.h"
#include "core/logger/upload/http_sink.h"
#include "core/remote_config.h"
#include "core/util/time_utils.h"
#include "http/delay_proxy.h"
#include "http/loopback_server.h"
#include "json/json.h"

namespace mervo {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::RawServer;
using testing::Reply;
using testing::ScriptedServer;

HttpLogSink::Options optionsFor(const std::string& url) {
    HttpLogSink::Options o;
    o.base_url = url;
    o.api_path = "/api/v1";
    o.api_key = "test-key-123";
    o.connect_timeout_ms = 2000;
    o.read_timeout_ms = 5000;
    o.drain_timeout_ms = 5000;
    return o;
}

std::string lineOf(const std::string& type, int n) {
    return R"({"version":1,"type":")" + type + R"(","n":)" + std::to_string(n) + "}";
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Every accepted line ends somewhere once the sink is closed.
void expectSettled(const HttpLogSink::Stats& s) {
    EXPECT_EQ(s.enqueued, s.dropped + s.uploaded + s.failed + s.discarded);
}

// Turns diagnostics on for one test and captures both streams.
class CapturedOutput {
public:
    CapturedOutput() {
        DebugLogger::setEnabled(true);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    ~CapturedOutput() { finish(); }
    std::string finish() {
        if (!done_) {
            out_ = ::testing::internal::GetCapturedStdout();
            err_ = ::testing::internal::GetCapturedStderr();
            DebugLogger::setEnabled(false);
            done_ = true;
        }
        return out_ + err_;
    }
    const std::string& err() {
        finish();
        return err_;
    }

private:
    bool done_ = false;
    std::string out_, err_;
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(HttpLogSink, UploadsEachLineInItsEnvelopeOverOneConnection) {
    ScriptedServer server;
    const int64_t before_ms = detail::GetTimestampNs() / 1000000;
    HttpLogSink sink(optionsFor(server.url()));
    ASSERT_TRUE(sink.running());
    const std::vector<std::string> lines = {
        lineOf("kernel_event_batch", 1),
        R"({"version":1,"type":"scope_event_batch","name":"a\"b\\c\nd"})",
        lineOf("kernel_detail", 3),
    };
    for (const auto& l : lines) sink.write(Channel::Device, l);
    sink.close();
    const int64_t after_ms = detail::GetTimestampNs() / 1000000;

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), lines.size());
    uint64_t body_bytes = 0;
    for (size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = reqs[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/v1/events/" + std::string(HttpLogSink::extractType(lines[i])));
        EXPECT_EQ(r.header("Authorization"), "Bearer test-key-123");
        EXPECT_EQ(r.header("User-Agent"), "mervo/1.0.2");
        EXPECT_EQ(r.header("X-Mervo-Client-Version"), "1.0.2");
        EXPECT_EQ(r.header("X-Mervo-Wire-Version"), "1");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.remote_port, reqs[0].remote_port) << "keep-alive: one connection for all lines";

        const std::string expected_prefix = "{\"data\":\"" + json::escape(lines[i]) + "\",\"agentSendingTime\":";
        EXPECT_EQ(r.body.rfind(expected_prefix, 0), 0u) << r.body;
        const auto doc = json::parseJson(r.body);
        ASSERT_EQ(doc.type(), json::JsonValue::Type::Object);
        EXPECT_EQ(doc["data"].get_string(), lines[i]);
        const int64_t sent = doc["agentSendingTime"].as_int(-1);
        EXPECT_GE(sent, before_ms);
        EXPECT_LE(sent, after_ms);
        EXPECT_EQ(doc["hostname"].get_string(), getLocalHostname());
        EXPECT_EQ(doc["ipAddr"].get_string(), getLocalIpAddr());
        EXPECT_TRUE(r.body.find(",\"hostname\":\"") < r.body.find(",\"ipAddr\":\""));
        body_bytes += r.body.size();
    }
    const auto s = sink.stats();
    EXPECT_EQ(s.enqueued, 3u);
    EXPECT_EQ(s.uploaded, 3u);
    EXPECT_EQ(s.bytes_sent, body_bytes);
    expectSettled(s);
}

// The line a request carries: its "n".
int lineNumber(const std::string& body) {
    const std::string line = json::parseJson(body)["data"].get_string();
    const size_t at = line.find("\"n\":");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 4);
}

// Through a backend 2 ms away each way, the lines go out many at a time: all
// of them are on their way before the backend answers the first. A line
// answered 503 in the middle goes again once those in flight are answered
// and is taken once; a refused line is given up; a 401 ends the upload, and
// the line waiting to go again is discarded; a backend that closes the
// connection after an answer gets the lines it did not answer again on a new
// one. The backend sees the lines in the order written, and every line is
// counted once.
TEST(HttpLogSink, PipelinedLinesThroughADelayKeepTheirOrderAndCounts) {
    constexpr int kLines = 60, kRetried = 9, kClosing = 25;
    struct Case {
        const char* name;
        int refused;
        int status;
        bool closes;
        std::vector<int> sent;  // lines in the order the backend got them
        uint64_t uploaded, failed, discarded;
    };
    std::vector<int> in_order(kLines);
    for (int i = 0; i < kLines; ++i) in_order[static_cast<size_t>(i)] = i;
    std::vector<int> then_retried = in_order;
    then_retried.push_back(kRetried);
    // Those the backend did not take before it closed go after the retried line.
    std::vector<int> retried_first(in_order.begin(), in_order.begin() + kClosing + 1);
    retried_first.push_back(kRetried);
    retried_first.insert(retried_first.end(), in_order.begin() + kClosing + 1, in_order.end());
    const Case cases[] = {
        {"a 503 and a 404 in the middle", 20, 404, false, then_retried, kLines - 1, 1, 0},
        {"a 503, then a 401 in the middle", 30, 401, false, in_order, kLines - 2, 1, 1},
        {"a 503, then the connection closed after an answer", -1, 200, true, retried_first, kLines, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        std::map<int, int> asked;  // under the server's lock
        server.answerWith([&](const testing::Recorded& r) {
            const int n = lineNumber(r.body);
            if (n == kRetried && ++asked[n] == 1) return Reply{503, "{}", "", false};
            if (n == c.refused) return Reply{c.status, "{}", "", false};
            return Reply{200, "{}", "", c.closes && n == kClosing};
        });
        testing::DelayProxy proxy(server.port(), 2ms);
        server.hold();
        HttpLogSink sink(optionsFor(proxy.url()));
        for (int i = 0; i < kLines; ++i) sink.write(Channel::Device, lineOf("kernel_detail", i));
        ASSERT_TRUE(eventually([&] { return proxy.requestsPassed() >= static_cast<size_t>(kLines); }))
            << proxy.requestsPassed() << " requests on their way while the first waits for its answer";
        // The backend holds its first answer: it has taken one request, the rest are on their way.
        EXPECT_TRUE(server.waitFor(1));
        EXPECT_EQ(server.count(), 1u);
        server.release();
        sink.close();

        std::vector<int> sent;
        std::set<int> connections;
        for (const auto& r : server.requests()) {
            sent.push_back(lineNumber(r.body));
            connections.insert(r.remote_port);
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(connections.size(), c.closes ? 2u : 1u);
        const auto s = sink.stats();
        EXPECT_EQ(s.enqueued, static_cast<uint64_t>(kLines));
        EXPECT_EQ(s.uploaded, c.uploaded);
        EXPECT_EQ(s.failed, c.failed);
        EXPECT_EQ(s.discarded, c.discarded);
        EXPECT_EQ(s.dropped, 0u);
        expectSettled(s);
    }
}

TEST(HttpLogSink, AnswersAreSettledByStatusClass) {
    struct Case {
        const char* name;
        Reply reply;
        size_t attempts;  // requests the server sees for one line
        bool uploaded;
        bool latches_auth;
    };
    const std::vector<Case> cases = {
        {"200", {200, "{}", ""}, 1, true, false},
        {"204", {204, "", ""}, 1, true, false},
        {"301 with Location", {301, "", "/elsewhere"}, 1, false, false},
        {"302 without Location", {302, "", ""}, 1, false, false},
        {"307 with Location", {307, "", "/elsewhere"}, 1, false, false},
        {"400", {400, "bad", ""}, 1, false, false},
        {"404", {404, "nope", ""}, 1, false, false},
        {"401", {401, "no key", ""}, 1, false, true},
        {"403", {403, "forbidden", ""}, 1, false, true},
        {"500", {500, "", ""}, 2, false, false},
        {"503", {503, "", ""}, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.setDefault(c.reply);
        auto o = optionsFor(server.url());
        o.max_retries = 1;
        HttpLogSink sink(o);
        sink.write(Channel::Device, lineOf("kernel_event_batch", 1));
        ASSERT_TRUE(eventually([&] { return sink.stats().uploaded + sink.stats().failed == 1; }));
        // A second line shows whether the first answer switched uploading off.
        sink.write(Channel::Device, lineOf("kernel_event_batch", 2));
        sink.close();

        const auto reqs = server.requests();
        for (const auto& r : reqs) EXPECT_NE(r.path, "/elsewhere") << "redirects are never followed";
        const auto s = sink.stats();
        EXPECT_EQ(sink.authFailed(), c.latches_auth);
        if (c.latches_auth) {
            EXPECT_EQ(reqs.size(), 1u);
            EXPECT_EQ(s.rejected, 1u);
            EXPECT_EQ(s.failed, 1u);
        } else {
            EXPECT_EQ(reqs.size(), 2 * c.attempts);
            EXPECT_EQ(s.uploaded, c.uploaded ? 2u : 0u);
            EXPECT_EQ(s.failed, c.uploaded ? 0u : 2u);
        }
        expectSettled(s);
    }
}

TEST(HttpLogSink, RetryWaitsGrowFourfold) {
    ScriptedServer server;
    server.setDefault({503, "", ""});
    HttpLogSink sink(optionsFor(server.url()));
    sink.write(Channel::Device, lineOf("kernel_event_batch", 1));
    sink.close();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    const int expected_ms[] = {50, 200, 800};
    for (int i = 0; i < 3; ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reqs[i + 1].at - reqs[i].at);
        EXPECT_GE(gap.count(), expected_ms[i] - 5) << "gap " << i;
        EXPECT_LT(gap.count(), expected_ms[i] + 3000) << "gap " << i;
    }
    EXPECT_EQ(sink.stats().failed, 1u);
}

TEST(HttpLogSink, RetryCountEdges) {
    struct Case {
        int max_retries;
        size_t attempts;
    };
    for (const Case c : {Case{0, 1}, Case{-1, 0}, Case{1, 2}}) {
        SCOPED_TRACE(c.max_retries);
        ScriptedServer server;
        server.setDefault({503, "", ""});
        auto o = optionsFor(server.url());
        o.max_retries = c.max_retries;
        HttpLogSink sink(o);
        sink.write(Channel::Device, lineOf("kernel_event_batch", 1));
        sink.close();
        EXPECT_EQ(server.count(), c.attempts);
        EXPECT_EQ(sink.stats().failed, 1u);
    }
}

TEST(HttpLogSink, TransportFailuresAreRetriedThenGivenUp) {
    RawServer hang_up([](int fd, const std::atomic<bool>& stopping) { RawServer::readRequestHead(fd, stopping); });
    RawServer silent([](int, const std::atomic<bool>& stopping) { RawServer::idle(stopping); });
    struct Case {
        const char* name;
        std::string url;
        int max_retries;
        const RawServer* server;
    };
    const std::vector<Case> cases = {
        {"closed without an answer", hang_up.url(), 2, &hang_up},
        {"never answers", silent.url(), 0, &silent},
        {"refused port", "http://127.0.0.1:" + std::to_string(testing::refusedPort()), 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = optionsFor(c.url);
        o.max_retries = c.max_retries;
        o.read_timeout_ms = 200;
        HttpLogSink sink(o);
        sink.write(Channel::Device, lineOf("kernel_event_batch", 1));
        ASSERT_TRUE(eventually([&] { return sink.stats().failed == 1; }));
        sink.close();
        const auto s = sink.stats();
        EXPECT_EQ(s.uploaded, 0u);
        EXPECT_EQ(s.failed, 1u);
        if (c.server != nullptr) {
            EXPECT_GE(c.server->accepted(), 1);
        }
        expectSettled(s);
    }
    // A peer that hangs up gets a fresh connection for each attempt.
    EXPECT_EQ(hang_up.accepted(), 3);
}

TEST(HttpLogSink, LinesWithoutAPlainTypeAreNeverSent) {
    ScriptedServer server;
    HttpLogSink sink(optionsFor(server.url()));
    const char* bad[] = {
        R"({"version":1})",          R"({"type":""})",          R"({"type":"../../admin"})",
        R"({"type":"a?b=c"})",       R"({"type":"x y"})",       R"({"type":"k%2F"})",
        R"({"type":"a/b"})",
    };
    for (const char* l : bad) sink.write(Channel::Device, l);
    sink.write(Channel::System, lineOf("host_metric_batch", 1));
    sink.close();
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/v1/events/host_metric_batch");
    EXPECT_EQ(sink.stats().failed, std::size(bad));
    expectSettled(sink.stats());
}

TEST(HttpLogSink, AuthFailureDiscardsQueuedLinesAndSendsNothingMore) {
    ScriptedServer server;
    server.setDefault({401, "bad key", ""});
    server.hold();
    auto o = optionsFor(server.url());
    o.max_in_flight = 1;  // the held line keeps the rest queued (in flight: the pipelined test)
    HttpLogSink sink(o);
    sink.write(Channel::Device, lineOf("kernel_event_batch", 0));
    ASSERT_TRUE(server.waitFor(1));
    for (int i = 1; i <= 4; ++i) sink.write(Channel::Device, lineOf("kernel_event_batch", i));
    server.release();
    ASSERT_TRUE(eventually([&] { return sink.stats().discarded == 4; }));
    sink.write(Channel::Device, lineOf("kernel_event_batch", 5));
    sink.close();
    EXPECT_EQ(server.count(), 1u);
    const auto s = sink.stats();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.discarded, 4u);
    EXPECT_EQ(s.rejected, 1u);
    expectSettled(s);
}

TEST(HttpLogSink, FullQueueDropsOldestKeepsNewestWarnsOnce) {
    struct Case {
        uint64_t capacity;
        int extra_lines;  // written while the first line is held in flight
        uint64_t dropped;
        std::vector<int> delivered;
    };
    const std::vector<Case> cases = {
        {3, 5, 2, {0, 3, 4, 5}},
        {0, 2, 1, {0, 2}},  // a capacity of 0 acts as 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        ScriptedServer server;
        server.hold();
        auto o = optionsFor(server.url());
        o.queue_capacity = c.capacity;
        o.max_in_flight = 1;  // the held line keeps the rest in the queue
        CapturedOutput out;
        HttpLogSink sink(o);
        sink.write(Channel::Device, lineOf("kernel_event_batch", 0));
        ASSERT_TRUE(server.waitFor(1));
        for (int i = 1; i <= c.extra_lines; ++i) sink.write(Channel::Device, lineOf("kernel_event_batch", i));
        EXPECT_EQ(sink.stats().dropped, c.dropped);
        server.release();
        sink.close();
        const std::string err = out.err();

        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), c.delivered.size());
        for (size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(json::parseJson(reqs[i].body)["data"].get_string(),
                      lineOf("kernel_event_batch", c.delivered[i]));
        }
        EXPECT_EQ(occurrences(err, "queue full"), 1u) << err;
        const auto s = sink.stats();
        EXPECT_EQ(s.dropped, c.dropped);
        EXPECT_EQ(s.uploaded, c.delivered.size());
        expectSettled(s);
    }
}

TEST(HttpLogSink, CloseDrainsEverythingQueuedWhenTheBackendAnswers) {
    ScriptedServer server;
    server.hold();
    auto o = optionsFor(server.url());
    HttpLogSink sink(o);
    for (int i = 0; i < 20; ++i) sink.write(Channel::Device, lineOf("kernel_event_batch", i));
    ASSERT_TRUE(server.waitFor(1));
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        server.release();
    });
    sink.close();
    releaser.join();
    EXPECT_EQ(server.count(), 20u);
    EXPECT_EQ(sink.stats().uploaded, 20u);
    sink.close();  // a second close is harmless
    sink.write(Channel::Device, lineOf("kernel_event_batch", 99));
    EXPECT_EQ(sink.stats().rejected, 1u);
}

TEST(HttpLogSink, CloseIsBoundedWithADeadBackend) {
    RawServer silent([](int, const std::atomic<bool>& stopping) { RawServer::idle(stopping); });
    ScriptedServer failing;
    failing.setDefault({503, "", ""});
    struct Case {
        const char* name;
        std::string url;
        int max_retries;
    };
    const std::vector<Case> cases = {
        {"request in flight never answered", silent.url(), 3},
        {"endless retries with a huge retry count", failing.url(), INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = optionsFor(c.url);
        o.read_timeout_ms = 30000;
        o.max_retries = c.max_retries;
        o.drain_timeout_ms = 300;
        o.queue_capacity = 16;
        HttpLogSink sink(o);
        for (int i = 0; i < 40; ++i) sink.write(Channel::Device, lineOf("kernel_event_batch", i));
        std::this_thread::sleep_for(50ms);
        const auto start = Clock::now();
        sink.close();
        const auto took = Clock::now() - start;
        EXPECT_LT(took, 10s) << "close must not wait out read time-outs or retries";
        const auto s = sink.stats();
        EXPECT_EQ(s.enqueued, 40u);
        EXPECT_EQ(s.uploaded, 0u);
        // The lines in flight (or waiting to go again) are given up, the
        // queued ones dropped: each once.
        EXPECT_GE(s.failed, 1u) << "the lines in flight are given up";
        EXPECT_EQ(s.failed + s.dropped, 40u);
        expectSettled(s);
    }
}

// settle lets the queue empty before the session's last line, so the count of
// lines not delivered is known then; with a dead backend it is bounded, gives
// the rest up (counted) and refuses later lines (counted too).
TEST(HttpLogSink, SettleEmptiesTheQueueOrGivesUpWithinItsBound) {
    {
        ScriptedServer server;
        server.hold();
        HttpLogSink sink(optionsFor(server.url()));
        for (int i = 0; i < 10; ++i) sink.write(Channel::Device, lineOf("kernel_event_batch", i));
        ASSERT_TRUE(server.waitFor(1));
        std::thread releaser([&] {
            std::this_thread::sleep_for(100ms);
            server.release();
        });
        sink.settle();
        releaser.join();
        EXPECT_EQ(sink.stats().uploaded, 10u);  // all of them, before settle returned
        EXPECT_EQ(sink.linesNotUploaded(), 0u);
        EXPECT_FALSE(sink.uploadsGivenUp());
        EXPECT_TRUE(sink.running());
    }
    RawServer silent([](int, const std::atomic<bool>& stopping) { RawServer::idle(stopping); });
    auto o = optionsFor(silent.url());
    o.read_timeout_ms = 30000;
    o.drain_timeout_ms = 300;
    HttpLogSink sink(o);
    for (int i = 0; i < 5; ++i) sink.write(Channel::Device, lineOf("kernel_event_batch", i));
    const auto start = Clock::now();
    sink.settle();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(sink.running());
    EXPECT_EQ(sink.linesNotUploaded(), 5u);
    sink.write(Channel::Device, lineOf("shutdown", 0));
    EXPECT_EQ(sink.linesNotUploaded(), 6u);
    sink.close();
    EXPECT_EQ(sink.linesNotUploaded(), 6u);
}

// A backend that fails as the session ends (refused, or an error status) is
// not retried then: settle gives the queued lines up at once instead of
// spending the drain bound on retries nothing will answer, and says that a
// further line is given up too.
TEST(HttpLogSink, SettleGivesUpAtOnceOnABackendThatFails) {
    ScriptedServer failing;
    failing.setDefault({500, "{}", ""});
    for (const std::string& url : {failing.url(), "http://127.0.0.1:" + std::to_string(testing::refusedPort())}) {
        SCOPED_TRACE(url);
        HttpLogSink sink(optionsFor(url));  // three retries, a drain bound of 5 s
        for (int i = 0; i < 20; ++i) sink.write(Channel::Device, lineOf("kernel_event_batch", i));
        EXPECT_FALSE(sink.uploadsGivenUp());
        const auto start = Clock::now();
        sink.settle();
        EXPECT_LT(Clock::now() - start, 2s) << "settle must not retry a backend that fails at the end";
        EXPECT_EQ(sink.linesNotUploaded(), 20u);
        EXPECT_TRUE(sink.uploadsGivenUp());
        sink.write(Channel::Device, lineOf("shutdown", 0));
        sink.close();
        EXPECT_EQ(sink.linesNotUploaded(), 21u);
        expectSettled(sink.stats());
    }
}

TEST(HttpLogSink, RefusesUnusableOrUnsafeOptionsWithoutNetwork) {
    struct Case {
        const char* name;
        std::string url;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"no url", "", "k"},
        {"no key", "http://127.0.0.1:1", ""},
        {"bad scheme", "ftp://127.0.0.1:1", "k"},
        {"bad port", "http://127.0.0.1:0", "k"},
        {"key in clear to another machine", "http://192.0.2.1:8080", "k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpLogSink::Options o;
        o.base_url = c.url;
        o.api_key = c.key;
        CapturedOutput out;
        HttpLogSink sink(o);
        EXPECT_FALSE(sink.running());
        sink.write(Channel::Device, lineOf("kernel_event_batch", 1));
        sink.close();
        EXPECT_EQ(sink.stats().rejected, 1u);
        EXPECT_EQ(sink.stats().enqueued, 0u);
        EXPECT_EQ(out.err().rfind("[MERVO] upload off: ", 0), 0u) << out.err();
    }
}

// The sink reads the status and the start of an answer, never all of a huge
// one: the rest is left unread and the connection dropped.
TEST(HttpLogSink, ReadsOnlyTheStartOfALongAnswer) {
    constexpr size_t kPromised = size_t{256} << 20;
    for (const int status : {200, 404}) {
        SCOPED_TRACE(status);
        std::atomic<size_t> sent{0};
        RawServer huge([&](int fd, const std::atomic<bool>& stopping) {
            RawServer::readRequestHead(fd, stopping);
            RawServer::sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                       std::to_string(kPromised) + "\r\n\r\n");
            const std::string chunk(64 * 1024, 'b');
            while (!stopping.load() && sent.load() < kPromised) {
                const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent.fetch_add(static_cast<size_t>(n));
            }
        });
        auto o = optionsFor(huge.url());
        o.max_retries = 0;
        CapturedOutput out;
        HttpLogSink sink(o);
        sink.write(Channel::Device, lineOf("kernel_event_batch", 1));
        sink.close();
        const std::string text = out.finish();
        EXPECT_EQ(sink.stats().uploaded, status == 200 ? 1u : 0u);
        EXPECT_EQ(sink.stats().failed, status == 200 ? 0u : 1u);
        // What the kernel buffers on both sides may hold, far below what was promised.
        EXPECT_LT(sent.load(), kPromised / 8);
        if (status == 404) {
            EXPECT_NE(text.find("4xx response (404)"), std::string::npos);
        }
    }
}

// Checked before any client exists: a host long enough to crash the client's
// URL parser, and a key that would add headers of its own.
TEST(HttpLogSink, UnsafeUrlsAndKeysAreRefusedBeforeAnyRequest) {
    ScriptedServer server;
    const std::string long_host = "http://" + std::string(20000, 'a') + ":" + std::to_string(server.port());
    const std::string injected = std::string("abc\r\nX-Injected: yes");
    struct Case {
        const char* name;
        std::string url;
        std::string key;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"host of 20000 characters", long_host, "k", "longer than 4096"},
        {"key with CR LF", server.url(), injected, "MERVO_API_KEY"},
        {"key with a tab", server.url(), "abc\tdef", "MERVO_API_KEY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = optionsFor(c.url);
        o.api_key = c.key;
        CapturedOutput out;
        HttpLogSink sink(o);
        EXPECT_FALSE(sink.running());
        sink.write(Channel::Device, lineOf("kernel_event_batch", 1));
        sink.close();
        InitOptions opts;
        EXPECT_NE(detail::fetchRemoteConfigWith(c.url, "", c.key, "prod", opts, {2000, 2000, 4000, 1 << 16}),
                  detail::RemoteConfigResult::Applied);
        detail::probeBackendVersionWith(c.url, "", {2000, 2000, 4000, 1 << 16});
        const std::string err = out.err();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find("X-Injected"), std::string::npos) << "the value itself is never printed";
        EXPECT_EQ(err.find(std::string(300, 'a')), std::string::npos) << "a long URL is shown cut short";
    }
    // The probe sends no key, so it still goes out for the two key cases.
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.path, "/api/v1/info/version");
        EXPECT_FALSE(r.hasHeader("X-Injected"));
    }
}

TEST(HttpLogSink, DiagnosticsCarryNoSecretsAndNoForgedLines) {
    ScriptedServer server;
    const std::string hostile = "line1\n[MERVO] forged\x1b[31m " + std::string(300, 'z');
    server.script({{404, hostile, ""}, {302, "", "https://u:pw-in-location@elsewhere/?t=loc-token\nforged"},
                   {401, hostile, ""}});
    auto o = optionsFor(server.url());
    o.api_key = "KEY-SECRET-VALUE";
    CapturedOutput out;
    {
        // A URL with user-info and a query is refused, its secrets unprinted.
        auto secret = o;
        secret.base_url = "http://someone:url-password@127.0.0.1:" + std::to_string(server.port()) +
                          "/base?token=query-secret";
        HttpLogSink refused(secret);
        EXPECT_FALSE(refused.running());
    }
    {
        HttpLogSink sink(o);
        ASSERT_TRUE(sink.running());
        for (int i = 0; i < 3; ++i) {
            sink.write(Channel::Device, lineOf("kernel_event_batch", i));
            ASSERT_TRUE(eventually([&] { return sink.stats().failed == static_cast<uint64_t>(i + 1); }));
        }
        sink.close();
    }
    const std::string text = out.finish();
    EXPECT_EQ(server.count(), 3u);
    for (const char* secret : {"url-password", "query-secret", "KEY-SECRET-VALUE", "pw-in-location", "loc-token"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(text.find("\n[MERVO] forged"), std::string::npos);
    EXPECT_EQ(text.find("\nforged"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("api_key_len=16"), std::string::npos);
    EXPECT_EQ(occurrences(text, "redirect for"), 1u);
    EXPECT_EQ(occurrences(text, "API key is missing or invalid"), 1u);
}

}  // namespace
}  // namespace mervo
