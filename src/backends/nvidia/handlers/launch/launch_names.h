#pragma once
// Kernel name ids for launches and records: a launch finds its name by the
// launched function, a record by the address of its name's text, each in an
// index shared by every thread and read with no lock; a name not held is
// interned in the name table.

#include <cupti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "backends/nvidia/callback_thread.h"
#include "backends/nvidia/handlers/launch/launch_occupancy.h"
#include "core/ring/activity_record.h"

namespace mervo {

// The KernelNames() id of a mangled name's readable form, demangled once per
// distinct name; null stands for "kernel_launch". 0 when the table is full.
uint32_t KernelNameId(const char* mangled);
// The same, first asking the calling thread's callback block for the name it
// launched last.
uint32_t KernelNameId(const char* mangled, CallbackThread& thread);
// The record's name: its id and its text, the text cut to the fixed field.
void CopyKernelName(ActivityRecord& rec, const char* mangled);
// Launches name their kernel by function address, held per generation: called
// whenever a module or context goes (or may have gone unseen), before its
// addresses can be another kernel's.
void NoteCodeMayHaveGone();

namespace launch_names {

// Kernel name ids by the launched function, for every thread, with no look at
// the name: a function's name does not change while its code stays loaded, and
// code comes and goes only with a resource callback the client sees (or while
// no session runs: each session starts a generation of its own). An entry
// holds its id with the generation it was found in; one of an earlier
// generation is found anew through the name. Keys are only ever added, each
// slot's value written before its key is published, and a value is one word:
// a reader never pairs a key with another key's id. Past half full no more
// keys are added: those launches go by the name, as before.
class FunctionIndex {
public:
    static constexpr size_t kSlots = size_t{1} << 15;

    // The id of `function` in generation `gen`, or 0.
    uint32_t find(const void* function, uint32_t gen) const {
        if (slots_ == nullptr) [[unlikely]]
            return 0;
        for (size_t i = first(function);; i = (i + 1) & (kSlots - 1)) {
            const Slot& s = slots_[i];
            const void* at = s.key.load(std::memory_order_acquire);
            if (at == function) {
                const uint64_t v = s.value.load(std::memory_order_relaxed);
                return (v >> 32) == gen ? static_cast<uint32_t>(v) : 0;
            }
            if (at == nullptr) return 0;
        }
    }
    // Holds `id` for `function` in generation `gen`, when there is room (a key
    // held already takes it at once; a new one only if no other thread is adding).
    void add(const void* function, uint32_t gen, uint32_t id) {
        if (slots_ == nullptr) return;
        const uint64_t value = (uint64_t{gen} << 32) | id;
        if (Slot* s = held(function)) {
            s->value.store(value, std::memory_order_relaxed);
            return;
        }
        // Never waits: a thread adding when the process forked may have left the lock held.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || filled_ >= kSlots / 2) return;
        size_t i = first(function);
        for (;; i = (i + 1) & (kSlots - 1)) {
            Slot& s = slots_[i];
            const void* at = s.key.load(std::memory_order_relaxed);
            if (at == nullptr) break;
            if (at == function) {
                s.value.store(value, std::memory_order_relaxed);
                return;
            }
        }
        Slot& s = slots_[i];
        s.value.store(value, std::memory_order_relaxed);
        s.key.store(function, std::memory_order_release);
        ++filled_;
    }

private:
    struct Slot {
        std::atomic<const void*> key{nullptr};
        std::atomic<uint64_t> value{0};  // generation << 32 | id
    };
    // Every bit of the address: functions may lie a byte apart.
    static size_t first(const void* function) {
        return static_cast<size_t>(reinterpret_cast<uintptr_t>(function) * 0x9E3779B97F4A7C15ull >> 49);
    }
    static_assert(kSlots == size_t{1} << (64 - 49));
    Slot* held(const void* function) {
        for (size_t i = first(function);; i = (i + 1) & (kSlots - 1)) {
            const void* at = slots_[i].key.load(std::memory_order_acquire);
            if (at == function) return &slots_[i];
            if (at == nullptr) return nullptr;
        }
    }

    // 512 KiB of zeros (empty slots), its pages touched only as kernels come.
    Slot* const slots_ = static_cast<Slot*>(std::calloc(kSlots, sizeof(Slot)));
    std::mutex mutex_;
    size_t filled_ = 0;  // guarded by mutex_
};

// Made when the library loads, used by callbacks until the process ends.
extern FunctionIndex& g_functionIndex;
// Bumped whenever code may have gone: a function's address may then be another's.
extern std::atomic<uint32_t> g_codeGeneration;

// A launch whose function the index does not hold in this generation: by its
// name, and then held for its function.
[[gnu::noinline]] uint32_t FunctionNameIdNoted(const void* function, uint32_t gen, const char* symbol);
// The record's name by its id; the text itself only when the table is full.
void CopyKernelNameWith(ActivityRecord& rec, const char* mangled);
// Out of line: a name other than the last record's, noted in the memo.
[[gnu::noinline]] void CopyNewKernelName(ActivityRecord& rec, const char* mangled, NameMemos& memo);
// Asked only when a launch entry has no name of its own (a full table), so
// the buffer thread (also the application's own, in a flush at stop) seldom
// makes a name's text.
[[gnu::noinline]] bool RecordNameFits(const ActivityRecord& rec);

// Inline, the memo's hit: the record after record case of one kernel.
inline void CopyKernelNameWith(ActivityRecord& rec, const char* mangled, NameMemos* memos) {
    if (memos == nullptr) return CopyKernelNameWith(rec, mangled);
    if (mangled != nullptr && mangled == memos->name && std::strcmp(memos->nameKept, mangled) == 0) [[likely]] {
        rec.name_id = memos->nameId;
        return;
    }
    CopyNewKernelName(rec, mangled, *memos);
}

// The name id of a launch: by its function when the callback names it (a
// launch of a symbol no module holds has no symbol name, and its function
// stands for no name), else by the name the callback gives.
[[gnu::always_inline]] inline uint32_t LaunchNameId(const void* function, const CUpti_CallbackData* cb,
                                                    CallbackThread& thread) {
    if (function != nullptr && cb->symbolName != nullptr) [[likely]] {
        const uint32_t gen = g_codeGeneration.load(std::memory_order_relaxed);
        const uint32_t id = g_functionIndex.find(function, gen);
        if (id != 0) [[likely]]
            return id;
        return FunctionNameIdNoted(function, gen, cb->symbolName);
    }
    return KernelNameId(cb->symbolName ? cb->symbolName : cb->functionName, thread);
}

}  // namespace launch_names
}  // namespace mervo
