#include "core/stacks/stack_registry.h"

#include <atomic>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace mervo {

namespace {
std::atomic<uint64_t> g_namingNs{0};

// Never destroyed: a session may start, and launch, while the process exits.
// Inline: the load-time call below then touches no page of code elsewhere.
[[gnu::always_inline]] inline StackRegistry& MadeRegistry() {
    static auto* registry = new StackRegistry();
    return *registry;
}

// Made when the library loads: one first made on another thread just as a
// fork is taken would leave the collector's fork handler waiting on its guard.
[[maybe_unused]] const bool g_madeAtLoad = (MadeRegistry(), true);

}  // namespace

StackRegistry& StackRegistry::instance() { return MadeRegistry(); }

uint64_t StackRegistry::NamingNs() { return g_namingNs.load(std::memory_order_relaxed); }

uint64_t StackRegistry::idOf(const std::string& text) {
    const uint64_t id = std::hash<std::string>{}(text);
    return id != 0 ? id : 1;  // 0 is reserved for "no call stack"
}

uint64_t StackRegistry::registerStack(const std::string& text) {
    const uint64_t id = idOf(text);
    std::lock_guard<std::mutex> lock(mutex);
    if (stacks.emplace(id, text).second) order.push_back(id);
    return id;
}

void StackRegistry::registerCaptured(uint64_t id, std::shared_ptr<const core::CapturedFrames> frames, Namer namer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stacks.count(id) != 0 || captured.count(id) != 0) return;
    captured.emplace(id, Captured{std::move(frames), namer});
    order.push_back(id);
}

size_t StackRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stacks.size() + captured.size();
}

const std::string* StackRegistry::findOrName(uint64_t id) const {
    Captured todo;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = stacks.find(id);
        if (it != stacks.end()) return &it->second;
        const auto c = captured.find(id);
        if (c == captured.end()) return nullptr;
        todo = c->second;
    }
    // Without the lock: naming may read files, and launching threads register meanwhile.
    const auto t0 = std::chrono::steady_clock::now();
    std::string text = todo.namer != nullptr && todo.frames != nullptr ? todo.namer(*todo.frames) : "unknown";
    g_namingNs.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - t0).count()),
                         std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex);
    auto& self = const_cast<StackRegistry&>(*this);
    const auto named = self.stacks.emplace(id, std::move(text)).first;  // a text made meanwhile stays
    captured.erase(id);
    return &named->second;
}

std::optional<std::string> StackRegistry::lookup(uint64_t id) const {
    const std::string* text = findOrName(id);
    if (text == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex);  // texts never change; the copy is read under the lock as writes are
    return *text;
}

std::string StackRegistry::textFor(uint64_t id) const {
    if (id == 0) return std::string();
    auto text = lookup(id);
    return text ? std::move(*text) : std::string("unknown");
}

std::string_view StackRegistry::textViewFor(uint64_t id) const {
    if (id == 0) return {};
    const std::string* text = findOrName(id);
    return text != nullptr ? std::string_view(*text) : std::string_view("unknown");
}

namespace {

// Load addresses of the libraries that define the CUDA runtime, driver and
// CUPTI entry points in this process. A runtime linked statically into the
// program has no library of its own; the name rules of the stack filter cover it.
std::vector<const void*> CudaLibraryBases() {
    static const char* const kEntryPoints[] = {"cudaGetDeviceCount", "cudaLaunchKernel", "cuInit",
                                               "cuLaunchKernel",     "cuptiSubscribe",   "cuptiActivityFlushAll"};
    std::vector<const void*> bases;
    for (const char* name : kEntryPoints) {
        void* sym = dlsym(RTLD_DEFAULT, name);
        Dl_info info{};
        if (sym == nullptr || dladdr(sym, &info) == 0 || info.dli_fbase == nullptr) continue;
        if (std::find(bases.begin(), bases.end(), info.dli_fbase) == bases.end()) bases.push_back(info.dli_fbase);
    }
    return bases;
}

}  // namespace

int OutermostCudaLibraryFrame(void* const* frames, int count) {
    // Read once: by the first capture, inside a CUDA call, the libraries are
    // loaded. Never destroyed: launches may come while the process exits.
    static const auto& bases = *new std::vector<const void*>(CudaLibraryBases());
    if (bases.empty() || frames == nullptr) return -1;
    for (int i = count - 1; i >= 0; --i) {
        // Not dladdr(): it walks the object's whole symbol table, and only the object is wanted.
        dl_find_object found{};
        if (_dl_find_object(static_cast<char*>(frames[i]) - 1, &found) == 0 && found.dlfo_map_start != nullptr &&
            std::find(bases.begin(), bases.end(), found.dlfo_map_start) != bases.end())
            return i;
    }
    return -1;
}

std::atomic<size_t> g_scopesClosedElsewhere{0};

// getThreadScopeStack is kept with the scopes' own per-thread block (scoped_monitor.cpp).

}  // namespace mervo
