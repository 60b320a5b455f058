#include "core/stacks/frame_names.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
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
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/stacks/unwind.h"
#include "core/util/demangle.h"
#include "core/util/loader_calls.h"
#include "core/util/own_fd.h"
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
    decltype(&dwfl_report_elf) reportElf = nullptr;
    decltype(&dwfl_module_getsymtab) getSymtab = nullptr;
    decltype(&dwfl_module_getsym_info) getSymInfo = nullptr;
    decltype(&dwfl_module_info) moduleInfo = nullptr;
    decltype(&dwfl_getmodules) getModules = nullptr;
    Dwfl_Callbacks callbacks{};
};

char* g_debuginfoPath = nullptr;  // null: the standard place for separate debug files

// libdwfl's look-ups open the program's objects and their debug files and
// keep the descriptors (not close-on-exec) until the module goes, when it
// closes them, whatever the number names by then. Ours instead: an object is
// read from its mapping and its descriptor closed at once; a debug file's
// (libdwfl takes no ELF for it) is kept above 2, close-on-exec. Filled once,
// before the first look-up.
struct FileCalls {
    decltype(Dwfl_Callbacks::find_elf) findElf = nullptr;
    decltype(Dwfl_Callbacks::find_debuginfo) findDebuginfo = nullptr;
    decltype(&elf_begin) elfBegin = nullptr;
    decltype(&elf_cntl) elfCntl = nullptr;
    decltype(&elf_end) elfEnd = nullptr;
};
FileCalls g_fileCalls;

