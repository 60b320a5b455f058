#pragma once
// Talking to the collection backend before monitoring starts: the named remote
// configuration, and which wire versions the backend accepts.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/options.h"

namespace mervo {

// Copies the recognised settings of the backend's configuration `config_name`
// into `options`. Any failure leaves `options` as they were.
void fetchRemoteConfig(const std::string& backend_url, const std::string& api_path, const std::string& api_key,
                       const std::string& config_name, InitOptions& options);

// Asks the backend for its supported wire versions and prints whether ours is
// among them. Changes nothing.
void probeBackendVersion(const std::string& backend_url, const std::string& api_path);

namespace detail {

// Bounds of one request: connection and per-read time-outs, an overall deadline
// that also covers a server trickling bytes, and a cap on the body.
struct RemoteRequestLimits {
    int connect_timeout_ms;
    int read_timeout_ms;
    int deadline_ms;
    size_t max_body_bytes;
};

inline constexpr RemoteRequestLimits kRemoteConfigLimits{5000, 5000, 10000, 1u << 20};
inline constexpr RemoteRequestLimits kVersionProbeLimits{2000, 2000, 5000, 64u << 10};

enum class RemoteConfigResult {
    Applied,
    InvalidUrl,
    KeyNotAllowedInClear,
    InvalidKey,
    TransportError,
    BadStatus,
    NotAnObject,
};

RemoteConfigResult fetchRemoteConfigWith(const std::string& backend_url, const std::string& api_path,
                                         const std::string& api_key, const std::string& config_name,
                                         InitOptions& options, const RemoteRequestLimits& limits);

struct VersionProbeResult {
    bool answered = false;   // a 2xx answer with a "supported" array
    bool supported = false;  // our wire version is in it
    std::string list;        // its strings joined with ","
};

VersionProbeResult probeBackendVersionWith(const std::string& backend_url, const std::string& api_path,
                                           const RemoteRequestLimits& limits);

// Percent-encodes every byte except letters, digits and "-._~".
std::string percentEncode(std::string_view text);

}  // namespace detail

}  // namespace mervo
