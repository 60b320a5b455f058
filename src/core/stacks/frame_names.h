#pragma once
// Names of the functions return addresses lie in, from each object's symbols
// sorted once (a look-up per frame in libdwfl, or in dladdr(), walks every
// symbol of the object). Without them the dynamic symbols come first (what
// backtrace_symbols() knows); a function they do not have (every
// function of an executable linked without exported symbols, as nvcc and the
// compilers link by default, and every function of internal linkage) is named
// from its object's symbol table or debug information through elfutils'
// libdwfl, which is loaded only when stacks are captured. Each address is
// looked up once and kept until an object is loaded or unloaded.
//
// A launching thread only takes its return addresses and the objects they lie
// in (CaptureObjects); the names are looked up, and demangled, later on
// another thread, whose stack is not the program's (demangling takes stack in
// proportion to a name's length). An object unloaded by then is named from its
// file.

#include <cstdint>
#include <string>
#include <vector>

namespace mervo {
namespace core {

struct FrameName {
    std::string text;  // demangled; empty when nothing names the address
    // No symbol in an object that could have one: the program or a library
    // was stripped, or linked without its symbol table. The C library, the
    // dynamic loader, the C++ runtime and libffi are not counted: their
    // unnamed frames are entry frames and trampolines.
    bool missingSymbol = false;
    std::string file;  // the object, when missingSymbol
};

// An object return addresses lay in when they were taken: where it was mapped
// and its file, so that an object loaded later at its place is not taken for
// it, and so that it can be named from its file once it is gone.
struct CapturedObject {
    uintptr_t start = 0;  // its lowest mapped address
    uintptr_t bias = 0;   // its load bias
    uint64_t fileHash = 0;
    std::string file;     // "" for the program itself
    const void* probe = nullptr;  // a return address that lay in it
};

// Return addresses, innermost first, with their objects.
struct CapturedFrames {
    static constexpr uint8_t kNoObject = 0xff;
    std::vector<void*> frames;
    std::vector<uint8_t> objectOf;  // per frame: index in `objects`, or kNoObject
    std::vector<CapturedObject> objects;
    // UnloadedObjectsCount() when the frames were taken; max(): not known.
    uint64_t unloads = UINT64_MAX;
};

// The objects of `count` return addresses of the calling thread's own stack
// (live frames, so their objects stay loaded meanwhile). Cheap and bounded:
// no name is looked up. False when memory runs out.
bool CaptureObjects(void* const* frames, int count, CapturedFrames* out);

// Whether every object of `captured` is still the one at its place. Only for
// the calling thread's live frames, as CaptureObjects.
bool ObjectsUnchanged(const CapturedFrames& captured);

// A 64-bit digest of the frames and their objects (never 0).
uint64_t DigestOf(const CapturedFrames& captured);

// The names of `count` return addresses, as of the loaded set `loadedSet`
// (LoadedObjectsGeneration()). With `captured` (whose frames these are, from
// index `first`), a frame whose object has gone or been replaced since is
// named from the file the captured object came from.
void NameFrames(void* const* frames, int count, uint64_t loadedSet, FrameName* out,
                const CapturedFrames* captured = nullptr, int first = 0);

// A session that captures stacks starts: loads the symbol reader (saying so in
// one line when it cannot be loaded) and lets the session's first stack with
// frames left unnamed say so once. Names nothing: that is done off the
// program's threads.
void PrepareFrameNames();

// Once per session, the first time a stack left frames out for want of a
// symbol (the first of them in `file`): the line that says how to get them.
void NoteFramesWithoutSymbols(const std::string& file);

}  // namespace core
}  // namespace mervo
