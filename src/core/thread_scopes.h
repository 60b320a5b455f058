#pragma once
// What a launch reads of its thread's open scopes without walking them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervo {

// A number that changes whenever the calling thread's open scopes change: a
// scope opens or closes on it, or one it opened, closed on another thread, is
// taken off its stack. Never 0. What was worked out from the scopes at one
// number holds while the number stays (scopes closed elsewhere and not yet
// taken off are not counted in it: getThreadScopeStack takes them off).
uint64_t ThreadScopesVersion();
// Where the calling thread keeps that number: readable at this address for as
// long as the thread exists, so a caller that asks often keeps the address.
const uint64_t* ThreadScopesVersionAt();

// For code that changes the calling thread's scope stack itself rather than
// through scope objects: what was worked out from the old stack is then gone.
void ThreadScopesChanged();

// The calling thread's open scopes (its getThreadScopeStack(), returned) and
// their path, "outer|inner|", kept as its scopes open and close: a launch reads
// it without walking them. The view holds until the thread's scopes change;
// null once the thread's own objects are gone.
const std::vector<std::string>* ThreadScopePath(std::string_view* path);

}  // namespace mervo
