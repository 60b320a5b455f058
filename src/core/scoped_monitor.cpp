// Named scopes: begin and end rows for "scope_event_batch", and the profiling
// engine's scope notifications.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/debug_logger.h"
#include "core/logger/logger.h"
#include "core/monitor.h"
#include "core/util/per_thread.h"
#include "core/runtime.h"
#include "core/stacks/stack_registry.h"
#include "core/thread_scopes.h"
#include "core/util/time_utils.h"
#include "mervo/mervo.h"
#include "model/batch_rows.h"
#include "model/event_models.h"

namespace mervo {

namespace {

// Never reset: scope ids stay unique for the life of the process.
std::atomic<uint64_t> g_nextScopeInstanceId{1};

// Scopes closed on another thread than the one that opened them: their ids wait
// here until the opener's next look at its stack removes them.
struct ClosedElsewhere {
    std::mutex mutex;
    std::vector<uint64_t> ids;
};

struct ThreadScopes {
    // The thread's scope-name stack (getThreadScopeStack), outermost first.
    std::vector<std::string> names;
    // Scope ids parallel to it, so a scope can find its own entry (names
    // repeat) and a scope closed on another thread finds none.
    std::vector<uint64_t> ids;
    std::shared_ptr<ClosedElsewhere> closedElsewhere;
    // The open scopes' path as a launch takes it ("outer|inner|"), kept as scopes
    // open and close so that no launch walks them; made again from the stack
    // when next asked once stale (a scope closed out of order, the stack changed
    // directly). A flag here, not a version: a launch looks up this block alone.
    std::string joined;
    bool joinedStale = false;
};
thread_local PerThread<ThreadScopes> t_scopes;

// ThreadScopesVersion: a plain number, readable while the thread ends.
thread_local uint64_t t_scopesVersion = 1;

void PushOwnEntry(ThreadScopes& own, std::vector<std::string>& stack, const std::string& name, uint64_t id) {
    own.ids.resize(stack.size(), 0);  // entries pushed by others carry no id
    stack.push_back(name);
    own.ids.push_back(id);
    ++t_scopesVersion;
    if (!own.joinedStale) own.joined.append(name).push_back('|');
}

// Removes the entry of scope `id` from the calling thread's stack, if it is there.
void RemoveOwnEntry(ThreadScopes& own, std::vector<std::string>& stack, uint64_t id) {
    own.ids.resize(stack.size(), 0);
    for (size_t k = own.ids.size(); k-- > 0;) {
        if (own.ids[k] == id) {
            // The innermost closing, as scopes do: the path loses its end.
            const bool last =
                k + 1 == stack.size() && !own.joinedStale && own.joined.size() >= stack[k].size() + 1;
            if (last)
                own.joined.resize(own.joined.size() - stack[k].size() - 1);
            else
                own.joinedStale = true;
            stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k));
            own.ids.erase(own.ids.begin() + static_cast<std::ptrdiff_t>(k));
            ++t_scopesVersion;
            return;
        }
    }
}

// Which thread's box each open, pushed scope belongs to. Never destroyed:
// scopes may close while the process exits.
struct OpenerTable {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::weak_ptr<ClosedElsewhere>> openers;
};
OpenerTable& g_openerTable = *new OpenerTable();

// A forked child has only the forking thread: a parent thread may have held the
// table's lock or its own box's at the fork, or been changing the table. The
// child starts both anew and leaves the old ones behind untouched.
void ForgetParentOpeners() {
    new (&g_openerTable) OpenerTable();
    if (ThreadScopes* own = t_scopes.get(); own != nullptr && own->closedElsewhere) {
        new std::shared_ptr<ClosedElsewhere>(std::move(own->closedElsewhere));  // never released
    }
}
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentOpeners);

void NoteOpener(ThreadScopes& own, uint64_t id) {
    if (!own.closedElsewhere) own.closedElsewhere = std::make_shared<ClosedElsewhere>();
    std::lock_guard<std::mutex> lock(g_openerTable.mutex);
    g_openerTable.openers[id] = own.closedElsewhere;
}

// Removes scope `id`'s entry: here when this thread opened it, else in the
// opener's box (thread-safe), applied at the opener's next stack read. `own`
// and `stack` are null on a thread that is ending.
void RemoveEntry(ThreadScopes* own, std::vector<std::string>* stack, uint64_t id) {
    std::shared_ptr<ClosedElsewhere> opener;
    {
        std::lock_guard<std::mutex> lock(g_openerTable.mutex);
        auto it = g_openerTable.openers.find(id);
        if (it == g_openerTable.openers.end()) return;
        opener = it->second.lock();
        g_openerTable.openers.erase(it);
    }
    if (!opener) return;  // the opening thread has ended, its stack with it
    if (own != nullptr && opener == own->closedElsewhere) {
        if (stack != nullptr) RemoveOwnEntry(*own, *stack, id);
        return;
    }
    std::lock_guard<std::mutex> lock(opener->mutex);
    opener->ids.push_back(id);
    g_scopesClosedElsewhere.fetch_add(1, std::memory_order_release);
}

}  // namespace

uint64_t ThreadScopesVersion() { return t_scopesVersion; }
const uint64_t* ThreadScopesVersionAt() { return &t_scopesVersion; }
void ThreadScopesChanged() {
    ++t_scopesVersion;
    if (ThreadScopes* own = t_scopes.get()) own->joinedStale = true;
}

