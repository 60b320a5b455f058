#include "backends/nvidia/handlers/launch/launch_names.h"

#include <cstring>
#include <new>
#include <string>

#include "core/ring/name_table.h"
#include "core/util/demangle.h"
#include "core/util/time_utils.h"

namespace mervo {
namespace launch_names {

FunctionIndex& g_functionIndex = *new FunctionIndex();
std::atomic<uint32_t> g_codeGeneration{1};

namespace {

// Kernel name ids by the address of the name's text, for every thread, read
// with no lock: launching threads and the buffer thread do not meet at the
// name table's mutex for every launch, however many names a program uses. An
// address only picks the slot: its entry is checked by content (a module's
// names may be freed and their addresses used again), and an entry never goes
// stale, its id being the process's. Slots are only ever added, each written
// whole before its address is published; past half full no more are added
// and a name not held is looked up in the name table, as before.
class NameIndex {
public:
    static constexpr size_t kSlots = size_t{1} << 15;

    // The id of `mangled`, or 0 when no slot holds it. `kept`: the table's copy.
    uint32_t find(const char* mangled, const char** kept) const {
        if (slots_ == nullptr) return 0;
        for (size_t i = first(mangled);; i = (i + 1) % kSlots) {
            const Slot& s = slots_[i];
            const char* at = s.address.load(std::memory_order_acquire);
            if (at == nullptr) return 0;
            if (at == mangled && std::strcmp(s.kept, mangled) == 0) {
                *kept = s.kept;
                return s.id;
            }
        }
    }
    // Holds `id` for `mangled`, when there is room and no other thread is adding.
    void add(const char* mangled, const char* kept, uint32_t id) {
        // Never waits: a thread adding when the process forked may have left the lock held.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || slots_ == nullptr || filled_ >= kSlots / 2) return;
        size_t i = first(mangled);
        for (;; i = (i + 1) % kSlots) {
            const Slot& s = slots_[i];
            const char* at = s.address.load(std::memory_order_relaxed);
            if (at == nullptr) break;
            if (at == mangled && std::strcmp(s.kept, mangled) == 0) return;  // added by another thread
        }
        Slot& s = slots_[i];
        s.kept = kept;
        s.id = id;
        s.address.store(mangled, std::memory_order_release);
        ++filled_;
    }

private:
    struct Slot {
        std::atomic<const char*> address{nullptr};
        const char* kept = nullptr;
        uint32_t id = 0;
    };
    static size_t first(const char* mangled) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(mangled) >> 3) * 0x9E3779B97F4A7C15ull >> 49);
    }
    static_assert(kSlots == size_t{1} << (64 - 49));

    // 768 KiB of zeros (empty slots), its pages touched only as names come.
    Slot* const slots_ = static_cast<Slot*>(std::calloc(kSlots, sizeof(Slot)));
    std::mutex mutex_;
    size_t filled_ = 0;  // guarded by mutex_
};

// Made when the library loads, used by callbacks until the process ends.
NameIndex& g_nameIndex = *new NameIndex();

// Whether the whole text of name `id` fits a record's name field. A name's
// text never changes once it has an id.
bool NameFitsRecord(uint32_t id) { return KernelNames().text(id).size() < sizeof(ActivityRecord::name); }

// A name the index did not hold: interned, and added to the index. The
// mangled name alone is interned: it is demangled when its text is first
// read, never on a launching thread. `kept`: the table's copy.
[[gnu::noinline]] uint32_t InternKernelName(const char* mangled, const char** kept) {
    const char* copy = nullptr;
    const uint32_t id = KernelNames().internKey(mangled, &copy);
    *kept = copy;
    if (id != 0) g_nameIndex.add(mangled, copy, id);  // a full table counts it
    return id;
}

// The KernelNames() id of `mangled` (null: "kernel_launch"). `kept`, when
// given, gets the name table's copy of the name, to compare later names with
// (null with id 0).
inline uint32_t KernelNameIdWith(const char* mangled, const char** kept = nullptr) {
    if (mangled == nullptr) mangled = "kernel_launch";
    const char* copy = nullptr;
    uint32_t id = g_nameIndex.find(mangled, &copy);
    if (id == 0) id = InternKernelName(mangled, &copy);
    if (kept != nullptr) *kept = copy;
    return id;
}

}  // namespace

void CopyKernelNameWith(ActivityRecord& rec, const char* mangled) {
    rec.name_id = KernelNameIdWith(mangled);
    if (rec.name_id == 0)
        CopyFixedText(rec.name, mangled != nullptr ? core::DemangleName(mangled) : std::string("kernel_launch"));
}

void CopyNewKernelName(ActivityRecord& rec, const char* mangled, NameMemos& memo) {
    const char* kept = nullptr;
    rec.name_id = KernelNameIdWith(mangled, &kept);
    if (rec.name_id == 0) {
        CopyFixedText(rec.name, mangled != nullptr ? core::DemangleName(mangled) : std::string("kernel_launch"));
        return;
    }
    memo.name = mangled;
    memo.nameKept = kept;
    memo.nameId = rec.name_id;
}

uint32_t FunctionNameIdNoted(const void* function, uint32_t gen, const char* symbol) {
    const uint32_t id = KernelNameIdWith(symbol);
    if (id != 0) g_functionIndex.add(function, gen, id);
    return id;
}

bool RecordNameFits(const ActivityRecord& rec) { return NameFitsRecord(rec.name_id); }

}  // namespace launch_names

using namespace launch_names;

uint32_t KernelNameId(const char* mangled) { return KernelNameIdWith(mangled); }

namespace {

// Out of line: the launch path's hit in its own block (below) stays a small frame.
[[gnu::noinline]] uint32_t KernelNameIdNoted(const char* mangled, CallbackThread& thread) {
    const char* kept = nullptr;
    const uint32_t id = KernelNameIdWith(mangled, &kept);
    if (id == 0) return id;
    thread.lastName = mangled;
    thread.lastNameKept = kept;
    thread.lastNameId = id;
    return id;
}

}  // namespace

uint32_t KernelNameId(const char* mangled, CallbackThread& thread) {
    if (mangled == nullptr) mangled = "kernel_launch";
    if (mangled == thread.lastName && std::strcmp(thread.lastNameKept, mangled) == 0) return thread.lastNameId;
    return KernelNameIdNoted(mangled, thread);
}

void NoteCodeMayHaveGone() { g_codeGeneration.fetch_add(1, std::memory_order_relaxed); }

void CopyKernelName(ActivityRecord& rec, const char* mangled) { CopyKernelNameWith(rec, mangled); }

}  // namespace mervo
