// A name server that never answers. The test runs itself again in a network and
// mount namespace of its own (root only; skipped elsewhere), where resolv.conf
// names a silent server on that namespace's loopback, so no query leaves it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/logger/upload/http_sink.h"
#include "core/remote_config.h"

namespace mervo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChildFlag = "MERVO_RESOLVER_CHILD";
constexpr const char* kHost = "backend.mervo-resolver.test";
// The resolver waits this long for its one attempt: far beyond every deadline below.
constexpr int kResolverTimeoutS = 25;

long long msSince(Clock::time_point begin) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// Inside the namespaces: loopback up, a UDP socket on port 53 that reads
// nothing, and a resolv.conf that sends every query there.
bool makeSilentResolver() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;  // kept open: silent
    char tmpl[] = "/tmp/mervo-resolv-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return false;
    ::close(fd);
    std::ofstream(tmpl) << "nameserver 127.0.0.1\noptions timeout:" << kResolverTimeoutS << " attempts:1\n";
    const bool ok = ::mount(tmpl, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(tmpl);
    return ok;
}

TEST(SilentNameServer, DeadlinesHoldDuringNameResolution) {
    if (std::getenv(kChildFlag) == nullptr) {
        if (::geteuid() != 0 || std::system("unshare --mount --net true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no network and mount namespaces here";
        }
        char self[PATH_MAX] = {};
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string cmd = std::string(kChildFlag) + "=1 timeout -s KILL 240 unshare --mount --net " + self +
                                " --gtest_filter=SilentNameServer.DeadlinesHoldDuringNameResolution";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in the namespaces failed; its output is above";
        return;
    }
    ASSERT_TRUE(makeSilentResolver());
    // The fault would show as a wait of the resolver's whole time-out.
    constexpr long long kSlack = 4000;
    const std::string url = std::string("https://") + kHost;

    constexpr detail::RemoteRequestLimits kLimits{1000, 1000, 1500, 1 << 16};
    auto begin = Clock::now();
    InitOptions opts;
    EXPECT_EQ(detail::fetchRemoteConfigWith(url, "", "k", "prod", opts, kLimits),
              detail::RemoteConfigResult::TransportError);
    EXPECT_LT(msSince(begin), kLimits.deadline_ms + kSlack) << "fetch";

    begin = Clock::now();
    EXPECT_FALSE(detail::probeBackendVersionWith(url, "", kLimits).answered);
    EXPECT_LT(msSince(begin), kLimits.deadline_ms + kSlack) << "probe";

    HttpLogSink::Options o;
    o.base_url = url;
    o.api_path = "/api/v1";
    o.api_key = "k";
    o.connect_timeout_ms = 30000;
    o.max_retries = 0;
    o.drain_timeout_ms = 500;
    HttpLogSink sink(o);
    sink.write(Channel::Device, R"({"version":1,"type":"kernel_event_batch"})");
    begin = Clock::now();
    sink.close();
    EXPECT_LT(msSince(begin), o.drain_timeout_ms + kSlack) << "sink close";
    EXPECT_EQ(sink.stats().failed + sink.stats().dropped, 1u);
}

}  // namespace
}  // namespace mervo