namespace {

// The calling thread's block, the scopes closed on other threads taken off its
// stack; null once the thread's own objects are gone.
[[gnu::always_inline]] inline ThreadScopes* OwnScopes() {
    ThreadScopes* own = t_scopes.get();
    // Normally zero: one read on the launch path.
    if (own != nullptr && g_scopesClosedElsewhere.load(std::memory_order_acquire) != 0) [[unlikely]]
        ApplyScopesClosedElsewhere(own->names);
    return own;
}

[[gnu::noinline]] void JoinPath(ThreadScopes& own) {
    own.joined.clear();
    for (const std::string& s : own.names) own.joined.append(s).push_back('|');
    own.joinedStale = false;
}

}  // namespace

std::vector<std::string>* getThreadScopeStack() {
    ThreadScopes* own = OwnScopes();
    return own != nullptr ? &own->names : nullptr;
}

const std::vector<std::string>* ThreadScopePath(std::string_view* path) {
    // The stack and its path in one block: a launch's one thread-local look-up.
    ThreadScopes* own = OwnScopes();
    if (own == nullptr) return nullptr;
    if (own->joinedStale) [[unlikely]]
        JoinPath(*own);
    *path = own->joined;
    return &own->names;
}

void ApplyScopesClosedElsewhere(std::vector<std::string>& stack) {
    ThreadScopes* own = t_scopes.get();
    if (own == nullptr || !own->closedElsewhere) return;
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(own->closedElsewhere->mutex);
        ids.swap(own->closedElsewhere->ids);
    }
    if (ids.empty()) return;
    g_scopesClosedElsewhere.fetch_sub(ids.size(), std::memory_order_relaxed);
    for (uint64_t id : ids) RemoveOwnEntry(*own, stack, id);
}

namespace {
std::atomic<bool> g_scopeOpenFailTold{false};
}  // namespace

ScopedMonitor::ScopedMonitor(std::string n) : ScopedMonitor(std::move(n), std::string(), false) {}
ScopedMonitor::ScopedMonitor(std::string n, std::string t) : ScopedMonitor(std::move(n), std::move(t), false) {}
ScopedMonitor::ScopedMonitor(std::string n, bool b) : ScopedMonitor(std::move(n), std::string(), b) {}

ScopedMonitor::ScopedMonitor(std::string n, std::string t, bool)
    : name(std::move(n)),
      tag(std::move(t)),
      pid(detail::GetPid()),
      start_ns(detail::GetTimestampNs()),
      scope_id(g_nextScopeInstanceId.fetch_add(1)) {
    try {
        open_();
    } catch (...) {
        // No exception leaves the constructor: the scope's rows may be missing, said once.
        if (!g_scopeOpenFailTold.exchange(true)) {
            try {
                DebugLogger::tell("out of memory as a scope opened: some scopes' rows may be missing from the "
                                  "files; the program goes on.");
            } catch (...) {
            }
        }
    }
}

void ScopedMonitor::open_() {
    const SessionUse session;  // a concurrent shutdown waits until this returns
    if (!session.get()) return;
    const ProfilingEngine engine = session.get()->profiling_engine;
    // A thread that is ending has no stack: its scope opens at depth 0.
    if (ThreadScopes* own = OwnScopes(); own != nullptr) {
        depth_ = static_cast<int32_t>(own->names.size());
        PushOwnEntry(*own, own->names, name, scope_id);
        pushed_ = true;  // before anything else can fail: the destructor removes the entry
        NoteOpener(*own, scope_id);
    }

    ScopeBatchRow row;
    row.ts_ns = start_ns;
    row.scope_instance_id = scope_id;
    row.name_id = Monitor::InternScopeName(name);
    row.event_type = 0;
    row.depth = depth_;
    Monitor::PushScopeRow(row);
    engine_run_ = Monitor::BeginProfilerScope(name.c_str());
    if (engine != ProfilingEngine::None) Monitor::BeginPerfScope(name.c_str());
}

ScopedMonitor::~ScopedMonitor() {
    try {
        // Remove only this scope's own entry (also when it closes out of order,
        // after its session ended, or on another thread, where there is none). A
        // scope that pushed nothing removes nothing.
        ThreadScopes* own = OwnScopes();
        std::vector<std::string>* stack = own != nullptr ? &own->names : nullptr;
        int32_t depth = stack ? static_cast<int32_t>(stack->size()) : 0;
        if (pushed_) {
            RemoveEntry(own, stack, scope_id);
            depth = depth_;
        }
        const SessionUse session;
        Runtime* rt = session.get();
        if (!rt) return;

        ScopeBatchRow row;
        row.ts_ns = detail::GetTimestampNs();
        row.scope_instance_id = scope_id;
        row.name_id = Monitor::InternScopeName(name);
        row.event_type = 1;
        row.depth = depth;
        Monitor::PushScopeRow(row);
        Monitor::EndProfilerScope(name.c_str(), engine_run_);

        if (rt->profiling_engine == ProfilingEngine::None) return;
        Monitor::EndPerfScope(name.c_str());
        // Asked through the monitor, which guards the backend against a concurrent
        // shutdown; no backend gives no event.
        std::optional<PerfMetricEvent> ev = Monitor::TakeLastPerfEvent();
        if (!ev) return;
        ev->pid = pid;
        ev->app = rt->app_name;
        ev->session_id = rt->session_id;
        ev->name = name;
        ev->start_ns = start_ns;
        ev->end_ns = detail::GetTimestampNs();
        rt->logger->write(model::PerfMetricModel(*ev));
        DebugLogger::log("[MERVO] ", "Log Perf Metric Event");
    } catch (...) {
        // A destructor must not throw into the application.
    }
}

}  // namespace mervo
