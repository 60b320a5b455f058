#pragma once
// Cache-line prefetches for the hot paths.

namespace mervo {

// Brings a line in owned, so the store that follows needs no second trip.
// Without -mprfchw the compiler's write prefetch is a read prefetch; PREFETCHW
// is a no-op on processors that lack it.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1, 3);
#endif
}

inline void PrefetchForRead(const void* p) { __builtin_prefetch(p, 0, 3); }

}  // namespace mervo
