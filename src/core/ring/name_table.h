#pragma once
// Whole texts (kernel and API function names) interned once per process, so a
// launch entry and a ring record carry a 4-byte id instead of a fixed,
// cut-short copy. A text never moves or goes away once interned: any thread
// may read it by id, with no lock, until the process ends.
//
// A table made with a `readable` function keeps a key alone when it is
// interned by internKey (a launching thread, whose stack is not ours to fill):
// its readable text is made at its first read by text(), on the reading thread.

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
    // `readable`: the readable form of a key interned by internKey; null: the key itself.
    explicit NameTable(std::string (*readable)(std::string_view key) = nullptr);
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
    // The id of `key`, interning the key alone on first sight: its readable
    // form waits for the first text() of the id. Takes no more of the calling
    // thread's stack for a long key than for a short one. `kept` as above.
    uint32_t internKey(std::string_view key, const char** kept = nullptr) {
        if (uint32_t id = find_(key, kept)) return id;
        return insertKey_(key, kept);
    }
    // The text of an id; empty for 0 or an unknown id. The first read of a
    // key interned alone makes its readable form, on the calling thread.
    std::string_view text(uint32_t id) const;
    // The key an id was interned under (for a table without `readable`, its
    // text); never makes a readable form. Empty for 0 or an unknown id.
    std::string_view key(uint32_t id) const;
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
    uint32_t insertKey_(std::string_view key, const char** kept);
    // Adds a new entry; the caller holds mutex_ and has found no entry of `key`.
    uint32_t add_(std::string_view key, const std::string* readable, size_t readableBytes, const char** kept);
    const std::string& resolve_(uint32_t id) const;

    std::mutex mutex_;
    std::string (*const readable_)(std::string_view);
    std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>> ids_;  // guarded by mutex_
    size_t bytes_ = 0;                                                       // guarded by mutex_
    // Readable texts made after their key was interned: counted against kMaxBytes.
    mutable std::atomic<size_t> lateBytes_{0};
    // Published with release after the text is stored (a key interned alone:
    // when its readable form is first read); index = id - 1. Zero-filled: its
    // pages are touched only as names come.
    mutable std::atomic<const std::string*>* texts_ = nullptr;
    // The map's own copy of each id's key, published before the id.
    std::atomic<const std::string*>* keys_ = nullptr;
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