int KeptOwn(int fd) {
    fd = detail::AboveStdStreams(fd);
    if (fd >= 0) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int FindElfOwn(Dwfl_Module* mod, void** userdata, const char* name, Dwarf_Addr base, char** file_name, Elf** elfp) {
    const int fd = g_fileCalls.findElf(mod, userdata, name, base, file_name, elfp);
    if (fd < 0 || *elfp != nullptr || g_fileCalls.elfBegin == nullptr) return KeptOwn(fd);
    Elf* elf = g_fileCalls.elfBegin(fd, ELF_C_READ_MMAP_PRIVATE, nullptr);
    // FDREAD reads in what is not mapped, and from then on libelf never uses the descriptor.
    if (elf != nullptr && g_fileCalls.elfCntl(elf, ELF_C_FDREAD) == 0) {
        ::close(fd);
        *elfp = elf;
        return -1;
    }
    if (elf != nullptr) g_fileCalls.elfEnd(elf);
    return KeptOwn(fd);
}

int FindDebuginfoOwn(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base, const char* file_name,
                     const char* debuglink_file, GElf_Word debuglink_crc, char** debuginfo_file_name) {
    return KeptOwn(g_fileCalls.findDebuginfo(mod, userdata, modname, base, file_name, debuglink_file, debuglink_crc,
                                             debuginfo_file_name));
}

// Opened once per process, never closed; null when it cannot be (said once).
const SymbolReader* Reader() {
    static const SymbolReader* const reader = []() -> const SymbolReader* {
        void* lib = [] {
            const LoaderCall call(LoaderCall::WhileForking::Wait);
            return dlopen(kSymbolReaderFile, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        }();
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
            take(r->reportElf, "dwfl_report_elf");
            take(r->getSymtab, "dwfl_module_getsymtab");
            take(r->getSymInfo, "dwfl_module_getsym_info");
            take(r->moduleInfo, "dwfl_module_info");
            take(r->getModules, "dwfl_getmodules");
            take(r->callbacks.find_elf, "dwfl_linux_proc_find_elf");
            // Separate debug files by build id, on this machine only (where the
            // distributions' debug symbol packages put them): the standard search
            // also loads a download client and may ask a server, inside a launch.
            take(r->callbacks.find_debuginfo, "dwfl_build_id_find_debuginfo");
            r->callbacks.debuginfo_path = &g_debuginfoPath;
            g_fileCalls.findElf = r->callbacks.find_elf;
            g_fileCalls.findDebuginfo = r->callbacks.find_debuginfo;
            r->callbacks.find_elf = FindElfOwn;
            r->callbacks.find_debuginfo = FindDebuginfoOwn;
            // libelf's, reached through libdw (its dependency); without them objects keep a descriptor.
            g_fileCalls.elfBegin = reinterpret_cast<decltype(&elf_begin)>(dlsym(lib, "elf_begin"));
            g_fileCalls.elfCntl = reinterpret_cast<decltype(&elf_cntl)>(dlsym(lib, "elf_cntl"));
            g_fileCalls.elfEnd = reinterpret_cast<decltype(&elf_end)>(dlsym(lib, "elf_end"));
            if (g_fileCalls.elfCntl == nullptr || g_fileCalls.elfEnd == nullptr) g_fileCalls.elfBegin = nullptr;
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
// By file name for the two runtimes; for an object gone since (named from its
// file) also the C library and the loader.
bool IsRuntimeFile(std::string_view file) {
    const size_t slash = file.rfind('/');
    const std::string_view base = file.substr(slash == std::string_view::npos ? 0 : slash + 1);
    return base.starts_with("libstdc++.so") || base.starts_with("libffi.so") || base.starts_with("libc.so") ||
           base.starts_with("ld-linux");
}
bool IsRuntimeObject(const Dl_info& info) {
    return info.dli_fbase == LibcBase() || info.dli_fbase == LoaderBase() ||
           (info.dli_fname != nullptr && IsRuntimeFile(info.dli_fname));
}

// A module's symbols sorted by address, made once per module: libdwfl looks
// an address up by walking every symbol of its module, which for a library
// of half a million symbols (libtorch) is milliseconds per frame.
struct SymbolIndex {
    struct Entry {
        uint32_t offset;  // of the symbol's start from the module's start
        uint32_t size;
        uint32_t ndx;     // in the module's symbol table
        uint32_t rank;    // global before weak before local, as libdwfl prefers
    };
    static constexpr uint32_t kNoRank = ~0u;
    uintptr_t low = 0;
    std::string file;  // the module's main file, to know the module again
    std::vector<Entry> entries;
    bool usable = false;  // false: too large for the bound, looked up by libdwfl
};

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

    // Symbols indexed in all, against a bound of 16 bytes each.
    static constexpr size_t kMaxIndexedSymbols = size_t{4} << 20;  // 64 MiB
    std::unordered_map<const Dwfl_Module*, SymbolIndex> indexes;
    size_t indexedSymbols = 0;

    // Views of single files of objects unloaded since their frames were
    // taken, the last few: unloading while stacks wait to be named is rare.
    static constexpr size_t kMaxFileViews = 4;
    struct FileView {
        std::string file;
        uintptr_t bias = 0;
        Dwfl* dwfl = nullptr;  // null: the file could not be read
    };
    std::vector<FileView> fileViews;
};

std::atomic<Names*> g_names{nullptr};

// Used by launches until the process ends: never destroyed.
// Inline: the load-time call below then touches no page of code elsewhere.
[[gnu::always_inline]] inline Names& TheNames() {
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
    new (&n.indexes) std::unordered_map<const Dwfl_Module*, SymbolIndex>();
    n.indexedSymbols = 0;
    new (&n.fileViews) std::vector<Names::FileView>();
}
// Made when the library loads: one first made on another thread just as a
// fork is taken would leave the child waiting on its guard for good.
[[maybe_unused]] const bool g_madeAtLoad = (TheNames(), true);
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

// Where the module's index is, made at its first look-up; null when the module
// is not indexed (past the bound, or too large for 32-bit offsets).
const SymbolIndex* IndexOf(Names& n, const SymbolReader& r, Dwfl_Module* mod) {
    Dwarf_Addr low = 0, high = 0;
    const char* file = nullptr;
    if (r.moduleInfo(mod, nullptr, &low, &high, nullptr, nullptr, &file, nullptr) == nullptr) return nullptr;
    auto it = n.indexes.find(mod);
    if (it != n.indexes.end() && (it->second.low != low || it->second.file != (file != nullptr ? file : ""))) {
        n.indexedSymbols -= it->second.entries.size();
        n.indexes.erase(it);  // another module now under a freed one's address
        it = n.indexes.end();
    }
    if (it != n.indexes.end()) return it->second.usable ? &it->second : nullptr;
    SymbolIndex index;
    index.low = low;
    index.file = file != nullptr ? file : "";
    const int count = r.getSymtab(mod);
    if (count > 0 && high - low <= UINT32_MAX &&
        n.indexedSymbols + static_cast<size_t>(count) <= Names::kMaxIndexedSymbols) {
        index.entries.reserve(static_cast<size_t>(count));
        for (int i = 1; i < count; ++i) {
            GElf_Sym sym{};
            GElf_Addr addr = 0;
            GElf_Word shndx = 0;
            const char* name = r.getSymInfo(mod, i, &sym, &addr, &shndx, nullptr, nullptr);
            const int type = GELF_ST_TYPE(sym.st_info);
            if (name == nullptr || *name == '\0' || shndx == SHN_UNDEF || type == STT_SECTION || type == STT_FILE ||
                type == STT_TLS || addr < low || addr >= high || sym.st_size > UINT32_MAX)
                continue;
            const int bind = GELF_ST_BIND(sym.st_info);
            const uint32_t rank = bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2;
            index.entries.push_back({static_cast<uint32_t>(addr - low), static_cast<uint32_t>(sym.st_size),
                                     static_cast<uint32_t>(i), rank});
        }
        std::sort(index.entries.begin(), index.entries.end(), [](const auto& a, const auto& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.rank < b.rank;
        });
        index.entries.shrink_to_fit();
        index.usable = true;
        n.indexedSymbols += index.entries.size();
    }
    const auto made = n.indexes.emplace(mod, std::move(index)).first;
    return made->second.usable ? &made->second : nullptr;
}

// The indexed symbol covering `pc`: of those that start at or below it and
// cover it, the one that starts nearest, then by binding. Symbols nest rarely
// and shallowly; a few are looked at below the nearest.
const char* IndexedName(const SymbolReader& r, Dwfl_Module* mod, const SymbolIndex& index, uintptr_t pc) {
    constexpr int kLookBack = 64;
    const uint64_t off = pc - index.low;
    auto it = std::upper_bound(index.entries.begin(), index.entries.end(), off,
                               [](uint64_t v, const SymbolIndex::Entry& e) { return v < e.offset; });
    int looked = 0;
    while (it != index.entries.begin() && looked++ < kLookBack) {
        --it;
        const uint64_t into = off - it->offset;
        if (it->size != 0 ? into >= it->size : into != 0) continue;
        // Same start: the best rank comes first among them.
        auto best = it;
        while (best != index.entries.begin() && (best - 1)->offset == it->offset) --best;
        for (auto c = best; c <= it; ++c) {
            const uint64_t cinto = off - c->offset;
            if (c->size != 0 ? cinto < c->size : cinto == 0) {
                best = c;
                break;
            }
        }
        GElf_Sym sym{};
        GElf_Addr addr = 0;
        const char* name = r.getSymInfo(mod, static_cast<int>(best->ndx), &sym, &addr, nullptr, nullptr, nullptr);
        return name != nullptr && *name != '\0' ? name : nullptr;
    }
    return nullptr;
}

// The name covering `pc` in its module's index, without a symbol version
// ("memcpy@@GLIBC_2.14" is "memcpy", as the dynamic symbols give it); empty
// when the module is not indexed or nothing there covers `pc`.
std::string IndexedSymbolName(Names& n, uintptr_t pc) {
    const SymbolReader* r = Reader();
    Dwfl* d = r != nullptr ? ProcessView(n, *r) : nullptr;
    Dwfl_Module* mod = d != nullptr ? r->addrModule(d, pc) : nullptr;
    const SymbolIndex* index = mod != nullptr ? IndexOf(n, *r, mod) : nullptr;
    const char* name = index != nullptr ? IndexedName(*r, mod, *index, pc) : nullptr;
    if (name == nullptr) return {};
    return std::string(name, strcspn(name, "@"));
}

// The symbol covering `pc` in its object's symbol table or debug information.
const char* SymbolTableName(Names& n, uintptr_t pc) {
    const SymbolReader* r = Reader();
    Dwfl* d = r != nullptr ? ProcessView(n, *r) : nullptr;
    if (d == nullptr) return nullptr;
    Dwfl_Module* mod = r->addrModule(d, pc);
    if (mod == nullptr) return nullptr;
    if (const SymbolIndex* index = IndexOf(n, *r, mod)) return IndexedName(*r, mod, *index, pc);
    GElf_Off offset = 0;
    GElf_Sym sym{};
    const char* name = r->addrInfo(mod, pc, &offset, &sym, nullptr, nullptr, nullptr);
    // Only a symbol that covers the address, as dladdr() takes it: the nearest
    // one below an unnamed function is another function.
    if (name == nullptr || *name == '\0' || (sym.st_size != 0 ? offset >= sym.st_size : offset != 0)) return nullptr;
    return name;
}

// The loaded set changed: the reader's view follows it, keeping what it read
// of the objects still there (libdwfl keeps a module reported again alike).
void FollowLoadedSet(Names& n) {
    n.byAddress.clear();
    n.objectsRead.clear();
    const SymbolReader* r = Reader();
    if (r == nullptr || n.dwfl == nullptr) {
        n.dwflFailed = false;
        return;
    }
    r->reportBegin(n.dwfl);
    if (r->procReport(n.dwfl, ::getpid()) != 0 || r->reportEnd(n.dwfl, nullptr, nullptr) != 0) {
        r->end(n.dwfl);
        n.dwfl = nullptr;
        n.dwflFailed = false;  // made anew at the next look-up
        n.indexes.clear();
        n.indexedSymbols = 0;
        return;
    }
    // The indexes of modules still reported stay: a program that loads
    // libraries as it goes (Python's imports) does not sort its big ones again.
    std::vector<const Dwfl_Module*> live;
    const auto note = [](Dwfl_Module* mod, void**, const char*, Dwarf_Addr, void* arg) -> int {
        static_cast<std::vector<const Dwfl_Module*>*>(arg)->push_back(mod);
        return DWARF_CB_OK;
    };
    if (r->getModules(n.dwfl, note, &live, 0) != 0) live.clear();
    for (auto it = n.indexes.begin(); it != n.indexes.end();) {
        if (std::find(live.begin(), live.end(), it->first) != live.end()) {
            ++it;
            continue;
        }
        n.indexedSymbols -= it->second.entries.size();
        it = n.indexes.erase(it);
    }
}

// The name covering `pc` in `file`, mapped with `bias`, read from the file.
// `*read` tells whether the file could be read at all.
const char* FileSymbolName(Names& n, const std::string& file, uintptr_t bias, uintptr_t pc, bool* read) {
    *read = false;
    const SymbolReader* r = Reader();
    if (r == nullptr || file.empty()) return nullptr;
    Names::FileView* view = nullptr;
    for (auto& v : n.fileViews)
        if (v.file == file && v.bias == bias) view = &v;
    if (view == nullptr) {
        if (n.fileViews.size() >= Names::kMaxFileViews) {
            if (n.fileViews.front().dwfl != nullptr) r->end(n.fileViews.front().dwfl);
            n.fileViews.erase(n.fileViews.begin());
        }
        Names::FileView made{file, bias, r->begin(&r->callbacks)};
        if (made.dwfl != nullptr) {
            r->reportBegin(made.dwfl);
            // Opened here, so that the descriptor libdwfl keeps is above 2 and close-on-exec.
            const int fd = detail::OpenOwn(file.c_str(), O_RDONLY);
            const bool ok = fd >= 0 && r->reportElf(made.dwfl, file.c_str(), file.c_str(), fd, bias, false) != nullptr;
            if (!ok && fd >= 0) ::close(fd);  // consumed only on success
            if (r->reportEnd(made.dwfl, nullptr, nullptr) != 0 || !ok) {
                r->end(made.dwfl);
                made.dwfl = nullptr;
            }
        }
        n.fileViews.push_back(std::move(made));
        view = &n.fileViews.back();
    }
    if (view->dwfl == nullptr) return nullptr;
    *read = true;
    Dwfl_Module* mod = r->addrModule(view->dwfl, pc);
    if (mod == nullptr) return nullptr;
    GElf_Off offset = 0;
    GElf_Sym sym{};
    const char* name = r->addrInfo(mod, pc, &offset, &sym, nullptr, nullptr, nullptr);
    if (name == nullptr || *name == '\0' || (sym.st_size != 0 ? offset >= sym.st_size : offset != 0)) return nullptr;
    return name;
}

// A frame of an object that is gone, named from the object's file.
FrameName LookupInFile(Names& n, const CapturedObject& object, uintptr_t ret) {
    FrameName out;
    bool read = false;
    const char* name = FileSymbolName(n, object.file, object.bias, ret - 1, &read);
    if (name != nullptr) {
        out.text = DemangleName(name, AbiTags::Drop);
    } else if (read && !IsRuntimeFile(object.file)) {  // a file gone or unreadable is no missing symbol
        out.missingSymbol = true;
        out.file = object.file;
    }
    return out;
}

uint64_t HashText(const char* s) {
    uint64_t h = 1469598103934665603ull;
    for (; s != nullptr && *s != '\0'; ++s) {
        h ^= static_cast<unsigned char>(*s);
        h *= 1099511628211ull;
    }
    return h;
}

// Whether `object` is still the one mapped where it was (for frames that are
// not live: under the loader's lock).
bool StillLoaded(const CapturedObject& object) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(static_cast<const char*>(object.probe) - 1, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return false;
    return reinterpret_cast<uintptr_t>(info.dli_fbase) == object.start && map->l_addr == object.bias &&
           HashText(map->l_name) == object.fileHash;
}

// Stack the symbol reader may need when it reads an object for the first time.
constexpr size_t kReaderStack = 64 * 1024;

// `keep` is false for a name worth looking up again on a larger stack.
FrameName Lookup(Names& n, uintptr_t ret, bool* keep) {
    // The call lies before the return address, which may already be the next function.
    const uintptr_t pc = ret - 1;
    FrameName out;
    *keep = true;
    // The module's sorted symbols first: dladdr() walks every exported symbol
    // of the object for each address.
    if (StackRoomLeft() >= kReaderStack) {
        const std::string indexed = IndexedSymbolName(n, pc);
        if (!indexed.empty()) {
            out.text = DemangleName(indexed.c_str(), AbiTags::Drop);
            return out;
        }
    }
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

void NameFrames(void* const* frames, int count, uint64_t loadedSet, FrameName* out, const CapturedFrames* captured,
                int first) {
    Names& n = TheNames();
    std::lock_guard<std::mutex> lock(n.mutex);
    if (loadedSet != n.loadedSet) {
        // Another object may now lie where a named one was.
        FollowLoadedSet(n);
        n.loadedSet = loadedSet;
    }
    // Per captured object: 0 not checked yet, 1 still there, 2 gone. Without
    // an unload since the frames were taken, every object is still there.
    const bool noneGone = captured != nullptr && captured->unloads == UnloadedObjectsCount();
    std::vector<uint8_t> state(captured != nullptr ? captured->objects.size() : 0, noneGone ? 1 : 0);
    for (int i = 0; i < count; ++i) {
        const auto ret = reinterpret_cast<uintptr_t>(frames[i]);
        if (captured != nullptr && static_cast<size_t>(first + i) < captured->objectOf.size()) {
            const uint8_t k = captured->objectOf[static_cast<size_t>(first + i)];
            if (k < state.size()) {
                if (state[k] == 0) state[k] = StillLoaded(captured->objects[k]) ? 1 : 2;
                if (state[k] == 2) {
                    out[i] = LookupInFile(n, captured->objects[k], ret);
                    continue;
                }
            }
        }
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

bool CaptureObjects(void* const* frames, int count, CapturedFrames* out) {
    try {
        out->frames.assign(frames, frames + count);
        out->objectOf.assign(static_cast<size_t>(count), CapturedFrames::kNoObject);
        out->objects.clear();
        for (int i = 0; i < count; ++i) {
            dl_find_object found{};
            // Lock-free, and safe here: a live frame's object stays loaded.
            if (_dl_find_object(static_cast<char*>(frames[i]) - 1, &found) != 0 || found.dlfo_link_map == nullptr)
                continue;
            const auto start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
            size_t k = 0;
            while (k < out->objects.size() && out->objects[k].start != start) ++k;
            if (k == out->objects.size()) {
                if (k >= CapturedFrames::kNoObject) continue;
                const char* file = found.dlfo_link_map->l_name;
                out->objects.push_back(CapturedObject{start, found.dlfo_link_map->l_addr, HashText(file),
                                                      file != nullptr ? file : "", frames[i]});
            }
            out->objectOf[static_cast<size_t>(i)] = static_cast<uint8_t>(k);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool ObjectsUnchanged(const CapturedFrames& captured) {
    for (const CapturedObject& object : captured.objects) {
        dl_find_object found{};
        if (_dl_find_object(const_cast<char*>(static_cast<const char*>(object.probe)) - 1, &found) != 0 || found.dlfo_link_map == nullptr ||
            reinterpret_cast<uintptr_t>(found.dlfo_map_start) != object.start ||
            found.dlfo_link_map->l_addr != object.bias || HashText(found.dlfo_link_map->l_name) != object.fileHash)
            return false;
    }
    return true;
}

uint64_t DigestOf(const CapturedFrames& captured) {
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](uint64_t v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    for (void* f : captured.frames) mix(reinterpret_cast<uintptr_t>(f));
    for (const CapturedObject& o : captured.objects) {
        mix(o.start);
        mix(o.fileHash);
    }
    return h != 0 ? h : 1;
}

void PrepareFrameNames() {
    (void)Reader();
    (void)LibcBase();
    (void)LoaderBase();
    g_noticeDue.store(true, std::memory_order_relaxed);
}

void NoteFramesWithoutSymbols(const std::string& file) {
    if (!g_noticeDue.exchange(false, std::memory_order_relaxed)) return;
    WriteStderrLine("[MERVO] some call-stack frames have no symbols and are left out of the stacks (first in " +
                    file + "): build with -g and do not strip, or install that file's debug symbols");
}

}  // namespace core
}  // namespace mervo
