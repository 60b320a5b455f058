#pragma once
// Call-stack texts by 64-bit id, so records carry 8 bytes instead of the text,
// and the calling thread's stack of open scope names.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mervo {

class StackRegistry {
public:
    static StackRegistry& instance();

    // The id of a text: its standard 64-bit string hash. Never 0 (0 means "no stack").
    static uint64_t idOf(const std::string& text);

    // Stores the text under its id unless the id is known already (the first text
    // stays) and returns the id.
    uint64_t registerStack(const std::string& text);

    // Copy of the text under `id`, or nothing.
    std::optional<std::string> lookup(uint64_t id) const;

    // The collector's rule: "" for id 0, "unknown" for an id without text.
    std::string textFor(uint64_t id) const;
    // The same text without a copy. Texts are never changed or removed, and
    // the table's nodes never move, so the view stays valid while the
    // registry lives (a forked child's new registry leaves the old one in place).
    std::string_view textViewFor(uint64_t id) const;

    // Guarded by mutex: id -> text, and ids in the order they were first stored.
    // Texts are never removed while the process runs.
    mutable std::mutex mutex;
    std::unordered_map<uint64_t, std::string> stacks;
    std::vector<uint64_t> order;
};

// Index of the outermost of `count` return addresses (innermost first, as
// backtrace() gives them) that lies inside the CUDA runtime, driver or CUPTI
// library, or -1. Decided by the library each address belongs to, so it holds
// for stripped libraries and for any stand-in with their names.
int OutermostCudaLibraryFrame(void* const* frames, int count);

// The calling thread's open scope names, outermost first; null while the
// thread ends (it then has none). Touched only by its own thread.
std::vector<std::string>* getThreadScopeStack();

// Scopes this thread opened that were closed on another thread, not yet taken
// off this thread's stack; getThreadScopeStack applies them.
extern std::atomic<size_t> g_scopesClosedElsewhere;
void ApplyScopesClosedElsewhere(std::vector<std::string>& stack);

}  // namespace mervo
