#include "backends/nvidia/handlers/launch_meta.h"

#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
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
[[gnu::noinline]] void NoteLongScope(CallbackThread& memo, std::string_view path) {
    // A long path may come back after a scope in it closed and opened again:
    // the last one is kept with its id.
    struct LastPath {
        std::string text;
        uint32_t id = 0;
    };
    thread_local PerThread<LastPath> tl_last;
    LastPath* last = tl_last.get();  // null once the thread's own objects are gone
    uint32_t id = 0;
    if (last != nullptr && last->id != 0 && path == last->text) {
        id = last->id;
    } else {
        id = ScopePrefixes().intern(std::string(path));
        if (last != nullptr) {
            last->id = id;
            last->text.assign(path);
        }
    }
    memo.scopeId = id;
    memo.scope[0] = '\0';
    if (id == 0) {  // the table is full: the path, cut to the field
        const size_t n = utf8::boundaryBefore(path.data(), std::min(path.size(), sizeof(memo.scope) - 1));
        std::memcpy(memo.scope, path.data(), n);
        memo.scope[n] = '\0';
    }
}

// Notes the calling thread's path (`stack` and its `path`, ThreadScopePath) in
// `memo`, for scopes at `version`.
[[gnu::noinline]] void NoteNewScope(CallbackThread& memo, const std::vector<std::string>* stack, std::string_view path,
                                    uint64_t version) {
    // Only the text up to its end is written: what follows it is never read.
    memo.scopeVersion = version;
    memo.scopeId = 0;
    if (stack == nullptr || stack->empty()) {
        memo.scopeDepth = 0;
        std::memcpy(memo.scope, "global|", 8);
        return;
    }
    memo.scopeDepth = static_cast<int16_t>(std::min<size_t>(stack->size(), INT16_MAX));
    if (path.size() >= sizeof(memo.scope)) {
        NoteLongScope(memo, path);
        return;
    }
    std::memcpy(memo.scope, path.data(), path.size());
    memo.scope[path.size()] = '\0';
}

}  // namespace

