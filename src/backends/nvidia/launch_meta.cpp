#include "backends/nvidia/launch_meta.h"

#include <cstring>
#include <vector>

#include "core/stack_registry.h"
#include "core/time_utils.h"

namespace mervo {

void BuildScopePath(const char* name, char (&out)[256], int32_t* depth) {
    const std::vector<std::string>& scopes = getThreadScopeStack();
    size_t len = 0;
    auto append = [&](const char* text, size_t n) {
        const size_t room = sizeof(out) - 1 - len;
        if (n > room) n = room;
        std::memcpy(out + len, text, n);
        len += n;
    };
    if (scopes.empty()) {
        append("global|", 7);
    } else {
        for (const std::string& s : scopes) {
            append(s.data(), s.size());
            append("|", 1);
        }
    }
    if (name != nullptr) append(name, std::strlen(name));
    out[len] = '\0';
    if (depth != nullptr) *depth = static_cast<int32_t>(scopes.size());
}

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string FilterCallStack(std::string_view stack) {
    std::string out;
    size_t pos = 0;
    while (pos <= stack.size()) {
        size_t bar = stack.find('|', pos);
        if (bar == std::string_view::npos) bar = stack.size();
        const std::string_view frame = stack.substr(pos, bar - pos);
        pos = bar + 1;
        if (frame.empty()) continue;
        // Everything from the launch stub inwards is the runtime's, not the caller's.
        if (StartsWith(frame, "__device_stub") || Contains(frame, "__cudaLaunch") ||
            Contains(frame, "_cudaGetProc") || Contains(frame, "cupti") || Contains(frame, "driver") ||
            StartsWith(frame, "mervo::CuptiBackend::"))  // our own callback path
            break;
        if (frame == "mainCRTStartup" || frame == "__scrt_common_main" || frame == "__scrt_common_main_seh" ||
            frame == "invoke_main")
            continue;
        if (StartsWith(frame, "std::_Func") || StartsWith(frame, "std::invoke") || StartsWith(frame, "std::_") ||
            StartsWith(frame, "mervo::monitor"))
            continue;
        if (!out.empty()) out += '|';
        if (Contains(frame, "<lambda"))
            out += "lambda";
        else
            out.append(frame.data(), frame.size());
    }
    if (out.empty()) out = "global";
    return out;
}

uint64_t CaptureStackId() { return StackRegistry::instance().registerStack(FilterCallStack(core::GetCallStack(2))); }

}  // namespace mervo
