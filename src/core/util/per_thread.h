#pragma once
// Per-thread state that owns memory, safe to reach while the thread or the
// process ends.
//
// The rule for every thread-local of the client: it is trivially destructible,
// so it is never destroyed and stays readable for as long as its thread exists.
// exit() destroys the calling thread's thread-local objects before it runs the
// exit handlers and static destructors, and a thread's thread-local destructors
// run in an order nobody controls; a public call made from any of those places
// (shutdown delivering the last records on its own thread, a scope closing in a
// static destructor) would otherwise touch destroyed objects.
//
// State that needs a destructor (strings, vectors, tables) is held by a
// thread-local PerThread<T> instead. Each thread's objects are destroyed together
// with its other thread-local objects, after being marked gone; from then on get()
// gives null on that thread and the caller takes its path without per-thread
// state (no memo, a local scratch, no scope stack). The one thread-local with a
// destructor is the release below, which nothing touches once it has run.

#include <new>
#include <type_traits>

namespace mervo {

namespace per_thread_detail {

struct Link {
    Link* next = nullptr;
    void (*release)(Link*) = nullptr;
};

// The objects made on this thread, released by the thread's single
// thread-local destructor of ours.
struct ThreadRelease {
    Link* head = nullptr;
    ~ThreadRelease();
};

// Set when this thread's objects have been released: read after that, so a
// plain flag, never destroyed.
__attribute__((visibility("hidden"))) inline thread_local bool t_released = false;
__attribute__((visibility("hidden"))) inline thread_local ThreadRelease t_release;

inline ThreadRelease::~ThreadRelease() {
    t_released = true;  // first: what the releases below call finds every object gone
    while (head != nullptr) {
        Link* link = head;
        head = link->next;
        link->release(link);
    }
}

// Adds `link` to the objects this thread releases; false once they have been released.
inline bool Join(Link* link) {
    if (t_released) return false;
    link->next = t_release.head;
    t_release.head = link;
    return true;
}

}  // namespace per_thread_detail

// Declare as `thread_local PerThread<T> x;`. T is made, value-initialised, by
// the thread's first get().
template <typename T>
class PerThread : private per_thread_detail::Link {
public:
    constexpr PerThread() = default;
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;

    // This thread's object; null once the thread's thread-local objects are
    // being destroyed, or when it could not be made.
    T* get() {
        static_assert(std::is_trivially_destructible_v<PerThread>);
        if (state_ == State::Live) [[likely]]
            return object();
        if (state_ != State::Fresh) return nullptr;
        release = &Release;
        if (!per_thread_detail::Join(this)) {
            state_ = State::Gone;
            return nullptr;
        }
        try {
            ::new (static_cast<void*>(bytes_)) T();
        } catch (...) {
            state_ = State::Failed;  // stays joined: the release skips it
            return nullptr;
        }
        state_ = State::Live;
        return object();
    }

private:
    enum class State : unsigned char { Fresh, Live, Failed, Gone };

    T* object() { return std::launder(reinterpret_cast<T*>(bytes_)); }

    static void Release(per_thread_detail::Link* link) {
        auto* self = static_cast<PerThread*>(link);
        if (self->state_ != State::Live) return;
        self->state_ = State::Gone;
        self->object()->~T();
    }

    alignas(T) unsigned char bytes_[sizeof(T)] = {};
    State state_ = State::Fresh;
};

}  // namespace mervo
