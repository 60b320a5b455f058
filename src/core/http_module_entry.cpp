// Entry point of libmervo_http.so: the table libmervo calls through.

#include <memory>
#include <string>

#include "core/http_module.h"
#include "core/logger/upload/http_sink.h"
#include "core/remote_config.h"

namespace {

std::unique_ptr<mervo::ILogSink> makeUploadSink(mervo::HttpLogSink::Options options) {
    return std::make_unique<mervo::HttpLogSink>(std::move(options));
}

std::string shownUrl(const std::string& url) { return mervo::detail::shownUrl(url); }

bool checkUrl(const std::string& url, std::string* problem) {
    mervo::detail::BackendUrl parsed;
    // Only whether parsing succeeded and the problem text are used; the parsed parts are thrown
    // away.
    return mervo::detail::parseBackendUrl(url, parsed, problem);
}

// The fields must follow the order in HttpModuleApi, with abi first so the loader can refuse a
// table from another build.
const mervo::HttpModuleApi kApi{
    mervo::kHttpModuleAbi, makeUploadSink, mervo::fetchRemoteConfig, mervo::probeBackendVersion, shownUrl, checkUrl,
};

}  // namespace

// extern "C" and default visibility keep this name unmangled and exported, so dlsym finds it; the
// table it returns stays valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) const mervo::HttpModuleApi* mervo_http_module() { return &kApi; }
