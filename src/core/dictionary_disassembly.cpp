// DictionaryManager::flushDisassembly: queued cubins go to a thread of their
// own, never the collector's, which disassembles them one by one
// (disasm::ProcessCubin). AMD code objects with source comments also give
// instruction-presence profile samples, written back on the flushing thread.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/dictionary_manager.h"
#include "core/disasm/cubin_disassembly.h"
#include "core/logger/logger.h"
#include "core/util/debug_logger.h"
#include "json/json.h"
#include "core/util/client_thread.h"

namespace mervo {

// Cubins wait here for the thread that disassembles them. The thread runs only
// while there is work and holds this state itself, so neither a fork nor the
// manager's destruction leaves anything behind waiting for it.
class DisassemblyWorker {
public:
    // One queued cubin with the logger and session its samples go to; the shared_ptr keeps the
    // Logger alive while the detached thread still holds the job.
    struct Job {
        uint64_t crc = 0;
        DictionaryManager::QueuedCubin cubin;
        std::shared_ptr<Logger> logger;
        std::string session_id;
    };
    // Functions one job produced, held until the flushing thread writes their samples in
    // writeFinishedSamples_.
    struct AmdResult {
        std::shared_ptr<Logger> logger;
        std::string session_id;
        disasm::FunctionMap functions;
    };

    std::mutex mu;
    std::condition_variable idle;
    std::deque<Job> jobs;
    std::vector<AmdResult> amd;
    bool running = false;
    // Together with running, this lets a forked child, whose copy still says running but has no
    // thread, treat the worker as idle and start its own.
    pid_t owner = 0;  // the process whose thread runs
    // Passed to ProcessCubin; set by the destructor and by finishDisassembly when its wait runs
    // out.
    std::atomic<bool> cancel{false};

    // True while a thread of this process works; callers hold mu.
    bool busyLocked() const { return running && owner == ::getpid(); }

