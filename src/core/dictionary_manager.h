#pragma once
// Interns recurring texts (kernel, scope, function, metric names, source paths) as
// small ids. Each id is announced once in a "dictionary_update" line before the
// rows that use it; source files read on first sight go out as "source_file_content"
// lines; cubins wait here for disassembly.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/disasm/cubin_disassembly.h"
#include "core/disasm/cubin_spill.h"

namespace mervo {

class Logger;
class DisassemblyWorker;

class DictionaryManager {
public:
    // Looks a text up without making a string of it; the hash of std::string,
    // so the tables iterate as they did with it.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    struct Dictionary {
        std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> ids;  // everything since the last reset
        std::unordered_map<std::string, uint32_t> pending;  // not yet written
        uint32_t next_id = 1;
    };

    using ParsedInstruction = disasm::Instruction;

    // Source files larger than this are read only up to it, whole lines only.
    static constexpr size_t kMaxSourceFileBytes = 4u << 20;

    DictionaryManager() = default;
    ~DictionaryManager();
    DictionaryManager(const DictionaryManager&) = delete;
    DictionaryManager& operator=(const DictionaryManager&) = delete;

    uint32_t internKernel(std::string_view name);
    uint32_t internScopeName(std::string_view name);
    uint32_t internFunction(std::string_view key);
    uint32_t internMetric(std::string_view name);
    // The same for a string (one signature with internSourceFile).
    uint32_t internKernel(const std::string& name) { return internKernel(std::string_view(name)); }
    uint32_t internScopeName(const std::string& name) { return internScopeName(std::string_view(name)); }
    uint32_t internFunction(const std::string& key) { return internFunction(std::string_view(key)); }
    uint32_t internMetric(const std::string& name) { return internMetric(std::string_view(name)); }
    uint32_t internKernel(const char* name) { return internKernel(std::string_view(name)); }
    uint32_t internScopeName(const char* name) { return internScopeName(std::string_view(name)); }
    uint32_t internFunction(const char* key) { return internFunction(std::string_view(key)); }
    uint32_t internMetric(const char* name) { return internMetric(std::string_view(name)); }
    // 0 for an empty path. The first time a path is seen (and collection is on)
    // the file is read, outside the manager's lock; only regular files are read.
    uint32_t internSourceFile(const std::string& path);

    // One "dictionary_update" line (all channels) with every pending entry; nothing
    // when none is pending.
    void flushDictionary(Logger& logger, const std::string& session_id);
    // One "source_file_content" line (device channel) per file read since the last
    // call whose id a written "dictionary_update" has announced; the others wait.
    void flushSourceContent(Logger& logger, const std::string& session_id);

    // Queues a copy of a cubin unless its CRC is queued already.
    void enqueueDisassembly(uint64_t crc, const uint8_t* data, size_t size);
    // The same for a cubin in a spill file: only its place is held, and its
    // bytes are read back when it is disassembled.
    void enqueueDisassembly(uint64_t crc, SpilledCubin spilled);
    // A queued cubin: its bytes, or its place in a spill file.
    struct QueuedCubin {
        std::vector<uint8_t> bytes;
        SpilledCubin spilled;
        // The bytes, read back from the spill when they are there; false when they cannot be.
        bool load();
    };
    // Takes every queued cubin for disassembly, which runs on a thread of its
    // own (a logger not owned by a shared_ptr: on this one), and writes the
    // samples of AMD code objects disassembled since the last call.
    void flushDisassembly(Logger& logger, const std::string& session_id);
    // Waits at most `wait` for the cubins taken so far; a tool still running
    // then is killed and the cubins not started are dropped, with an error line.
    void finishDisassembly(Logger& logger, const std::string& session_id, std::chrono::milliseconds wait);
    size_t pendingCubinCount() const;
    // True while cubins wait to be taken: the collector hands them on at once,
    // so a short program's end does not wait for work that could run meanwhile.
    bool cubinsWaiting() const { return cubins_waiting_.load(std::memory_order_relaxed); }

    // Back to the load state: ids restart at 1, everything pending is discarded.
    void reset(bool source_collection);

private:
    uint32_t intern_(Dictionary& dict, std::string_view text);
    void readSourceFile_(const std::string& path, uint32_t id, uint64_t generation);
    // The samples of the AMD code objects the worker finished, on the caller's thread.
    void writeFinishedSamples_();
    // Drops cubins the worker has not started and results not yet written; removes
    // temporary files of runs that were killed. Callers hold mutex_.
    void dropQueuedDisassembly_();
    // Instruction-presence rows for the attributed instructions of an AMD code object.
    void writeSyntheticSamples_(
        Logger& logger, const std::string& session_id,
        const std::unordered_map<std::string, std::vector<ParsedInstruction>>& functions);

    bool source_collection_ = true;  // written by reset only while no collector runs
    mutable std::mutex mutex_;
    Dictionary kernels_;
    Dictionary scope_names_;
    Dictionary functions_;
    Dictionary metrics_;
    Dictionary source_files_;
    std::unordered_map<uint32_t, std::vector<std::string>> pending_source_lines_;
    std::unordered_set<uint32_t> unannounced_source_ids_;  // interned, not yet in a written line
    std::unordered_map<uint64_t, QueuedCubin> pending_cubins_;
    std::atomic<bool> cubins_waiting_{false};  // !pending_cubins_.empty(), read without the lock
    uint64_t generation_ = 0;  // counts resets: a file read that spans one is dropped
    uint64_t synthetic_batch_id_ = 1000000;
    // Created at the first flush; shared with its thread, which may outlive this manager.
    std::shared_ptr<DisassemblyWorker> worker_;
};

}  // namespace mervo
