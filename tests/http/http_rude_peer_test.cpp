// The client against peers that misbehave the way real networks do, each in a
// process of its own. This process keeps SIGPIPE at its default disposition (no
// httplib server is ever built here), so a socket write that raises it kills the
// test, as it would kill the monitored program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "child_run.h"
#include "core/logger/upload/http_sink.h"
#include "core/util/debug_logger.h"
#include "core/remote_config.h"
#include "http/loopback_server.h"
#include "http/rude_peer.h"

namespace mervo {
namespace {

using testing::PeerProcess;
using testing::TestPki;

bool SigpipeIsDefault() {
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}

bool SigpipeBlockedHere() {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

bool SigpipePending() {
    sigset_t pending;
    ::sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

class RudePeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki;
        ok_ = pki_->make();
        if (ok_) ::setenv("SSL_CERT_FILE", pki_->ca.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
        ASSERT_TRUE(SigpipeIsDefault()) << "the fault this suite looks for would be hidden";
    }
    // The host's view after each call: disposition, mask and pending set as they were.
    static void ExpectHostSignalsUntouched() {
        EXPECT_TRUE(SigpipeIsDefault());
        EXPECT_FALSE(SigpipeBlockedHere());
        EXPECT_FALSE(SigpipePending());
    }

    static HttpLogSink::Options sinkOptions(const std::string& url) {
        HttpLogSink::Options o;
        o.base_url = url;
        o.api_path = "/api/v1";
        o.api_key = "tls-key";
        o.connect_timeout_ms = 3000;
        o.read_timeout_ms = 3000;
        o.max_retries = 1;
        o.drain_timeout_ms = 10000;
        return o;
    }
    static constexpr detail::RemoteRequestLimits kLimits{3000, 3000, 8000, 1 << 16};

    static inline TestPki* pki_ = nullptr;
    static inline bool ok_ = false;
};

constexpr const char* kResetModes[] = {"reset-after-response", "reset-after-request", "reset-mid-body"};

TEST_F(RudePeer, SinkSurvivesTlsPeersThatReset) {
    for (const char* mode : kResetModes) {
        SCOPED_TRACE(mode);
        PeerProcess peer(mode, pki_->good, pki_->key);
        ASSERT_GT(peer.port(), 0);
        HttpLogSink sink(sinkOptions(peer.url("https")));
        for (int i = 0; i < 4; ++i) sink.write(Channel::Device, R"({"version":1,"type":"kernel_event_batch"})");
        sink.close();
        const auto s = sink.stats();
        EXPECT_EQ(s.enqueued, 4u);
        EXPECT_EQ(s.uploaded + s.failed + s.dropped, 4u);
        ExpectHostSignalsUntouched();
    }
}

// A backend whose answer never ends (no length, a head cut short, headers
// without end) holds the upload until the session's bound gives the queue up:
// the lines lost then are told with why, debug output off, in one line.
TEST_F(RudePeer, AnAnswerThatNeverEndsIsToldWhenTheQueueIsGivenUp) {
    constexpr const char* kModes[] = {"no-length", "half-response", "huge-headers"};
    if (const char* which = testing::ChildCase()) {
        DebugLogger::setEnabled(false);
        PeerProcess peer(which);
        if (peer.port() <= 0) ::_exit(3);
        HttpLogSink::Options o = sinkOptions(peer.url("http"));
        o.read_timeout_ms = 30000;  // as a session's: longer than the bound
        o.drain_timeout_ms = 1500;
        HttpLogSink sink(o);
        for (int i = 0; i < 5; ++i) sink.write(Channel::Device, R"({"version":1,"type":"kernel_event_batch"})");
        sink.settle();
        sink.close();
        ::_exit(sink.linesNotUploaded() > 0 ? 0 : 4);
    }
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        const std::string err_path = ::testing::TempDir() + "rude_" + mode + ".err";
        const testing::ChildOutcome child = testing::RunTestInChild(mode, err_path);
        ::unlink(err_path.c_str());
        ASSERT_TRUE(child.exited && child.code == 0) << child.code << " " << child.err;
        EXPECT_EQ(child.err.rfind("[MERVO] lines are not reaching the backend at http://127.0.0.1:", 0), 0u)
            << child.err;
        EXPECT_NE(child.err.find(" within the 1.5 s the end of the session gives the upload"), std::string::npos)
            << child.err;
        EXPECT_EQ(testing::CountOf(child.err, "\n"), 1u) << child.err;
    }
}

TEST_F(RudePeer, FetchAndProbeSurviveTlsPeersThatReset) {
    for (const char* mode : kResetModes) {
        SCOPED_TRACE(mode);
        PeerProcess peer(mode, pki_->good, pki_->key);
        ASSERT_GT(peer.port(), 0);
        for (int i = 0; i < 3; ++i) {
            InitOptions opts;
            detail::fetchRemoteConfigWith(peer.url("https"), "", "tls-key", "prod", opts, kLimits);
            ExpectHostSignalsUntouched();
            detail::probeBackendVersionWith(peer.url("https"), "", kLimits);
            ExpectHostSignalsUntouched();
        }
    }
}

// A host that blocks SIGPIPE itself keeps it blocked, and a SIGPIPE it had
// pending before is still its own afterwards.
TEST_F(RudePeer, HostThatBlocksSigpipeKeepsItsMaskAndPendingSignal) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_set, &old), 0);
    ::raise(SIGPIPE);
    ASSERT_TRUE(SigpipePending());
    PeerProcess peer("reset-after-request", pki_->good, pki_->key);
    InitOptions opts;
    detail::fetchRemoteConfigWith(peer.url("https"), "", "tls-key", "prod", opts, kLimits);
    EXPECT_TRUE(SigpipeBlockedHere());
    EXPECT_TRUE(SigpipePending());
    const timespec zero{0, 0};
    EXPECT_EQ(::sigtimedwait(&pipe_set, nullptr, &zero), SIGPIPE);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A listener whose accept queue is full, so the SYNs of a new connection are dropped
