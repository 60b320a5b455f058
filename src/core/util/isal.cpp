/*
 * Opens libisal.so.2 at most once per process and looks up its deflate and inflate calls. Each
 * pair is kept only when both of its calls were found, so a caller can test one pointer per
 * direction. The dlopen runs under a LoaderCall that waits, for a bounded time, while a fork is
 * being prepared.
 */
#include "core/util/isal.h"

#include <dlfcn.h>

#include "core/util/loader_calls.h"

namespace mervo::core {

const IsalCalls& Isal() {
    static const IsalCalls calls = [] {
        IsalCalls found;
        void* handle = [] {
            // The guard lives only inside this lambda, so a fork is held back just for the dlopen
            // and not for the dlsym lookups after it.
            const LoaderCall call(LoaderCall::WhileForking::Wait);
            return ::dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
        }();
        // Without the library, all four entries stay null.
        if (handle == nullptr) return found;
        found.deflate_init = reinterpret_cast<void (*)(isal_zstream*)>(::dlsym(handle, "isal_deflate_init"));
        found.deflate = reinterpret_cast<int (*)(isal_zstream*)>(::dlsym(handle, "isal_deflate"));
        if (found.deflate_init == nullptr || found.deflate == nullptr) {
            found.deflate_init = nullptr;
            found.deflate = nullptr;
        }
        found.inflate_init = reinterpret_cast<void (*)(inflate_state*)>(::dlsym(handle, "isal_inflate_init"));
        found.inflate = reinterpret_cast<int (*)(inflate_state*)>(::dlsym(handle, "isal_inflate"));
        if (found.inflate_init == nullptr || found.inflate == nullptr) {
            found.inflate_init = nullptr;
            found.inflate = nullptr;
        }
        return found;
    }();
    return calls;
}

}  // namespace mervo::core
