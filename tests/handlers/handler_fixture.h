#pragma once
// A backend that is never initialised: tests flip its active flag and options
// and drive the handlers with hand-made callback data and activity records.

#include <gtest/gtest.h>

#include <cupti.h>

#include <string>
#include <utility>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/handlers/launch_meta.h"
#include "core/ring/name_table.h"
#include "core/ring/activity_record.h"
#include "core/ring/ring_buffer.h"
#include "core/stacks/stack_registry.h"
#include "core/thread_scopes.h"

namespace mervo::testing_support {

inline std::vector<ActivityRecord> DrainRing() {
    std::vector<ActivityRecord> out;
    ActivityRecord rec;
    while (g_monitorBuffer.tryPop(rec)) out.push_back(rec);
    return out;
}

inline CUpti_CallbackData Callback(CUpti_ApiCallbackSite site, uint32_t corr, const void* params = nullptr,
                                   const char* symbol = nullptr, const char* function = "cudaLaunchKernel") {
    CUpti_CallbackData cb{};
    cb.callbackSite = site;
    cb.correlationId = corr;
    cb.functionParams = params;
    cb.symbolName = symbol;
    cb.functionName = function;
    return cb;
}

inline std::string nameOf(const LaunchMeta& m) { return std::string(KernelNames().text(m.nameId)); }
// The user scope a record joined with this entry gets.
inline std::string scopeOf(const LaunchMeta& m) { return ScopePrefixOf(m) + nameOf(m); }
// A record's whole name and user scope, as the collector writes them.
inline std::string nameOf(const ActivityRecord& r) {
    return r.name_id != 0 ? std::string(KernelNames().text(r.name_id)) : FixedText(r.name);
}
inline std::string scopeOf(const ActivityRecord& r) {
    const std::string prefix =
        r.scope_prefix_id != 0 ? std::string(ScopePrefixes().text(r.scope_prefix_id)) : FixedText(r.user_scope);
    return prefix + std::string(KernelNames().text(r.scope_name_id));
}

// Sets the calling thread's open scopes directly, as scopes opening and closing would.
inline void SetScopes(std::vector<std::string> names) {
    *getThreadScopeStack() = std::move(names);
    ThreadScopesChanged();
}

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        DrainRing();
        backend.active_.store(true);
        SetScopes({});
    }
    void TearDown() override {
        SetScopes({});
        DrainRing();
    }
    size_t pendingCount() { return backend.launches_.size(); }
    bool pending(uint64_t corr, LaunchMeta* out = nullptr) {
        return backend.launches_.peek(static_cast<uint32_t>(corr), out);
    }


    CuptiBackend backend;
};

}  // namespace mervo::testing_support
