#pragma once
// A wait for the device on the program's thread, with a bound. A scope's end
// waits for the work of the caller's context (what cudaDeviceSynchronize on
// that thread waits for); that work may be a host function waiting for the
// program (for a lock, or a Python host function for the interpreter lock), or
// a kernel that never ends, so the wait runs on a thread of the client's and
// the caller goes on past the bound.

#include <chrono>

namespace mervo {

// Room for the device to finish, as the end of a session has.
inline constexpr std::chrono::seconds kCallersDeviceWaitBound{10};

enum class DeviceWait {
    Done,           // the work before the call has ended
    NothingToWait,  // no context of the caller's exists: nothing was launched there
    TimedOut,       // past the bound; the wait goes on, detached
    Skipped,        // an earlier wait is still past its bound, or no thread could be had
};

// Waits for the calling thread's current context (or, without one, for the
// primary context of the runtime's current device, where it exists: none is
// made), at most kCallersDeviceWaitBound. The caller's context stays as it
// was. While one wait runs past its bound the device is known not to finish:
// later waits return Skipped at once, so no more threads are left behind. The
// first wait past its bound is told in one line on standard error.
DeviceWait WaitForCallersContext();

// True while a wait of WaitForCallersContext runs past its bound.
bool DeviceWaitPastBound();

}  // namespace mervo
