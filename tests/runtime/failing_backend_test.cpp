// A session on the simulated GPU whose collection backend cannot take its
// lines: nothing listens on the port, it answers 500, it accepts and never
// answers, or its TLS certificate is refused. The files are the complete
// record whatever the backend does: every file ends with the "shutdown" line,
// shutdown does not wait out the drain bound for a backend that fails at once,
// and standard error, the "shutdown" line and the report give one figure for
// the lines the backend did not get.

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "http/loopback_server.h"
#include "mervo/report.h"
#include "runtime/session_fixture.h"
#include "runtime/stderr_capture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void UploadKernel() {}
const void* Fn() { return reinterpret_cast<const void*>(&UploadKernel); }

constexpr int kKernels = 100;

enum class Failure { Refused, Answers500, NeverAnswers, TlsRefused };

struct FailureCase {
    const char* name;
    Failure failure;
    // What shutdown may take. A backend that fails at once leaves nothing to
    // wait for; one that never answers is cut at the upload's drain bound (5 s).
    std::chrono::seconds shutdown_bound;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The peer of one case, kept alive for the session.
struct Peer {
    std::unique_ptr<testing::ScriptedServer> scripted;
    std::unique_ptr<testing::RawServer> raw;
    std::string url;
};

class FailingBackend : public testing::SessionDir, public ::testing::WithParamInterface<FailureCase> {
protected:
    static void SetUpTestSuite() {
        pki_ = new testing::TestPki;
        pki_ok_ = pki_->make();
        // The test CA is the only one trusted: a self-signed server is refused.
        if (pki_ok_) setenv("SSL_CERT_FILE", pki_->ca.c_str(), 1);
        unsetenv("SSL_CERT_DIR");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        SessionDir::SetUp();
        simgpu_reset();
        simgpu_register_kernel(Fn(), "_Z12uploadKernelv");
    }
    void TearDown() override {
        SessionDir::TearDown();
        simgpu_reset();
    }

    static Peer Start(Failure failure) {
        Peer p;
        switch (failure) {
            case Failure::Refused:
                p.url = "http://127.0.0.1:" + std::to_string(testing::refusedPort());
                break;
            case Failure::Answers500:
                p.scripted = std::make_unique<testing::ScriptedServer>();
                p.scripted->setDefault({500, "{}", ""});
                p.url = p.scripted->url();
                break;
            case Failure::NeverAnswers:
                p.raw = std::make_unique<testing::RawServer>([](int fd, const std::atomic<bool>& stopping) {
                    testing::RawServer::readRequestHead(fd, stopping);
                    testing::RawServer::idle(stopping);
                });
                p.url = p.raw->url();
                break;
            case Failure::TlsRefused:
                p.scripted = std::make_unique<testing::ScriptedServer>(pki_->self_signed, pki_->key);
                p.url = p.scripted->url();
                break;
        }
        return p;
    }

    // Every distinct line of the session's files: what the upload sink was given.
    std::set<std::string> DistinctLines() const {
        std::set<std::string> lines;
        for (const char* channel : {"device", "scope", "system"}) {
            std::ifstream in(File("run", channel));
            for (std::string line; std::getline(in, line);) lines.insert(line);
        }
        return lines;
    }

    static inline testing::TestPki* pki_ = nullptr;
    static inline bool pki_ok_ = false;
};

TEST_P(FailingBackend, EveryFileEndsWholeAndTheLossIsToldOnce) {
    const FailureCase& c = GetParam();
    ASSERT_TRUE(pki_ok_) << "openssl could not make the test certificates";
    const Peer peer = Start(c.failure);

    InitOptions o = Options();
    o.backend = BackendKind::Auto;
    o.profiling_engine = ProfilingEngine::None;
    o.backend_url = peer.url;
    o.api_key = "key";
    o.remote_upload = true;
    ASSERT_TRUE(init(o));
    {
        ScopedMonitor scope("work");
        for (int i = 0; i < kKernels; ++i) ASSERT_EQ(cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr),
                                                     cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    StderrCapture err(dir_ + "/stderr.txt");
    const auto began = std::chrono::steady_clock::now();
    shutdown();
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string text = err.text();

    EXPECT_LT(took, c.shutdown_bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Each file takes its lines whatever the backend does, the last one included.
    uint64_t upload = 0;
    for (const char* channel : {"device", "scope", "system"}) {
        SCOPED_TRACE(channel);
        const auto all = Lines("run", channel);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["type"].get_string(), "shutdown");
        const auto lines = Lines("run", channel, "shutdown");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["dropped"]["write_failed"].as_uint64(0), 0u);
        upload = lines[0]["dropped"]["upload"].as_uint64(0);
    }
    size_t rows = 0;
    for (const auto& b : Lines("run", "device", "kernel_event_batch")) rows += b["rows"].size();
    EXPECT_EQ(rows, static_cast<size_t>(kKernels));

    // The backend got none of the session's lines, the "shutdown" line
    // included, and every figure says so alike.
    EXPECT_EQ(upload, DistinctLines().size());
    EXPECT_NE(text.find("[MERVO] no records lost in this session; " + std::to_string(upload) +
                        " log lines not uploaded to the backend (the files have them)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("did not take its last lines"), std::string::npos) << text;
    EXPECT_EQ(text.find("not written"), std::string::npos) << text;

    const std::string report_path = dir_ + "/report.txt";
    ASSERT_TRUE(generateReportFromBase(dir_ + "/run.log", report_path));
    std::ifstream in(report_path);
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_NE(report.str().find("  Lines Not Uploaded:   " + std::to_string(upload) + " (in the files, not at the "
                                                                                       "backend)\n"),
              std::string::npos)
        << report.str();
    EXPECT_EQ(report.str().find("Not Written"), std::string::npos) << report.str();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailingBackend,
                         ::testing::Values(FailureCase{"refused", Failure::Refused, std::chrono::seconds(3)},
                                           FailureCase{"answers_500", Failure::Answers500, std::chrono::seconds(3)},
                                           FailureCase{"tls_refused", Failure::TlsRefused, std::chrono::seconds(3)},
                                           FailureCase{"never_answers", Failure::NeverAnswers,
                                                       std::chrono::seconds(9)}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mervo
