// Upload and configuration fetch over TLS: a test CA trusted through
// SSL_CERT_FILE; certificates that must not be trusted send nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/logger/upload/http_sink.h"
#include "core/remote_config.h"
#include "http/loopback_server.h"

namespace mervo {
namespace {

using testing::ScriptedServer;
using testing::TestPki;

// Fixture that builds one set of test certificates for the whole suite. Every test reads the same
// pki_ and ok_, so the certificates are made only once.
class Tls : public ::testing::Test {
protected:
    // Unsetting SSL_CERT_DIR means no certificate directory named in the environment adds trust
    // anchors beside the test CA. When make() fails, SSL_CERT_FILE is left alone and ok_ stays
    // false.
    static void SetUpTestSuite() {
        pki_ = new TestPki;
        ok_ = pki_->make();
        // Set before any TLS client exists: OpenSSL reads it when a client loads its trust store.
        if (ok_) ::setenv("SSL_CERT_FILE", pki_->ca.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    // Checked in each test rather than once, so every test reports the missing certificates
    // instead of running with no test CA trusted.
    void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }

    // max_retries is 0, so one refused connection counts exactly once in stats().failed, which the
    // tests expect to be 1. The 2000 ms timeouts keep the failing cases short.
    static HttpLogSink::Options sinkOptions(const std::string& url) {
        HttpLogSink::Options o;
        o.base_url = url;
        o.api_path = "/api/v1";
        o.api_key = "tls-key";
        o.connect_timeout_ms = 2000;
        o.read_timeout_ms = 2000;
        o.max_retries = 0;
        return o;
    }
    // Shared by every remote-config fetch and version probe in these tests.
    static constexpr detail::RemoteRequestLimits kLimits{2000, 5000, 8000, 1 << 16};

    // Owned through a raw pointer: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline TestPki* pki_ = nullptr;
    static inline bool ok_ = false;
};

// Runs once under a host name and once under an address, against one server whose request log
// keeps growing across both passes.
TEST_F(Tls, TrustedCertificateUploadsAndFetches) {
    ScriptedServer server(pki_->good, pki_->key);
    server.setDefault({200, R"({"enable_stack_trace":true})", ""});
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        // Offsets into the shared log. The first pass adds 201 requests (200 uploads and one
        // fetch), so the second pass starts with before = 201.
        const size_t before = server.count();
        HttpLogSink sink(sinkOptions(server.url(host)));
        // Many at once over TLS: all of them, in order, on one connection.
        constexpr int kLines = 200;
        for (int i = 0; i < kLines; ++i)
            sink.write(Channel::Device, R"({"version":1,"type":"kernel_event_batch","n":)" + std::to_string(i) + "}");
        sink.close();
        EXPECT_EQ(sink.stats().uploaded, static_cast<uint64_t>(kLines));
        const auto sent = server.requests();
        ASSERT_EQ(sent.size(), before + kLines);
        for (int i = 0; i < kLines; ++i) {
            const auto& r = sent[before + static_cast<size_t>(i)];
            EXPECT_NE(r.body.find(R"(\"n\":)" + std::to_string(i) + "}"), std::string::npos) << i;
            // The same client port on every request shows that all 200 lines went over the first
            // request's connection.
            EXPECT_EQ(r.remote_port, sent[before].remote_port);
        }

        InitOptions opts;
        EXPECT_EQ(detail::fetchRemoteConfigWith(server.url(host), "", "tls-key", "prod", opts, kLimits),
                  detail::RemoteConfigResult::Applied);
        EXPECT_TRUE(opts.enable_stack_trace);
        // The config fetch adds exactly one request after the uploads.
        EXPECT_EQ(server.count(), before + kLines + 1);
    }
    const auto reqs = server.requests();
    // In the first pass, entries 0 to 199 are uploads and entry 200 is the config fetch. So the
    // Bearer header is checked on an upload and X-API-Key on the fetch.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tls-key");
    EXPECT_EQ(reqs[200].header("X-API-Key"), "tls-key");
}

// Each case gets a fresh server presenting a certificate the client must refuse. The wrong-host
// certificate is tried under both a name and an address.
TEST_F(Tls, UntrustedCertificatesSendNothing) {
    struct Case {
        const char* name;
        std::string cert;
        const char* host;
    };
    const std::vector<Case> cases = {
        {"self-signed", pki_->self_signed, "localhost"},
        {"wrong host name", pki_->wrong_host, "localhost"},
        {"wrong host address", pki_->wrong_host, "127.0.0.1"},
        {"expired", pki_->expired, "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.cert, pki_->key);
        HttpLogSink sink(sinkOptions(server.url(c.host)));
        sink.write(Channel::Device, R"({"version":1,"type":"kernel_event_batch"})");
        sink.close();
        EXPECT_EQ(sink.stats().uploaded, 0u);
        EXPECT_EQ(sink.stats().failed, 1u);

        InitOptions opts;
        EXPECT_EQ(detail::fetchRemoteConfigWith(server.url(c.host), "", "tls-key", "prod", opts, kLimits),
                  detail::RemoteConfigResult::TransportError);
        EXPECT_FALSE(detail::probeBackendVersionWith(server.url(c.host), "", kLimits).answered);
        // A count of zero means the connection failed during the handshake, before any HTTP
        // request was parsed, for the upload, the fetch and the probe alike.
        EXPECT_EQ(server.count(), 0u) << "no request may reach an unverified peer";
    }
}

// The server here speaks plain HTTP. An https URL aimed at its port must fail the handshake rather
// than send the request unencrypted.
TEST_F(Tls, HttpsNeverFallsBackToPlainHttp) {
    ScriptedServer plain;
    const std::string https_url = "https://127.0.0.1:" + std::to_string(plain.port());
    HttpLogSink sink(sinkOptions(https_url));
    sink.write(Channel::Device, R"({"version":1,"type":"kernel_event_batch"})");
    sink.close();
    EXPECT_EQ(sink.stats().failed, 1u);
    InitOptions opts;
    EXPECT_EQ(detail::fetchRemoteConfigWith(https_url, "", "tls-key", "", opts, kLimits),
              detail::RemoteConfigResult::TransportError);
    EXPECT_EQ(plain.count(), 0u);
}

}  // namespace
}  // namespace mervo
