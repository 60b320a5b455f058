/*
 * Checks the host identity helpers. The hostname must match gethostname and be stable. The primary
 * address must be a parseable non-loopback IPv4, or "", and the same from every thread. Routing
 * toward a loopback, unparseable or null peer gives "".
 */
#include "core/util/host_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace mervo {
namespace {

TEST(HostIdentity, HostnameMatchesSystemAndIsStable) {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps a final zero byte, so buf stays terminated even if
  // the name is truncated.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(getLocalHostname(), std::string(buf));
  EXPECT_EQ(getLocalHostname(), getLocalHostname());
}

TEST(HostIdentity, PrimaryAddressIsUsableOrEmpty) {
  // Whatever the machine's network, the answer is a non-loopback IPv4 or "",
  // and the same on every call and thread.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of seen, so the concurrent calls share no written
  // data.
  for (auto& s : seen) threads.emplace_back([&s] { s = getLocalIpAddr(); });
  for (auto& t : threads) t.join();
  const std::string ip = getLocalIpAddr();
  for (const auto& s : seen) EXPECT_EQ(s, ip);
  if (!ip.empty()) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    // rfind with position 0 returns 0 only when ip begins with "127.", which is how the loopback
    // range is ruled out.
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip, "0.0.0.0");
  }
}

TEST(HostIdentity, LoopbackRouteAndBadPeerGiveEmpty) {
  EXPECT_EQ(detail::PrimaryIpv4Toward("127.0.0.1"), "");
  EXPECT_EQ(detail::PrimaryIpv4Toward("not-an-address"), "");
  EXPECT_EQ(detail::PrimaryIpv4Toward(nullptr), "");
}

}  // namespace
}  // namespace mervo