    // Takes jobs one at a time under mu and runs each outside the lock. On an empty queue it
    // clears running and wakes waiters inside the same critical section, so a flush that queues a
    // job afterwards sees the worker idle and starts a new thread.
    static void Loop(std::shared_ptr<DisassemblyWorker> self) {
        for (;;) {
            Job job;
            {
                std::lock_guard<std::mutex> lock(self->mu);
                if (self->jobs.empty()) {
                    self->running = false;
                    self->idle.notify_all();
                    return;
                }
                job = std::move(self->jobs.front());
                self->jobs.pop_front();
            }
            try {
                // One cubin read back at a time, the others still in their file.
                if (!job.cubin.load()) {
                    MERVO_LOG_ERROR("[flushDisassembly] crc=", job.crc, ": its bytes could not be read back");
                    // A cubin whose bytes cannot be loaded is skipped, and the rest of the queue
                    // goes on.
                    continue;
                }
                std::optional<disasm::FunctionMap> functions =
                    disasm::ProcessCubin(*job.logger, job.session_id, job.crc, job.cubin.bytes, &self->cancel);
                if (functions) {
                    std::lock_guard<std::mutex> lock(self->mu);
                    self->amd.push_back({job.logger, job.session_id, std::move(*functions)});
                }
            } catch (const std::exception& e) {
                MERVO_LOG_ERROR("[flushDisassembly] crc=", job.crc, " failed: ", e.what());
            } catch (...) {
                MERVO_LOG_ERROR("[flushDisassembly] crc=", job.crc, " failed");
            }
        }
    }
};

DictionaryManager::~DictionaryManager() {
    if (!worker_) return;
    // Its thread keeps the state alive; what it still runs is killed.
    std::lock_guard<std::mutex> lock(worker_->mu);
    // With the queue empty, Loop returns after the current cubin; results that have not been
    // written yet are discarded.
    worker_->jobs.clear();
    worker_->amd.clear();
    worker_->cancel.store(true);
}

void DictionaryManager::dropQueuedDisassembly_() {
    // Stale temp files are removed even when no worker exists. Then queued and finished work is
    // dropped without touching running or cancel, so a cubin already in progress keeps running.
    disasm::RemoveStaleTempFiles();
    if (!worker_) return;
    std::lock_guard<std::mutex> lock(worker_->mu);
    worker_->jobs.clear();
    worker_->amd.clear();
}

void DictionaryManager::writeFinishedSamples_() {
    std::vector<DisassemblyWorker::AmdResult> results;
    {
        // mutex_ is taken before worker->mu; keep that order everywhere both are held. Samples are
        // written only after both locks are released.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!worker_) return;
        std::lock_guard<std::mutex> worker_lock(worker_->mu);
        results.swap(worker_->amd);
    }
    // Interning happens here, on the flushing thread, so the dictionary line
    // still goes out before the rows that use its ids.
    for (const auto& r : results) writeSyntheticSamples_(*r.logger, r.session_id, r.functions);
}

// Writes finished results first, then hands every pending cubin to the worker thread. If the
// Logger has no owning shared_ptr, or no thread can be started, the cubins are disassembled on
// this thread instead.
void DictionaryManager::flushDisassembly(Logger& logger, const std::string& session_id) {
    writeFinishedSamples_();
    std::unordered_map<uint64_t, QueuedCubin> cubins;
    std::shared_ptr<DisassemblyWorker> worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_cubins_.empty()) return;
        cubins.swap(pending_cubins_);
        cubins_waiting_.store(false, std::memory_order_relaxed);
        if (!worker_) worker_ = std::make_shared<DisassemblyWorker>();
        worker = worker_;
    }
    // weak_from_this yields null when no shared_ptr owns the Logger. A detached thread could then
    // outlive it, so the cubins stay in the local map for the synchronous loop below.
    std::shared_ptr<Logger> keep = logger.weak_from_this().lock();
    if (keep) {
        std::unique_lock<std::mutex> lock(worker->mu);
        for (auto& [crc, cubin] : cubins) worker->jobs.push_back({crc, std::move(cubin), keep, session_id});
        cubins.clear();
        // A thread of this process is still looping and will find the new jobs, because it checks
        // the queue under mu before it returns.
        if (worker->busyLocked()) return;
        try {
            // running and owner are set under mu before the thread starts, so a concurrent flush
            // cannot start a second thread. Resetting cancel keeps an earlier cancellation from
            // killing the new run.
            worker->running = true;
            worker->owner = ::getpid();
            worker->cancel.store(false);
            StartClientThread(ClientStack::Deep, &DisassemblyWorker::Loop, worker).detach();
            return;
        } catch (const std::exception& e) {
            // No thread to be had: this thread does the work.
            worker->running = false;
            MERVO_LOG_ERROR("[flushDisassembly] no disassembly thread (", e.what(), "); disassembling here");
            // Every queued job, including those from earlier flushes, moves into cubins;
            // try_emplace keeps the first cubin for a repeated crc.
            for (auto& job : worker->jobs) cubins.try_emplace(job.crc, std::move(job.cubin));
            worker->jobs.clear();
        }
    }
    for (auto& [crc, cubin] : cubins) {
        // One cubin that cannot be handled (out of memory) must not cost the others.
        try {
            if (!cubin.load()) continue;
            auto functions = disasm::ProcessCubin(logger, session_id, crc, cubin.bytes, nullptr);
            // Bytes are released after each cubin, so only one is held in memory at a time.
            cubin.bytes = {};
            if (functions)
                writeSyntheticSamples_(logger, session_id, *functions);
        } catch (const std::exception& e) {
            MERVO_LOG_ERROR("[flushDisassembly] crc=", crc, " failed: ", e.what());
        }
    }
}

// Waits up to wait for the thread to empty the queue. On timeout it drops the queue, sets cancel
// and waits at most two more seconds. Afterwards it writes finished samples and reports tool
// failures.
void DictionaryManager::finishDisassembly(Logger& logger, const std::string& session_id,
                                          std::chrono::milliseconds wait) {
    (void)logger;
    std::shared_ptr<DisassemblyWorker> worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker = worker_;
    }
    if (!worker) {
        disasm::TellToolFailures(session_id);  // cubins disassembled on the flushing thread
        return;
    }
    {
        std::unique_lock<std::mutex> lock(worker->mu);
        if (!worker->idle.wait_for(lock, wait, [&] { return !worker->busyLocked(); })) {
            const size_t dropped = worker->jobs.size();
            worker->jobs.clear();
            worker->cancel.store(true);
            MERVO_LOG_ERROR("[flushDisassembly] disassembly unfinished after ", wait.count(),
                            " ms at the end of the session: the running tool is killed, ", dropped,
                            " more cubins are not disassembled");
            // The + 1 counts the cubin in progress when the wait ran out: 3 still queued gives 4.
            DebugLogger::tell(dropped + 1, " cubins are not disassembled: the end of the session waits ",
                              wait.count(), " ms for the disassembler, and their kernels get no "
                              "\"cubin_disassembly\" lines");
            // The kill ends the run at once; the bound only guards against the unforeseen.
            worker->idle.wait_for(lock, std::chrono::seconds(2), [&] { return !worker->busyLocked(); });
        }
        // cancel is cleared only once no thread runs, so a thread still alive after the extra wait
        // stays cancelled.
        if (!worker->busyLocked()) worker->cancel.store(false);
    }
    writeFinishedSamples_();
    disasm::TellToolFailures(session_id);
}

