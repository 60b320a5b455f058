#include "backends/nvidia/handlers/launch_meta.h"

#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/driver_api.h"
#include "backends/nvidia/handlers/launch_table.h"
#include "core/ring/name_table.h"
#include "core/util/per_thread.h"
#include "core/stacks/stack_registry.h"
#include "core/util/utf8.h"
#include "core/stacks/call_stack.h"
#include "core/stacks/unwind.h"
#include "core/thread_scopes.h"

namespace mervo {

void BuildScopePath(const char* name, char (&out)[256], int32_t* depth) {
    const std::vector<std::string>* scopes = getThreadScopeStack();
    const bool global = scopes == nullptr || scopes->empty();
    size_t len = 0;
    bool cut = false;
    auto append = [&](const char* text, size_t n) {
        const size_t room = sizeof(out) - 1 - len;
        if (n > room) {
            n = room;
            cut = true;
        }
        std::memcpy(out + len, text, n);
        len += n;
    };
    if (global) {
        append("global|", 7);
    } else {
        for (const std::string& s : *scopes) {
            append(s.data(), s.size());
            append("|", 1);
        }
    }
    if (name != nullptr) append(name, std::strlen(name));
    if (cut) len = utf8::boundaryBefore(out, len);  // never half a character
    out[len] = '\0';
    if (depth != nullptr) *depth = global ? 0 : static_cast<int32_t>(scopes->size());
}

namespace {

static_assert(CallbackThread::kScopeField == LaunchMeta::kInlineScope);

// A path longer than the entry's own field: its ScopePrefixes() id in `memo`.
[[gnu::noinline]] void NoteLongScope(CallbackThread& memo, const std::vector<std::string>& scopes, size_t len) {
    // A long path may come back after a scope in it closed and opened again:
    // the last one is kept with its id.
    struct LastPath {
        std::string text;
        uint32_t id = 0;
    };
    thread_local PerThread<LastPath> tl_last;
    std::string path;
    path.reserve(len);
    for (const std::string& s : scopes) path.append(s).push_back('|');
    LastPath* last = tl_last.get();  // null once the thread's own objects are gone
    uint32_t id = 0;
    if (last != nullptr && last->id != 0 && path == last->text) {
        id = last->id;
    } else {
        id = ScopePrefixes().intern(path);
        if (last != nullptr) {
            last->id = id;
            last->text = path;
        }
    }
    memo.scopeId = id;
    memo.scope[0] = '\0';
    if (id == 0) {  // the table is full: the path, cut to the field
        const size_t n = utf8::boundaryBefore(path.data(), sizeof(memo.scope) - 1);
        std::memcpy(memo.scope, path.data(), n);
        memo.scope[n] = '\0';
    }
}

// Works the calling thread's path out into `memo`, for scopes at `version`.
[[gnu::noinline]] void NoteNewScope(CallbackThread& memo, const std::vector<std::string>* stack, uint64_t version) {
    // Only the text up to its end is written: what follows it is never read.
    memo.scopeVersion = version;
    memo.scopeId = 0;
    if (stack == nullptr || stack->empty()) {
        memo.scopeDepth = 0;
        std::memcpy(memo.scope, "global|", 8);
        return;
    }
    const std::vector<std::string>& scopes = *stack;
    memo.scopeDepth = static_cast<int16_t>(std::min<size_t>(scopes.size(), INT16_MAX));
    size_t len = 0;
    for (const std::string& s : scopes) len += s.size() + 1;
    if (len >= sizeof(memo.scope)) {
        NoteLongScope(memo, scopes, len);
        return;
    }
    char* out = memo.scope;
    for (const std::string& s : scopes) {
        std::memcpy(out, s.data(), s.size());
        out += s.size();
        *out++ = '|';
    }
    *out = '\0';
}

}  // namespace

void NoteScope(LaunchMeta& m, CallbackThread& thread) {
    // Scopes closed on other threads are taken off the stack by its look-up,
    // which changes the version; with none waiting, the version alone tells.
    const bool elsewhere = g_scopesClosedElsewhere.load(std::memory_order_acquire) != 0;
    uint64_t version = ThreadScopesVersion();
    if (elsewhere || thread.scopeVersion != version) [[unlikely]] {
        const std::vector<std::string>* stack = getThreadScopeStack();  // null once the thread's objects are gone
        if (elsewhere) version = ThreadScopesVersion();
        if (thread.scopeVersion != version) NoteNewScope(thread, stack, version);
    }
    m.scopeDepth = thread.scopeDepth;
    m.scopeId = thread.scopeId;
    std::memcpy(m.scope, thread.scope, sizeof(m.scope));  // the whole field: no end to find
}

void NoteScope(LaunchMeta& m) { NoteScope(m, tl_callbackThread); }

const char* ScopePrefixOf(const LaunchMeta& m) {
    return m.scopeId != 0 ? ScopePrefixes().text(m.scopeId).data() : m.scope;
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

namespace {

constexpr int kMaxFrames = 64;

// Stack ids by raw return addresses: naming and demangling the frames costs far
// more than walking them, and a program launches from few distinct call sites.
// The names hold for one set of loaded objects (`loadedSet`): after a library
// is unloaded another may take its addresses, so all entries go.
class StackIdCache {
public:
    static constexpr size_t kMaxEntries = 16384;

    bool find(uint64_t loadedSet, uint64_t key, void* const* frames, int n, uint64_t* id) {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (loadedSet != loadedSet_) return false;
        auto it = entries_.find(key);
        if (it == entries_.end() || !std::equal(frames, frames + n, it->second.frames.begin(), it->second.frames.end()))
            return false;
        *id = it->second.id;
        return true;
    }
    void insert(uint64_t loadedSet, uint64_t key, void* const* frames, int n, uint64_t id) {
        std::vector<void*> copy(frames, frames + n);
        std::unique_lock<std::shared_mutex> lock(mutex_);
        if (loadedSet < loadedSet_) return;  // walked before a change another thread saw
        if (loadedSet != loadedSet_ || entries_.size() >= kMaxEntries) entries_.clear();
        loadedSet_ = loadedSet;
        entries_[key] = Entry{std::move(copy), id};
    }

private:
    struct Entry {
        std::vector<void*> frames;
        uint64_t id = 0;
    };
    std::shared_mutex mutex_;
    uint64_t loadedSet_ = 0;
    std::unordered_map<uint64_t, Entry> entries_;
};

StackIdCache& Cache() {
    static StackIdCache* cache = new StackIdCache();  // used by callbacks until the process ends
    return *cache;
}

// A forked child starts the cache anew (a parent thread may have held its lock
// at the fork); the old one is left behind untouched.
void ForgetParentStackIds() { new (&Cache()) StackIdCache(); }
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentStackIds);

// The last stacks this thread launched from, in front of the shared cache so
// threads launching from their own loops do not meet on its lock.
struct RecentStacks {
    static constexpr size_t kEntries = 8;
    struct Entry {
        uint64_t loadedSet = 0;  // as in StackIdCache
        uint64_t key = 0;
        uint64_t id = 0;  // 0: empty
        int n = 0;
        void* frames[kMaxFrames];
    };
    Entry entries[kEntries];

    Entry& at(uint64_t key) { return entries[(key ^ (key >> 29)) % kEntries]; }
};

// On the heap, made at the thread's first launch: 4 KiB of static TLS would be
// taken from every thread's stack, also from threads that never launch.
RecentStacks* ThreadRecentStacks() {
    thread_local PerThread<std::unique_ptr<RecentStacks>> recent;
    std::unique_ptr<RecentStacks>* owned = recent.get();  // null once the thread's own objects are gone
    if (owned == nullptr) return nullptr;
    if (!*owned) owned->reset(new (std::nothrow) RecentStacks());
    return owned->get();
}

uint64_t HashFrames(void* const* frames, int n) {
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < n; ++i) {
        h ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frames[i]));
        h *= 1099511628211ull;
    }
    return h;
}

