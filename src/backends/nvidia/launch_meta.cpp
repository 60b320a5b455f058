/*
 * Builds the labels attached to launches. BuildScopePath joins the thread's scope stack and a name
 * into a fixed 256-byte buffer. FilterCallStack trims a '|'-separated call-stack text down to the
 * caller's own frames. CaptureStackId walks return addresses and returns a cached id when it has
 * seen the same frames before; otherwise it symbolises them, drops its own frame and the
 * CUDA-library frames, filters the text and registers it with StackRegistry. DeviceOfContext maps
 * a context to its device through a one-entry cache per thread.
 */
#include "backends/nvidia/launch_meta.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "backends/nvidia/driver_api.h"
#include "core/stack_registry.h"
#include "core/utf8.h"
#include "core/time_utils.h"
#include "core/unwind.h"

namespace mervo {

// For example, scopes {"a","b"} and name "k" give "a|b|k" with depth 2, and no scopes give
// "global|k" with depth 0.
void BuildScopePath(const char* name, char (&out)[256], int32_t* depth) {
    const std::vector<std::string>& scopes = getThreadScopeStack();
    size_t len = 0;
    bool cut = false;
    auto append = [&](const char* text, size_t n) {
        // The room is counted against 255 bytes, which keeps one byte for the terminating zero
        // written at the end.
        const size_t room = sizeof(out) - 1 - len;
        if (n > room) {
            n = room;
            cut = true;
        }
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
    // A cut may fall inside a multi-byte UTF-8 sequence, so len moves back to the start of that
    // character.
    if (cut) len = utf8::boundaryBefore(out, len);  // never half a character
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
    // The test is <= so that the last frame, which has no '|' after it, is still read; after it
    // pos becomes size+1 and the loop ends.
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
    // A stack with no frames left after filtering is labelled "global".
    if (out.empty()) out = "global";
    return out;
}

namespace {

// Stack ids by raw return addresses: naming and demangling the frames costs far
// more than walking them, and a program launches from few distinct call sites.
class StackIdCache {
public:
    static constexpr size_t kMaxEntries = 16384;

    bool find(uint64_t key, const std::vector<void*>& frames, uint64_t* id) {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        auto it = entries_.find(key);
        // The whole frame list is compared, so two stacks whose hashes collide never share an id.
        if (it == entries_.end() || it->second.frames != frames) return false;
        *id = it->second.id;
        return true;
    }
    void insert(uint64_t key, std::vector<void*> frames, uint64_t id) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        // At the bound the whole cache is emptied; ids already given out stay valid in the
        // registry.
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_[key] = Entry{std::move(frames), id};
    }

private:
    struct Entry {
        std::vector<void*> frames;
        uint64_t id = 0;
    };
    std::shared_mutex mutex_;
    std::unordered_map<uint64_t, Entry> entries_;
};

StackIdCache& Cache() {
    // The cache is never destroyed, so no static destructor can remove it while a callback still
    // reads it.
    static StackIdCache* cache = new StackIdCache();  // used by callbacks until the process ends
    return *cache;
}

// The order of frames matters to this hash, so the same addresses in a different order give a
// different key.
uint64_t HashFrames(const std::vector<void*>& frames) {
    uint64_t h = 1469598103934665603ull;
    for (void* f : frames) {
        h ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(f));
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

uint64_t CaptureStackId() {
    void* raw[64];
    int n = core::CaptureReturnAddresses(raw, 64);
    // If the unwinder fails, backtrace is used instead; if both find no frames, the text stack is
    // registered without caching.
    if (n < 0) n = ::backtrace(raw, 64);
    if (n <= 0) return StackRegistry::instance().registerStack(FilterCallStack(core::GetCallStack(2)));
    std::vector<void*> frames(raw, raw + n);
    const uint64_t key = HashFrames(frames);
    uint64_t id = 0;
    if (Cache().find(key, frames, &id)) return id;

    char** lines = ::backtrace_symbols(raw, n);
    if (lines == nullptr) return StackRegistry::instance().registerStack(FilterCallStack(core::GetCallStack(2)));
    // Leave out this function's frame, wherever a sanitizer runtime put it.
    int self = 0;
    // Only the first four lines are searched; if the name is not found there, self stays 0.
    for (int i = 0; i < n && i < 4; ++i) {
        if (std::strstr(lines[i], "CaptureStackId") != nullptr) {
            self = i;
            break;
        }
    }
    // Frames inside the CUDA and CUPTI libraries, and all inward of them, are not the caller's.
    const int cut = OutermostCudaLibraryFrame(raw, n);
    // Formatting starts one past the later of this function's frame and the outermost CUDA-library
    // frame.
    const std::string text = core::FormatCallStack(lines, n, std::max(self, cut) + 1);
    // backtrace_symbols returns a single malloc'd block, which one free releases.
    std::free(lines);
    id = StackRegistry::instance().registerStack(FilterCallStack(text));
    Cache().insert(key, std::move(frames), id);
    return id;
}

int32_t DeviceOfContext(CUcontext ctx) {
    thread_local CUcontext lastCtx = nullptr;
    thread_local int32_t lastDevice = -1;
    if (ctx == nullptr) return -1;
    // A repeated context costs no driver call.
    if (ctx == lastCtx) return lastDevice;
    CUcontext current = nullptr;
    CUdevice device = 0;
    // The device is asked only for the context current on this thread; for any other context, -1
    // is returned and nothing is cached.
    if (nvidia::DrvCtxGetCurrent(&current) != CUDA_SUCCESS || current != ctx ||
        nvidia::DrvCtxGetDevice(&device) != CUDA_SUCCESS)
        return -1;
    lastCtx = ctx;
    lastDevice = static_cast<int32_t>(device);
    return lastDevice;
}

}  // namespace mervo