// Emits one profile_sample_batch line for each function that has an instruction with both a source
// file and a nonzero line, one row per such instruction with isa_inst_present set to 1.
void DictionaryManager::writeSyntheticSamples_(
    Logger& logger, const std::string& session_id,
    const std::unordered_map<std::string, std::vector<ParsedInstruction>>& functions) {
    auto attributed = [](const ParsedInstruction& ins) { return !ins.source_file.empty() && ins.source_line != 0; };
    auto hasAttributed = [&](const std::vector<ParsedInstruction>& list) {
        for (const ParsedInstruction& ins : list)
            if (attributed(ins)) return true;
        return false;
    };

    std::unordered_map<std::string, uint32_t> file_ids;
    for (const auto& [function, instructions] : functions) {
        for (const ParsedInstruction& ins : instructions) {
            if (attributed(ins) && file_ids.find(ins.source_file) == file_ids.end())
                file_ids.emplace(ins.source_file, internSourceFile(ins.source_file));
        }
    }
    // Without any attributed instruction, nothing is interned or written.
    if (file_ids.empty()) return;
    const uint32_t metric_id = internMetric("isa_inst_present");
    for (const auto& [function, instructions] : functions) {
        // Every function id is interned here, before the dictionary flush, so the lookup in the
        // loop below returns an id that is already logged.
        if (hasAttributed(instructions)) internFunction(function + "@" + disasm::PrimarySourceFile(instructions));
    }
    // The ids above must reach the log before the rows that use them.
    flushDictionary(logger, session_id);
    flushSourceContent(logger, session_id);

    // One steady-clock reading serves as the base for every batch in this call, and each row's
    // dt_ns is 0.
    const int64_t base = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const std::string escaped_session = json::escape(session_id);
    for (const auto& [function, instructions] : functions) {
        if (!hasAttributed(instructions)) continue;
        const uint32_t function_id = internFunction(function + "@" + disasm::PrimarySourceFile(instructions));
        const uint64_t batch_id = ++synthetic_batch_id_;
        std::string line = "{\"version\":1,\"type\":\"profile_sample_batch\",\"session_id\":\"";
        line += escaped_session;
        line += "\",\"batch_id\":";
        line += std::to_string(batch_id);
        line += ",\"base_time_ns\":";
        line += std::to_string(base);
        line +=
            ",\"columns\":[\"dt_ns\",\"corr_id\",\"device_id\",\"function_id\",\"pc_offset\",\"metric_id\","
            "\"metric_value\",\"stall_reason\",\"sample_kind\",\"scope_name_id\",\"source_file_id\","
            "\"source_line\"],\"rows\":[";
        bool any = false;
        for (const ParsedInstruction& ins : instructions) {
            if (!attributed(ins)) continue;
            // rfind at position 0 is a prefix test, so instructions starting with s_code_end or
            // s_nop give no row.
            if (ins.sass.rfind("s_code_end", 0) == 0 || ins.sass.rfind("s_nop", 0) == 0) continue;
            if (any) line += ',';
            any = true;
            line += "[0,0,0,";
            line += std::to_string(function_id);
            line += ',';
            line += std::to_string(ins.pc);
            line += ',';
            line += std::to_string(metric_id);
            // metric_value 1, stall_reason 0, sample_kind 2 and scope_name_id 0, in the order of
            // the column list.
            line += ",1,0,2,0,";
            // Every attributed file was interned above, so operator[] never inserts here.
            line += std::to_string(file_ids[ins.source_file]);
            line += ',';
            line += std::to_string(ins.source_line);
            line += ']';
        }
        line += "]}";
        // A function whose attributed instructions are all skipped writes no line, though its
        // batch id is still used up.
        if (any) logger.write(RenderedLine(std::move(line), Channel::All));
    }
}

}  // namespace mervo
