#pragma once
// Names of the functions return addresses lie in. The dynamic symbols come
// first (what backtrace_symbols() knows); a function they do not have (every
// function of an executable linked without exported symbols, as nvcc and the
// compilers link by default, and every function of internal linkage) is named
// from its object's symbol table or debug information through elfutils'
// libdwfl, which is loaded only when stacks are captured. Each address is
// looked up once and kept until an object is loaded or unloaded.

#include <cstdint>
#include <string>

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

// The names of `count` return addresses, as of the loaded set `loadedSet`
// (LoadedObjectsGeneration()).
void NameFrames(void* const* frames, int count, uint64_t loadedSet, FrameName* out);

// A session that captures stacks starts: loads the symbol reader (saying so in
// one line when it cannot be loaded) and lets the session's first stack with
// frames left unnamed say so once.
void PrepareFrameNames();

// Once per session, the first time a stack left frames out for want of a
// symbol (the first of them in `file`): the line that says how to get them.
void NoteFramesWithoutSymbols(const std::string& file);

}  // namespace core
}  // namespace mervo
