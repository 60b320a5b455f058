#pragma once
// The cubin disassembly of DictionaryManager::flushDisassembly: tool choice,
// running the tool without a shell, the two output parsers, and the lines of
// one cubin.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/disasm/sass_compressor.h"

namespace mervo {

class Logger;

namespace disasm {

// One instruction of a disassembler's output.
struct Instruction {
    uint32_t pc = 0;          // bytes from the start of its function
    std::string sass;         // text as the tool prints it, trimmed
    std::string source_file;  // AMD code objects only
    uint32_t source_line = 0; // AMD code objects only
};
using FunctionMap = std::unordered_map<std::string, std::vector<Instruction>>;

// Longest piece handed to a parser; a longer output line arrives as several pieces.
inline constexpr size_t kMaxPieceChars = 2047;
// Output of one tool run beyond this is not read: the run is killed and its cubin skipped.
inline constexpr size_t kMaxToolOutputBytes = 256u << 20;
// A tool run that lasts longer is killed, with every process it started.
inline constexpr std::chrono::milliseconds kToolTimeLimit{30000};
// How long the end of a session waits for cubins still being disassembled; the
// rest are left, their number said.
inline constexpr std::chrono::milliseconds kShutdownWait{2000};

// ELF of machine 0xE0 (AMD GPU), at least 20 bytes; anything else is taken for a CUDA cubin.
bool IsAmdCodeObject(const std::vector<uint8_t>& bytes);

// The disassembler's path: $CUDA_PATH/bin/nvdisasm (default /usr/local/cuda) or
// $ROCM_PATH/llvm/bin/llvm-objdump (default /opt/rocm); an empty variable counts as unset.
std::string DisassemblerPath(bool amd);
// Whether the disassembler of NVIDIA cubins can be run; when it cannot, says
// once for `session_key` where it was looked for.
bool NvidiaDisassemblerFound(const std::string& session_key);

enum class ToolRun {
    Done,           // ran (or could not be executed: no output) and was reaped
    StartFailed,    // no pipe or no child process
    OutputTooLong,  // killed after max_output bytes; partial output
    TimedOut,       // killed at the time limit; partial output
    Cancelled       // killed because *cancel was set; partial output
};

// How a run ended, for the line that tells a failing tool.
struct ToolExit {
    int exec_error = 0;       // errno when the tool could not be executed
    int status = 0;           // its wait status once reaped (0: exited with 0)
    std::string first_error;  // its first non-empty line of standard error, cut short
};

// Runs `program` with `args` (no shell, no PATH search) in a process group of
// its own, stdin on the null device and stderr there too unless `exit` is
// given (then its first line is kept there), and hands every output piece to
// `on_piece` with its line feed and carriage returns cut. Pieces are lines of
// at most kMaxPieceChars characters. A run past `time_limit`, or one whose
// *cancel becomes true, is ended by killing the whole group. The child is
// always reaped before this returns.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, size_t max_output,
                const std::function<void(std::string_view)>& on_piece,
                std::chrono::milliseconds time_limit = kToolTimeLimit, const std::atomic<bool>* cancel = nullptr,
                ToolExit* exit = nullptr);

// At the end of a session: one line on standard error when the disassembler
// failed on cubins of `session_id` (how many, and how the first failed).
void TellToolFailures(const std::string& session_id);

// Removes temporary cubin files that processes no longer running left behind
// (a run killed while its tool worked): our own regular files only.
void RemoveStaleTempFiles(const std::string& dir = "/tmp");

// What both parsers build: one instruction list per function, in output order.
// A derived parser may keep instructions its own way (the hooks below).
class ListingParser {
public:
    virtual ~ListingParser() = default;
    FunctionMap& functions() { return functions_; }

protected:
    // Makes `name` the current function; a name met again keeps gathering into its list.
    virtual void enterFunction_(std::string name) { current_ = &functions_[std::move(name)]; }
    virtual bool inFunction_() const { return current_ != nullptr; }
    // One instruction of the current function.
    virtual void add_(Instruction ins) { current_->push_back(std::move(ins)); }

    FunctionMap functions_;
    std::vector<Instruction>* current_ = nullptr;
};

// nvdisasm --print-code output.
class NvdisasmParser : public ListingParser {
public:
    void parseLine(std::string_view line);
};

// llvm-objdump -d -l output, with source comments.
class ObjdumpParser : public ListingParser {
public:
    void parseLine(std::string_view line);

private:
    uint64_t base_ = 0;
    std::string source_file_;
    uint32_t source_line_ = 0;
};

// One entry of a "cubin_disassembly" line, appended to `out`.
void AppendDisassemblyEntry(std::string& out, const SassCompressor::CompressedEntry& entry);

// One "cubin_disassembly" line.
std::string BuildDisassemblyLine(const std::string& session_id, uint64_t crc, const std::string& function,
                                 const std::vector<SassCompressor::CompressedEntry>& entries);

// The source file most of a function's attributed instructions come from; a user
// file wins over a system (ROCm/HIP) file whatever the counts. Empty when none.
std::string PrimarySourceFile(const std::vector<Instruction>& instructions);

// Disassembles one cubin and writes its "cubin_disassembly" lines to `logger`.
// For an AMD code object, returns its functions for the instruction-presence
// samples. A run is killed once *cancel becomes true.
std::optional<FunctionMap> ProcessCubin(Logger& logger, const std::string& session_id, uint64_t crc,
                                        const std::vector<uint8_t>& bytes, const std::atomic<bool>* cancel);

}  // namespace disasm

}  // namespace mervo