void NoteChangedScope(LaunchMeta& m, CallbackThread& thread) {
    // Scopes closed on other threads are taken off the stack by its look-up,
    // which changes the version; with none waiting, the version alone tells.
    const bool elsewhere = g_scopesClosedElsewhere.load(std::memory_order_acquire) != 0;
    if (thread.scopesVersion == nullptr) [[unlikely]]
        thread.scopesVersion = ThreadScopesVersionAt();
    uint64_t version = *thread.scopesVersion;
    if (elsewhere || thread.scopeVersion != version) [[unlikely]] {
        std::string_view path;
        const std::vector<std::string>* stack = ThreadScopePath(&path);  // null once the thread's objects are gone
        if (elsewhere) version = *thread.scopesVersion;
        if (thread.scopeVersion != version) NoteNewScope(thread, stack, path, version);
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
        // The CUDA libraries' own frames are cut by the object they lie in; by
        // name only what a runtime linked into the program calls its internals,
        // so that a program's own load_driver() or run_cupti_free() stays.
        if (StartsWith(frame, "__device_stub") || Contains(frame, "__cudaLaunch") ||
            Contains(frame, "_cudaGetProc") || StartsWith(frame, "cupti") || StartsWith(frame, "cudart::") ||
            StartsWith(frame, "libcudart_static_") ||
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

// Stack ids by raw return addresses. The launching thread only walks its
// frames and notes the objects they lie in; the frames are named (and
// demangled) where the stack's text is first looked up, on the collector's
// thread: a name's demangling takes stack in proportion to its length, and
// naming a new call site may read a file. An id holds while the objects of its
// frames stay where they were: a library loaded or unloaded elsewhere leaves
// it alone; an unload makes each id check its objects once.
class StackIdCache {
public:
    static constexpr size_t kMaxEntries = 16384;

    struct Entry {
        std::shared_ptr<const core::CapturedFrames> captured;
        uint64_t id = 0;
        std::atomic<uint64_t> checkedAt{0};  // the unload count its objects were last found unchanged at
    };

    bool find(uint64_t unloads, uint64_t key, void* const* frames, int n, uint64_t* id) {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return false;
        Entry& e = *it->second;
        const std::vector<void*>& kept = e.captured->frames;
        if (!std::equal(frames, frames + n, kept.begin(), kept.end())) return false;
        if (e.checkedAt.load(std::memory_order_relaxed) != unloads) {
            if (!core::ObjectsUnchanged(*e.captured)) return false;
            e.checkedAt.store(unloads, std::memory_order_relaxed);
        }
        *id = e.id;
        return true;
    }
    void insert(uint64_t unloads, uint64_t key, std::shared_ptr<const core::CapturedFrames> captured, uint64_t id) {
        auto entry = std::make_unique<Entry>();
        entry->captured = std::move(captured);
        entry->id = id;
        entry->checkedAt.store(unloads, std::memory_order_relaxed);
        std::unique_lock<std::shared_mutex> lock(mutex_);
        if (entries_.size() >= kMaxEntries) entries_.clear();
        entries_[key] = std::move(entry);
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<uint64_t, std::unique_ptr<Entry>> entries_;
};

// Inline: the load-time call below then touches no page of code elsewhere.
[[gnu::always_inline]] inline StackIdCache& Cache() {
    static StackIdCache* cache = new StackIdCache();  // used by callbacks until the process ends
    return *cache;
}

// A forked child starts the cache anew (a parent thread may have held its lock
// at the fork); the old one is left behind untouched.
void ForgetParentStackIds() { new (&Cache()) StackIdCache(); }
// Made when the library loads: one first made on another thread just as a
// fork is taken would leave the child waiting on its guard for good.
[[maybe_unused]] const bool g_madeAtLoad = (Cache(), true);
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentStackIds);

// The last stacks this thread launched from, in front of the shared cache so
// threads launching from their own loops do not meet on its lock.
struct RecentStacks {
    static constexpr size_t kEntries = 8;
    struct Entry {
        uint64_t unloads = 0;  // as StackIdCache's checkedAt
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

// The text of captured frames, named and filtered (on the thread that looks
// the stack up first).
std::string NameCaptured(const core::CapturedFrames& captured) {
    void* const* raw = captured.frames.data();
    const int n = static_cast<int>(captured.frames.size());
    // Leave out CaptureStackId's frame, wherever a sanitizer runtime put it.
    const int self = core::FrameNamed(raw, n, 4, "CaptureStackId");
    // Frames inside the CUDA and CUPTI libraries, and all inward of them, are not the caller's.
    const int cut = OutermostCudaLibraryFrame(raw, n);
    return FilterCallStack(
        core::FormatCallStack(raw, n, std::max(self, cut) + 1, core::LoadedObjectsGeneration(), &captured));
}

// A stack not met before: its frames and objects noted, named later.
uint64_t NoteNewStack(void* const* raw, int n, uint64_t unloads, uint64_t key) {
    auto captured = std::make_shared<core::CapturedFrames>();
    if (!core::CaptureObjects(raw, n, captured.get())) return StackRegistry::instance().registerStack("unknown");
    captured->unloads = unloads;
    const uint64_t id = core::DigestOf(*captured);
    StackRegistry::instance().registerCaptured(id, captured, &NameCaptured);
    Cache().insert(unloads, key, std::move(captured), id);
    return id;
}

}  // namespace

uint64_t CaptureStackId() {
    try {
        void* raw[kMaxFrames];
        uint64_t unloads = 0;
        int n = core::CaptureReturnAddresses(raw, kMaxFrames, &unloads);
        if (n < 0) n = ::backtrace(raw, kMaxFrames);
        if (n <= 0) return StackRegistry::instance().registerStack("unknown");
        const uint64_t key = HashFrames(raw, n);
        RecentStacks* memo = ThreadRecentStacks();
        RecentStacks::Entry* recent = memo != nullptr ? &memo->at(key) : nullptr;
        if (recent != nullptr && recent->id != 0 && recent->unloads == unloads && recent->key == key &&
            recent->n == n && std::memcmp(recent->frames, raw, sizeof(void*) * static_cast<size_t>(n)) == 0)
            return recent->id;
        uint64_t id = 0;
        if (!Cache().find(unloads, key, raw, n, &id)) id = NoteNewStack(raw, n, unloads, key);
        if (recent == nullptr) return id;
        recent->unloads = unloads;
        recent->key = key;
        recent->id = id;
        recent->n = n;
        std::memcpy(recent->frames, raw, sizeof(void*) * static_cast<size_t>(n));
        return id;
    } catch (...) {
        return 0;  // out of memory: this call goes without a stack
    }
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