// The id of the named, filtered frames.
uint64_t NameStack(void* const* raw, int n, uint64_t loadedSet) {
    // Leave out this function's frame, wherever a sanitizer runtime put it.
    const int self = core::FrameNamed(raw, n, 4, "CaptureStackId");
    // Frames inside the CUDA and CUPTI libraries, and all inward of them, are not the caller's.
    const int cut = OutermostCudaLibraryFrame(raw, n);
    const std::string text = core::FormatCallStack(raw, n, std::max(self, cut) + 1, loadedSet);
    return StackRegistry::instance().registerStack(FilterCallStack(text));
}

}  // namespace

uint64_t CaptureStackId() {
    void* raw[kMaxFrames];
    uint64_t loadedSet = 0;
    int n = core::CaptureReturnAddresses(raw, kMaxFrames, &loadedSet);
    if (n < 0) n = ::backtrace(raw, kMaxFrames);
    if (n <= 0) return StackRegistry::instance().registerStack(FilterCallStack(core::GetCallStack(2)));
    const uint64_t key = HashFrames(raw, n);
    RecentStacks* memo = ThreadRecentStacks();
    RecentStacks::Entry* recent = memo != nullptr ? &memo->at(key) : nullptr;
    if (recent != nullptr && recent->id != 0 && recent->loadedSet == loadedSet && recent->key == key &&
        recent->n == n && std::memcmp(recent->frames, raw, sizeof(void*) * static_cast<size_t>(n)) == 0)
        return recent->id;
    uint64_t id = 0;
    if (!Cache().find(loadedSet, key, raw, n, &id)) {
        id = NameStack(raw, n, loadedSet);
        Cache().insert(loadedSet, key, raw, n, id);
    }
    if (recent == nullptr) return id;
    recent->loadedSet = loadedSet;
    recent->key = key;
    recent->id = id;
    recent->n = n;
    std::memcpy(recent->frames, raw, sizeof(void*) * static_cast<size_t>(n));
    return id;
}

int32_t DeviceOfOtherContext(CUcontext ctx, CallbackThread& thread) {
    if (ctx == nullptr) return -1;
    CUcontext current = nullptr;
    CUdevice device = 0;
    if (nvidia::DrvCtxGetCurrent(&current) != CUDA_SUCCESS || current != ctx ||
        nvidia::DrvCtxGetDevice(&device) != CUDA_SUCCESS)
        return -1;
    thread.lastContext = ctx;
    thread.lastDevice = static_cast<int32_t>(device);
    return thread.lastDevice;
}

int32_t DeviceOfContext(CUcontext ctx) { return DeviceOfContext(ctx, tl_callbackThread); }

}  // namespace mervo
