// The client against peers that misbehave the way real networks do, each in a
// process of its own. This process keeps SIGPIPE at its default disposition (no
// httplib server is ever built here), so a socket write that raises it kills the
// test, as it would kill the monitored program.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "core/logger/http_sink.h"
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

}  // namespace
}  // namespace mervo
