#include "core/stacks/frame_names.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <elfutils/libdwfl.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/stacks/unwind.h"
#include "core/util/demangle.h"
#include "core/util/sigpipe.h"

namespace mervo {
namespace core {
namespace {

// elfutils' soname, stable since its first release.
constexpr const char* kSymbolReaderFile = "libdw.so.1";

// The few libdwfl calls used, taken from the library once it is opened.
struct SymbolReader {
    decltype(&dwfl_begin) begin = nullptr;
    decltype(&dwfl_end) end = nullptr;
    decltype(&dwfl_linux_proc_report) procReport = nullptr;
    decltype(&dwfl_report_begin) reportBegin = nullptr;
    decltype(&dwfl_report_end) reportEnd = nullptr;
    decltype(&dwfl_addrmodule) addrModule = nullptr;
    decltype(&dwfl_module_addrinfo) addrInfo = nullptr;
    Dwfl_Callbacks callbacks{};
};

char* g_debuginfoPath = nullptr;  // null: the standard place for separate debug files

// Opened once per process, never closed; null when it cannot be (said once).
const SymbolReader* Reader() {
    static const SymbolReader* const reader = []() -> const SymbolReader* {
        void* lib = dlopen(kSymbolReaderFile, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        auto* r = lib != nullptr ? new (std::nothrow) SymbolReader() : nullptr;
        bool complete = r != nullptr;
        auto take = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib != nullptr ? dlsym(lib, name) : nullptr);
            complete = complete && fn != nullptr;
        };
        if (r != nullptr) {
            take(r->begin, "dwfl_begin");
            take(r->end, "dwfl_end");
            take(r->procReport, "dwfl_linux_proc_report");
            take(r->reportBegin, "dwfl_report_begin");
            take(r->reportEnd, "dwfl_report_end");
            take(r->addrModule, "dwfl_addrmodule");
            take(r->addrInfo, "dwfl_module_addrinfo");
            take(r->callbacks.find_elf, "dwfl_linux_proc_find_elf");
            // Separate debug files by build id, on this machine only (where the
            // distributions' debug symbol packages put them): the standard search
            // also loads a download client and may ask a server, inside a launch.
            take(r->callbacks.find_debuginfo, "dwfl_build_id_find_debuginfo");
            r->callbacks.debuginfo_path = &g_debuginfoPath;
        }
        if (!complete) {
            const char* why = lib == nullptr ? dlerror() : "it lacks the functions needed";
            WriteStderrLine(std::string("[MERVO] call stacks name only exported functions: ") + kSymbolReaderFile +
                            " could not be loaded (" + (why != nullptr ? why : "unknown loader error") +
                            "); install elfutils' libdw to have every function named");
            delete r;
            return nullptr;
        }
        return r;
    }();
    return reader;
}

// Base addresses of the C library and the dynamic loader.
const void* ObjectBase(const void* addr) {
    Dl_info info{};
    return dladdr(addr, &info) != 0 ? info.dli_fbase : nullptr;
}
const void* LibcBase() {
    static const void* const base = ObjectBase(reinterpret_cast<const void*>(&gnu_get_libc_version));
    return base;
}
const void* LoaderBase() {
    static const void* const base = ObjectBase(&_r_debug);
    return base;
}

// Objects whose unnamed frames are entry frames, not the program's: the C
// library and the loader, the C++ runtime (its thread start has no symbol) and
// libffi (its call trampolines, through which ctypes calls). Nobody can act on
// a line about them.
bool IsRuntimeObject(const Dl_info& info) {
    if (info.dli_fbase == LibcBase() || info.dli_fbase == LoaderBase()) return true;
    if (info.dli_fname == nullptr) return false;
    const char* slash = std::strrchr(info.dli_fname, '/');
    const char* file = slash != nullptr ? slash + 1 : info.dli_fname;
    return std::strncmp(file, "libstdc++.so", 12) == 0 || std::strncmp(file, "libffi.so", 9) == 0;
}

// Names by return address, and the symbol reader's view of this process, for
// one loaded set. Guarded by `mutex`; libdwfl is not for concurrent use.
struct Names {
    static constexpr size_t kMaxEntries = 65536;  // full: emptied, names are looked up again

