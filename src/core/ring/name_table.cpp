#include "core/ring/name_table.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

#include "core/stacks/unwind.h"
#include "core/util/debug_logger.h"
#include "core/util/demangle.h"

namespace mervo {

NameTable::NameTable(std::string (*readable)(std::string_view))
    : readable_(readable),
      texts_(static_cast<std::atomic<const std::string*>*>(std::calloc(kMaxNames, sizeof(*texts_)))),
      keys_(static_cast<std::atomic<const std::string*>*>(std::calloc(kMaxNames, sizeof(*keys_)))) {
    if (texts_ == nullptr || keys_ == nullptr) {
        std::free(texts_);
        std::free(keys_);
        throw std::bad_alloc();
    }
}

NameTable::~NameTable() {
    for (uint32_t i = 0; i < count_.load(std::memory_order_relaxed); ++i) delete texts_[i].load();
    std::free(texts_);
    std::free(keys_);
}

namespace {

// A map's key is held by its node, which no insert moves.
uint32_t Found(const std::pair<const std::string, uint32_t>& entry, const char** kept) {
    if (kept != nullptr) *kept = entry.first.c_str();
    return entry.second;
}

}  // namespace

uint32_t NameTable::find_(std::string_view key, const char** kept) {
    if (kept != nullptr) *kept = nullptr;
    if (abandoned_.load(std::memory_order_relaxed)) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ids_.find(key);
    return it == ids_.end() ? 0 : Found(*it, kept);
}

uint32_t NameTable::add_(std::string_view key, const std::string* readable, size_t readableBytes,
                         const char** kept) {
    const uint32_t n = count_.load(std::memory_order_relaxed);
    const size_t bytes = key.size() + readableBytes;
    if (n >= kMaxNames || bytes_ + lateBytes_.load(std::memory_order_relaxed) + bytes > kMaxBytes) {
        delete readable;
        if (refused_.fetch_add(1, std::memory_order_relaxed) == 0)
            DebugLogger::errorAlways("[MERVO] ", "name table full (", n, " names, ", bytes_,
                               " bytes): names seen from now on are cut to 127 bytes");
        return 0;
    }
    const uint32_t id = n + 1;
    const auto added = ids_.emplace(std::string(key), id).first;
    keys_[n].store(&added->first, std::memory_order_release);
    if (readable != nullptr) texts_[n].store(readable, std::memory_order_release);
    bytes_ += bytes;
    count_.store(id, std::memory_order_release);
    return Found(*added, kept);
}

uint32_t NameTable::insert_(std::string_view key, std::string readable, const char** kept) {
    if (abandoned_.load(std::memory_order_relaxed)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ids_.find(key);
    if (it != ids_.end()) return Found(*it, kept);  // another thread came first
    const size_t bytes = readable.size();
    return add_(key, new std::string(std::move(readable)), bytes, kept);
}

uint32_t NameTable::insertKey_(std::string_view key, const char** kept) {
    if (readable_ == nullptr) return insert_(key, std::string(key), kept);
    if (abandoned_.load(std::memory_order_relaxed)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ids_.find(key);
    if (it != ids_.end()) return Found(*it, kept);
    return add_(key, nullptr, 0, kept);
}

const std::string& NameTable::resolve_(uint32_t id) const {
    // Made outside any lock; two threads reading at once both make it, one keeps it.
    const std::string* key = keys_[id - 1].load(std::memory_order_acquire);
    auto* made = new std::string(readable_ != nullptr ? readable_(*key) : *key);
    const std::string* expected = nullptr;
    if (texts_[id - 1].compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        lateBytes_.fetch_add(made->size(), std::memory_order_relaxed);
        return *made;
    }
    delete made;
    return *expected;
}

void NameTable::forgetHolderAfterFork() {
    if (mutex_.try_lock()) {
        mutex_.unlock();
        return;
    }
    new (&mutex_) std::mutex();
    abandoned_.store(true, std::memory_order_relaxed);
}

std::string_view NameTable::text(uint32_t id) const {
    if (id == 0 || id > kMaxNames) return {};
    if (const std::string* s = texts_[id - 1].load(std::memory_order_acquire)) return *s;
    if (keys_[id - 1].load(std::memory_order_acquire) == nullptr) return {};  // not an id of this table
    return resolve_(id);
}

std::string_view NameTable::key(uint32_t id) const {
    if (id == 0 || id > kMaxNames) return {};
    const std::string* s = keys_[id - 1].load(std::memory_order_acquire);
    return s != nullptr ? std::string_view(*s) : std::string_view();
}

namespace {

// The tables made so far, for the fork hooks.
std::atomic<NameTable*> g_kernelNames{nullptr};
std::atomic<NameTable*> g_scopePrefixes{nullptr};

// Only a child handler: taking the tables' locks before a fork would order
// them before locks of other libraries whose callbacks reach the tables.
void ForgetHoldersAfterFork() {
    for (auto* t : {g_kernelNames.load(), g_scopePrefixes.load()})
        if (t != nullptr) t->forgetHolderAfterFork();
}

[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetHoldersAfterFork);

// A kernel's readable name, on a thread of the client's (the collector, the
// buffer thread). The demangler takes some 70 bytes of stack a character: a
// name too long for the room left stays as it is, as one it cannot read does.
std::string ReadableKernelName(std::string_view mangled) {
    constexpr size_t kPerCharacter = 96;
    constexpr size_t kMargin = size_t{32} << 10;
    const std::string name(mangled);
    if (core::StackRoomLeft() < kMargin + kPerCharacter * name.size()) return name;
    return core::DemangleName(name.c_str());
}

}  // namespace

NameTable& KernelNames() {
    static NameTable* table = [] {
        auto* t = new NameTable(&ReadableKernelName);
        g_kernelNames.store(t);
        return t;
    }();
    return *table;
}

NameTable& ScopePrefixes() {
    static NameTable* table = [] {
        auto* t = new NameTable();
        g_scopePrefixes.store(t);
        return t;
    }();
    return *table;
}

}  // namespace mervo
