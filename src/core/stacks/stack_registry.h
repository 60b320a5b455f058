#pragma once
// Call-stack texts by 64-bit id, so records carry 8 bytes instead of the text,
// and the calling thread's stack of open scope names.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/stacks/frame_names.h"

namespace mervo {

class StackRegistry {
public:
    static StackRegistry& instance();

    // The id of a text: its standard 64-bit string hash. Never 0 (0 means "no stack").
    static uint64_t idOf(const std::string& text);

    // Stores the text under its id unless the id is known already (the first text
    // stays) and returns the id.
    uint64_t registerStack(const std::string& text);

    // Turns captured frames into the stack's text. Runs where the text is
    // first looked up, never on the thread that captured them.
    using Namer = std::string (*)(const core::CapturedFrames&);
    // Stores frames to be named under `id` (the caller's digest of them)
    // unless the id is known already; the text is made by `namer` at the
    // first look-up.
    void registerCaptured(uint64_t id, std::shared_ptr<const core::CapturedFrames> frames, Namer namer);

    // Stacks stored, named or not.
    size_t size() const;

    // Nanoseconds spent naming captured frames so far, in all (only grows).
    static uint64_t NamingNs();

    // Copy of the text under `id`, or nothing. Names captured frames first.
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

    // Guarded by mutex: frames not named yet, by id; an entry leaves once its
    // text is in `stacks`.
    struct Captured {
        std::shared_ptr<const core::CapturedFrames> frames;
        Namer namer = nullptr;
    };
    mutable std::unordered_map<uint64_t, Captured> captured;

private:
    // The text under `id`, naming its captured frames first; null when none.
    // Takes the mutex itself; the naming runs without it.
    const std::string* findOrName(uint64_t id) const;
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
