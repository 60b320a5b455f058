#include "core/ring/name_table.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

#include "core/util/debug_logger.h"

namespace mervo {

NameTable::NameTable()
    : texts_(static_cast<std::atomic<const std::string*>*>(std::calloc(kMaxNames, sizeof(*texts_)))) {
    if (texts_ == nullptr) throw std::bad_alloc();
}

NameTable::~NameTable() {
    for (uint32_t i = 0; i < count_.load(std::memory_order_relaxed); ++i) delete texts_[i].load();
    std::free(texts_);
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

uint32_t NameTable::insert_(std::string_view key, std::string readable, const char** kept) {
    if (abandoned_.load(std::memory_order_relaxed)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ids_.find(key);
    if (it != ids_.end()) return Found(*it, kept);  // another thread came first
    const uint32_t n = count_.load(std::memory_order_relaxed);
    const size_t bytes = key.size() + readable.size();
    if (n >= kMaxNames || bytes_ + bytes > kMaxBytes) {
        if (refused_.fetch_add(1, std::memory_order_relaxed) == 0)
            DebugLogger::errorAlways("[MERVO] ", "name table full (", n, " names, ", bytes_,
                               " bytes): names seen from now on are cut to 127 bytes");
        return 0;
    }
    const uint32_t id = n + 1;
    texts_[n].store(new std::string(std::move(readable)), std::memory_order_release);
    const auto added = ids_.emplace(std::string(key), id).first;
    bytes_ += bytes;
    count_.store(id, std::memory_order_release);
    return Found(*added, kept);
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
    const std::string* s = texts_[id - 1].load(std::memory_order_acquire);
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

}  // namespace

NameTable& KernelNames() {
    static NameTable* table = [] {
        auto* t = new NameTable();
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
