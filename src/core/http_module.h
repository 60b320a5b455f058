#pragma once
// The part of the client that speaks HTTP (upload sink, remote configuration,
// version probe) lives in libmervo_http.so, the only library that needs
// cpp-httplib and OpenSSL. libmervo opens it for a session with a backend URL.

#include <cstdint>
#include <memory>
#include <string>

#include "core/logger/upload/http_sink.h"
#include "core/logger/logger.h"
#include "core/options.h"

namespace mervo {

// Bumped whenever a field below changes, so a module of another build is refused.
inline constexpr uint32_t kHttpModuleAbi = 2;
inline constexpr const char* kHttpModuleFile = "libmervo_http.so";
// The module's one exported entry point, an extern "C" function returning the table.
inline constexpr const char* kHttpModuleEntry = "mervo_http_module";

struct HttpModuleApi {
    uint32_t abi;
    // May throw std::system_error when its worker thread cannot start.
    std::unique_ptr<ILogSink> (*makeUploadSink)(HttpLogSink::Options options);
    void (*fetchRemoteConfig)(const std::string& backend_url, const std::string& api_path,
                              const std::string& api_key, const std::string& config_name, InitOptions& options);
    void (*probeBackendVersion)(const std::string& backend_url, const std::string& api_path);
    std::string (*shownUrl)(const std::string& url);
    // False, with the reason, for a URL the client cannot send to as written.
    bool (*checkUrl)(const std::string& url, std::string* problem);
};

// The module's table, loading it on the first call: first beside libmervo, then
// by the loader's search. Loaded once per process and never unloaded, so no
// sink, fetch or probe thread can outlive its code. Null when it cannot be
// loaded; that is said once on standard error with the loader's message.
const HttpModuleApi* HttpModule();

}  // namespace mervo
