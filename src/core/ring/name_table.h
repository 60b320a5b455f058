#pragma once
// Whole texts (kernel and API function names) interned once per process, so a
// launch entry and a ring record carry a 4-byte id instead of a fixed,
// cut-short copy. A text never moves or goes away once interned: any thread
// may read it by id, with no lock, until the process ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mervo {

class NameTable {
public:
    NameTable();
    ~NameTable();
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    // Past either bound a new text gets no id (0) and is counted, and the
    // first refusal is said on standard error; its holder then carries the
    // text cut to its fixed field.
    static constexpr uint32_t kMaxNames = 1u << 16;
    static constexpr size_t kMaxBytes = size_t{64} << 20;

    // The id of `key`'s readable form, interning it on first sight; `readable`
    // is called (outside no lock) only then. 0 when the table is full.
    template <typename Readable>
    uint32_t intern(std::string_view key, Readable&& readable) {
        return intern(key, readable, nullptr);
    }
    // intern, also giving `kept`: the table's own copy of `key`, NUL-ended,
    // which never moves or changes while the table lasts (null with id 0).
    // A caller compares later keys with it instead of keeping a copy.
    template <typename Readable>
    uint32_t intern(std::string_view key, Readable&& readable, const char** kept) {
        if (uint32_t id = find_(key, kept)) return id;
        return insert_(key, std::string(readable()), kept);
    }
    uint32_t intern(std::string_view text) {
        return intern(text, [&] { return text; });
    }
    // The text of an id; empty for 0 or an unknown id.
    std::string_view text(uint32_t id) const;
    // Texts refused because the table was full.
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
    uint32_t size() const { return count_.load(std::memory_order_acquire); }

    // The table's own lock, for a caller that must see it unchanged for a while.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // In a fork child: when a thread the child does not have held the lock at
    // the fork, the table may be half changed, so it refuses every name from
    // then on (counted, carried cut) instead of waiting for that thread.
    void forgetHolderAfterFork();

private:
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    uint32_t find_(std::string_view key, const char** kept);
    uint32_t insert_(std::string_view key, std::string readable, const char** kept);

    std::mutex mutex_;
    std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>> ids_;  // guarded by mutex_
    size_t bytes_ = 0;                                                       // guarded by mutex_
    // Published with release after the text is stored; index = id - 1.
    // Zero-filled: its pages are touched only as names come.
    std::atomic<const std::string*>* texts_ = nullptr;
    std::atomic<uint32_t> count_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<bool> abandoned_{false};
};

// Names of kernels and API calls, keyed by their mangled form. Leaked: records
// naming an id may still be routed while the process runs its destructors.
NameTable& KernelNames();
// Scope prefixes too long for a launch entry's own field.
NameTable& ScopePrefixes();

}  // namespace mervo
