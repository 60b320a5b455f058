#pragma once

#include <string>

namespace mervo {

// The host name, read once per process; "" when it cannot be read.
std::string getLocalHostname();

// The host's primary IPv4 address in dotted form, worked out once per process
// from the route to a public address; "" when there is none or it is loopback.
std::string getLocalIpAddr();

namespace detail {

// The uncached lookup behind getLocalIpAddr: the local address the kernel
// would use to reach `peer` (dotted IPv4) on port 53. Connecting a datagram
// socket sends nothing.
std::string PrimaryIpv4Toward(const char* peer);

}  // namespace detail
}  // namespace mervo