    std::mutex mutex;
    uint64_t loadedSet = 0;
    std::unordered_map<uintptr_t, FrameName> byAddress;
    Dwfl* dwfl = nullptr;
    bool dwflFailed = false;
    std::vector<const void*> objectsRead;  // by base address: the reader holds their tables
};

std::atomic<Names*> g_names{nullptr};

// Used by launches until the process ends: never destroyed.
Names& TheNames() {
    static Names* names = [] {
        auto* made = new Names();
        g_names.store(made, std::memory_order_release);
        return made;
    }();
    return *names;
}

// A forked child: a parent thread may have held the lock, or been inside
// libdwfl. The child leaves the parent's reader behind and opens its own.
void ForgetParentReader() {
    Names* made = g_names.load(std::memory_order_acquire);
    if (made == nullptr) return;
    Names& n = *made;
    new (&n.mutex) std::mutex();
    n.dwfl = nullptr;
    n.dwflFailed = false;
    new (&n.objectsRead) std::vector<const void*>();
}
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentReader);

Dwfl* ProcessView(Names& n, const SymbolReader& r) {
    if (n.dwfl != nullptr || n.dwflFailed) return n.dwfl;
    Dwfl* d = r.begin(&r.callbacks);
    if (d == nullptr) {
        n.dwflFailed = true;
        return nullptr;
    }
    r.reportBegin(d);
    if (r.procReport(d, ::getpid()) != 0 || r.reportEnd(d, nullptr, nullptr) != 0) {
        r.end(d);
        n.dwflFailed = true;
        return nullptr;
    }
    n.dwfl = d;
    return d;
}

// The symbol covering `pc` in its object's symbol table or debug information.
const char* SymbolTableName(Names& n, uintptr_t pc) {
    const SymbolReader* r = Reader();
    Dwfl* d = r != nullptr ? ProcessView(n, *r) : nullptr;
    if (d == nullptr) return nullptr;
    Dwfl_Module* mod = r->addrModule(d, pc);
    if (mod == nullptr) return nullptr;
    GElf_Off offset = 0;
    GElf_Sym sym{};
    const char* name = r->addrInfo(mod, pc, &offset, &sym, nullptr, nullptr, nullptr);
    // Only a symbol that covers the address, as dladdr() takes it: the nearest
    // one below an unnamed function is another function.
    if (name == nullptr || *name == '\0' || (sym.st_size != 0 ? offset >= sym.st_size : offset != 0)) return nullptr;
    return name;
}

// Stack the symbol reader may need when it reads an object for the first time.
constexpr size_t kReaderStack = 64 * 1024;

// `keep` is false for a name worth looking up again on a larger stack.
FrameName Lookup(Names& n, uintptr_t ret, bool* keep) {
    // The call lies before the return address, which may already be the next function.
    const uintptr_t pc = ret - 1;
    FrameName out;
    *keep = true;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) return out;  // in no loaded object
    const char* name = info.dli_sname;
    if (name == nullptr || *name == '\0') {
        // A thread with a small stack (the smallest the system allows is a
        // fraction of it) goes without: the frame is left out, not told.
        const bool read = n.dwfl != nullptr && std::find(n.objectsRead.begin(), n.objectsRead.end(),
                                                          info.dli_fbase) != n.objectsRead.end();
        if (!read && StackRoomLeft() < kReaderStack) {
            *keep = false;
            return out;
        }
        name = SymbolTableName(n, pc);
        if (!read && n.dwfl != nullptr) n.objectsRead.push_back(info.dli_fbase);
    }
    if (name != nullptr) {
        out.text = DemangleName(name, AbiTags::Drop);
    } else if (n.dwfl != nullptr && !IsRuntimeObject(info)) {
        // Read and found nothing (without a reader the frame is only unnamed:
        // that was said when the reader could not be loaded).
        out.missingSymbol = true;
        out.file = info.dli_fname != nullptr ? info.dli_fname : "";
    }
    return out;
}

std::atomic<bool> g_noticeDue{false};

}  // namespace

void NameFrames(void* const* frames, int count, uint64_t loadedSet, FrameName* out) {
    Names& n = TheNames();
    std::lock_guard<std::mutex> lock(n.mutex);
    if (loadedSet != n.loadedSet) {
        // Another object may now lie where a named one was: names and the
        // reader's map of the process are made anew.
        n.byAddress.clear();
        if (n.dwfl != nullptr) Reader()->end(n.dwfl);
        n.dwfl = nullptr;
        n.dwflFailed = false;
        n.objectsRead.clear();
        n.loadedSet = loadedSet;
    }
    for (int i = 0; i < count; ++i) {
        const auto ret = reinterpret_cast<uintptr_t>(frames[i]);
        auto it = n.byAddress.find(ret);
        if (it != n.byAddress.end()) {
            out[i] = it->second;
            continue;
        }
        bool keep = true;
        out[i] = Lookup(n, ret, &keep);
        if (!keep) continue;
        if (n.byAddress.size() >= Names::kMaxEntries) n.byAddress.clear();
        n.byAddress.emplace(ret, out[i]);
    }
}

void PrepareFrameNames() {
    (void)Reader();
    (void)LibcBase();
    (void)LoaderBase();
    // The reader's first look at the process and at the program's own symbol
    // table, here rather than on a launching thread, whose stack may be small.
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    std::vector<FrameName> names(64);
    if (n > 0) NameFrames(frames, n, LoadedObjectsGeneration(), names.data());
    g_noticeDue.store(true, std::memory_order_relaxed);
}

void NoteFramesWithoutSymbols(const std::string& file) {
    if (!g_noticeDue.exchange(false, std::memory_order_relaxed)) return;
    WriteStderrLine("[MERVO] some call-stack frames have no symbols and are left out of the stacks (first in " +
                    file + "): build with -g and do not strip, or install that file's debug symbols");
}

}  // namespace core
}  // namespace mervo