// and its connect waits for the whole connect time-out.
class FullBacklogListener {
public:
    FullBacklogListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        for (int i = 0; i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~FullBacklogListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// close returns within its drain time (plus a margin) whatever phase the
// connection is stuck in; the line it could not send is counted.
TEST_F(RudePeer, CloseIsBoundedInConnectHandshakeAndRequest) {
    FullBacklogListener backlog;
    PeerProcess silent("silent", pki_->good, pki_->key);
    ASSERT_GT(silent.port(), 0);
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"connect to a full backlog", backlog.url()},
        {"silent TLS handshake", silent.url("https")},
        {"silent http server", silent.url("http")},
    };
    constexpr int kDrainMs = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = sinkOptions(c.url);
        o.connect_timeout_ms = 20000;
        o.read_timeout_ms = 20000;
        o.drain_timeout_ms = kDrainMs;
        HttpLogSink sink(o);
        sink.write(Channel::Device, R"({"version":1,"type":"kernel_event_batch"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker is in the request by now
        const auto begin = std::chrono::steady_clock::now();
        sink.close();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        // The time-outs are 20 s: anything near the drain time shows the cut worked.
        EXPECT_LT(took.count(), kDrainMs + 3000);
        const auto s = sink.stats();
        EXPECT_EQ(s.uploaded, 0u);
        EXPECT_EQ(s.failed + s.dropped, 1u);
        ExpectHostSignalsUntouched();
    }
}

// The fetch's deadline holds in the connect and the handshake too.
TEST_F(RudePeer, FetchDeadlineHoldsInConnectAndHandshake) {
    FullBacklogListener backlog;
    PeerProcess silent("silent", pki_->good, pki_->key);
    ASSERT_GT(silent.port(), 0);
    constexpr detail::RemoteRequestLimits kTight{20000, 20000, 500, 1 << 16};
    for (const std::string& url : {backlog.url(), silent.url("https"), silent.url("http")}) {
        SCOPED_TRACE(url);
        const auto begin = std::chrono::steady_clock::now();
        InitOptions opts;
        EXPECT_EQ(detail::fetchRemoteConfigWith(url, "", "", "prod", opts, kTight),
                  detail::RemoteConfigResult::TransportError);
        EXPECT_FALSE(detail::probeBackendVersionWith(url, "", kTight).answered);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        EXPECT_LT(took.count(), 2 * 500 + 3000);
    }
}

}  // namespace
}  // namespace mervo
