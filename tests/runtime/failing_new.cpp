// Preloaded into a program (LD_PRELOAD): operator new fails once, at the Nth
// allocation made by the client's own code (libmervo) after the program arms
// it. N is MERVO_FAIL_NEW_AT (0: never; the count is printed at disarm).
// The program calls failing_new_arm() and failing_new_disarm() through dlsym.

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Only while this is set does FailThis count or fail anything; it is read with a relaxed load on
// every allocation.
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
// Read once per arm; with 0 no allocation ever matches, since the first counted one is numbered 1.
long g_failAt = 0;
// Stay 0 when no loaded object's name contains libmervo.so, and then no caller falls in the range
// and nothing is counted.
uintptr_t g_begin = 0, g_end = 0;  // libmervo's mapped range

// Callback for dl_iterate_phdr: for the first matching object it widens [g_begin, g_end) over
// every executable PT_LOAD segment, then returns 1 to stop the walk.
int FindClient(dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libmervo.so") == nullptr) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
        const uintptr_t at = info->dlpi_addr + ph.p_vaddr;
        if (g_begin == 0 || at < g_begin) g_begin = at;
        if (at + ph.p_memsz > g_end) g_end = at + ph.p_memsz;
    }
    return 1;
}

// True for the allocation that is to fail.
bool FailThis(void* caller) {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    const auto at = reinterpret_cast<uintptr_t>(caller);
    // Allocations from any other code pass through uncounted, so N counts only libmervo's own
    // calls.
    if (at < g_begin || at >= g_end) return false;
    // The count is 1-based: with N = 3 the third counted call sees 2 from fetch_add, 2 + 1 == 3,
    // and throws; later calls see 4, 5, and so on, so it fails just once.
    return g_count.fetch_add(1) + 1 == g_failAt;
}

void* Allocate(std::size_t size, void* caller) {
    if (FailThis(caller)) throw std::bad_alloc();
    // Size 0 is raised to 1 so that new still returns a distinct non-null pointer.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align, void* caller) {
    if (FailThis(caller)) throw std::bad_alloc();
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<std::size_t>(align), size == 0 ? 1 : size) != 0) throw std::bad_alloc();
    return p;
}

}  // namespace

extern "C" void failing_new_arm() {
    const char* at = std::getenv("MERVO_FAIL_NEW_AT");
    g_failAt = at != nullptr ? std::atol(at) : 0;
    // The range is found and the count reset before arming, so no allocation is judged against an
    // unset range or an old count.
    dl_iterate_phdr(FindClient, nullptr);
    g_count.store(0);
    g_armed.store(true);
}

extern "C" void failing_new_disarm() {
    g_armed.store(false);
    // Shows how many counted allocations a run makes, which bounds the useful values of N.
    std::printf("allocations %ld\n", g_count.load());
}

// Inside operator new this return address is the code that called new, which FailThis checks
// against the range.
void* operator new(std::size_t n) { return Allocate(n, __builtin_return_address(0)); }
void* operator new[](std::size_t n) { return Allocate(n, __builtin_return_address(0)); }
void* operator new(std::size_t n, std::align_val_t a) { return AllocateAligned(n, a, __builtin_return_address(0)); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAligned(n, a, __builtin_return_address(0)); }
// The nothrow forms return null for the chosen allocation instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (FailThis(__builtin_return_address(0))) return nullptr;
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (FailThis(__builtin_return_address(0))) return nullptr;
    return std::malloc(n == 0 ? 1 : n);
}
// Every form of new here takes memory from malloc or posix_memalign, so each delete form frees it
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
