#include "core/http_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "core/util/debug_logger.h"
#include "core/util/loader_calls.h"

namespace mervo {

namespace {

std::string loaderMessage() {
    const char* e = dlerror();
    return e != nullptr ? std::string(e) : std::string("unknown loader error");
}

// The directory libmervo itself was loaded from, with a trailing '/'; empty when unknown.
std::string ownDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&HttpModule), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string self = info.dli_fname;
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

// Never closed (RTLD_NODELETE as well): a detached probe or a sink's worker may
// still run its code when the session that started it is gone.
const HttpModuleApi* load(std::string& why) {
    constexpr int kFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
    auto openModule = [](const char* file) {
        const core::LoaderCall call(core::LoaderCall::WhileForking::Wait);
        return dlopen(file, kFlags);
    };
    void* handle = nullptr;
    const std::string dir = ownDirectory();
    if (!dir.empty()) {
        const std::string beside = dir + kHttpModuleFile;
        handle = openModule(beside.c_str());
        // One that is there but cannot be loaded names what is missing; the
        // search below would only say it found none.
        if (handle == nullptr && access(beside.c_str(), F_OK) == 0) {
            why = loaderMessage();
            return nullptr;
        }
    }
    if (handle == nullptr) handle = openModule(kHttpModuleFile);
    if (handle == nullptr) {
        why = loaderMessage();
        return nullptr;
    }
    using Entry = const HttpModuleApi* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kHttpModuleEntry));
    if (entry == nullptr) {
        why = loaderMessage();
        return nullptr;
    }
    const HttpModuleApi* api = entry();
    if (api == nullptr || api->abi != kHttpModuleAbi) {
        why = std::string(kHttpModuleFile) + " is of another build (table version " +
              (api == nullptr ? std::string("none") : std::to_string(api->abi)) + ", expected " +
              std::to_string(kHttpModuleAbi) + ")";
        return nullptr;
    }
    return api;
}

}  // namespace

const HttpModuleApi* HttpModule() {
    static const HttpModuleApi* const api = [] {
        std::string why;
        const HttpModuleApi* loaded = load(why);
        if (loaded == nullptr) {
            DebugLogger::tell("the HTTP module could not be loaded (", why,
                              "): no upload, remote configuration or version probe in this process. "
                              "Install ", kHttpModuleFile, " beside libmervo.");
        }
        return loaded;
    }();
    return api;
}

}  // namespace mervo
