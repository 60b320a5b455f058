/*
 * Finds the host's name and the IPv4 address of the interface the kernel would route internet
 * traffic through, each worked out once per process. The address comes from connecting a datagram
 * socket to a peer and reading the local address the kernel chose; loopback and unspecified
 * results become empty.
 */
#include "core/util/host_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/util/own_fd.h"

namespace mervo {

namespace {

// Any address routed like general internet traffic will do.
constexpr const char* kRouteProbePeer = "8.8.8.8";

std::string readHostname() {
  char buf[256];
  std::memset(buf, 0, sizeof buf);
  // Passing one byte less than the zeroed buffer keeps a terminator even when the name is cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace

namespace detail {

std::string PrimaryIpv4Toward(const char* peer) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  if (peer == nullptr || ::inet_pton(AF_INET, peer, &to.sin_addr) != 1) return {};

  const int fd = detail::AboveStdStreams(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return {};
  const detail::FileIdentity id = detail::IdentityOf(fd);
  std::string out;
  // Connecting a datagram socket sends nothing; it only fixes a route and a local address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      out = text;
    }
  }
  (void)detail::CloseOwn(fd, id);
  if (out.rfind("127.", 0) == 0 || out == "0.0.0.0") out.clear();
  return out;
}

}  // namespace detail

std::string getLocalHostname() {
  // The first call reads the name; every later call returns a copy of it.
  static const std::string& cached = *new std::string(readHostname());  // never destroyed: init may run during exit
  return cached;
}

std::string getLocalIpAddr() {
  static const std::string& cached = *new std::string(detail::PrimaryIpv4Toward(kRouteProbePeer));
  return cached;
}

}  // namespace mervo
