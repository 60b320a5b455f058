#pragma once
// Lines on their way to one channel file. Callers only queue them; a writer
// thread of the channel writes them, so a file that stops taking writes (a pipe
// nobody reads, a hung mount) holds no caller, only this queue, which is
// bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/util/client_thread.h"
#include <vector>

namespace mervo {
struct RenderedLines;
}

namespace mervo {

class ChannelQueue : public std::enable_shared_from_this<ChannelQueue> {
public:
    // What one channel holds for a file that does not take its lines; past it
    // lines are counted, not kept. A line is always taken into an empty queue.
    // Room for a file that pauses for seconds (a write throttled while a job
    // writes checkpoints, a reader of a pipe that stops for a while) at tens
    // of MB a second; taken only as lines fill it, and given back after.
    static constexpr size_t kMaxQueuedBytes = 64u << 20;
    // What the queue keeps of its buffers once they are written.
    static constexpr size_t kKeptBufferBytes = 4u << 20;
    // Each queued line costs its text and this much beside it.
    static constexpr size_t kLineOverhead = 64;

    // Whole lines taken from the queue at once, each followed by its '\n'.
    struct LineBatch {
        const char* data = nullptr;
        const size_t* ends = nullptr;  // end of line i (past its '\n') in data
        size_t count = 0;
        std::atomic<size_t>* done = nullptr;      // lines handled so far, written or counted
        const std::atomic<bool>* stop = nullptr;  // close gave up on the writer: take no further line
        // Where the file marks its calls that may not return (see FileCall).
        std::atomic<int64_t>* file_call = nullptr;
    };

    // Marks the writer as inside a call into the file (a write, an open, a
    // rename) while it lives. Only such a call that does not return counts as
    // a file that takes nothing: a writer that waits for a CPU, or anywhere
    // outside the file, has stopped nothing. Nested marks keep the outermost.
    class FileCall {
    public:
        explicit FileCall(std::atomic<int64_t>* since);
        ~FileCall();
        FileCall(const FileCall&) = delete;
        FileCall& operator=(const FileCall&) = delete;

    private:
        std::atomic<int64_t>* since_ = nullptr;  // null: not marked, or marked further out
    };

    // `write_lines` writes a batch of lines into the file (when empty, `write`
    // writes them one by one), `not_written` reads the file's own count of
    // lines it could not write, `close` closes it; they run on the writer
    // thread only (or on the caller's, when no thread could be started).
    struct Target {
        std::function<void(const LineBatch&)> write_lines;
        std::function<void(std::string_view)> write;
        std::function<uint64_t()> not_written;
        std::function<void()> close;
        // Optional: finishClose left the writer blocked in the file (called
        // on the closing thread, while the writer may still be blocked).
        std::function<void()> abandoned;
    };

    // Starts the writer thread. `path` names the file in the lines told on
    // standard error.
    static std::shared_ptr<ChannelQueue> Start(Target target, std::string path);
    ~ChannelQueue();
    ChannelQueue(const ChannelQueue&) = delete;
    ChannelQueue& operator=(const ChannelQueue&) = delete;

    // Never waits for a file that takes nothing, and waits for no public
    // call. Ignored once closing has begun.
    void push(std::string_view line);
    // Pushes lines from `first` on under one lock while they fit; the first
    // that does not takes push's way (held back, waited for or counted).
    // Returns how many lines it went through.
    size_t pushLines(const RenderedLines& lines, size_t first);

    // For the collector's thread: a full queue whose file is still taking
    // lines (a burst faster than the disk, a writer not yet scheduled) makes
    // the push wait for room instead of losing the line. The wait ends when
    // the writer has been inside one call into the file for kStallWait without
    // running (and the file is not waited for again until it takes a line),
    // when the writer made no progress at all for kUnscheduledWait, or at the
    // deadline below. A write may block for seconds and still come back (the
    // page cache flushing under a job that writes checkpoints).
    static void WaitForRoomOnThisThread();
    // On that thread a push into a full queue holds the line back instead of
    // waiting, so that the caller can let its own locks go first; then
    // PushHeldLine, given the same line, waits for room and pushes it into
    // every queue that held it.
    static bool HasHeldLine();
    static void PushHeldLine(std::string_view line);
    static constexpr auto kStallWait = std::chrono::seconds(5);
    // How often a room wait looks at the writer's progress.
    static constexpr auto kProgressCheck = std::chrono::milliseconds(100);
    static constexpr auto kUnscheduledWait = std::chrono::seconds(10);
    // Nanoseconds pushes have waited for room so far, in all (only grows).
    static uint64_t RoomWaitNs();
    // Room waits end by `deadline` (the end of a session bounds them); max() lifts it.
    static void LimitRoomWaits(std::chrono::steady_clock::time_point deadline);
    // Waits until every line pushed so far was written (or found unwritable),
    // or until `deadline`; false at the deadline.
    bool waitIdle(std::chrono::steady_clock::time_point deadline);
    // Closing in two halves, so that several channels drain side by side:
    // beginClose lets the writer write what is queued and close the file;
    // finishClose waits for that until `deadline`, and past it counts the
    // lines not written and leaves the writer to itself.
    void beginClose();
    void finishClose(std::chrono::steady_clock::time_point deadline);

    // Lines given to push that did not reach the file: the file's own count,
    // those the full queue turned away and those left at close.
    uint64_t linesNotWritten() const;

private:
    ChannelQueue(Target target, std::string path);
    void run_();
    void tellFull_();
    void pushAfterWait_(std::string_view line);
    void enqueue_(std::string_view line, bool wait_for_room);
    size_t pushEndedRun_(const RenderedLines& lines, size_t first);
    template <typename Full>
    void waitForRoom_(std::unique_lock<std::mutex>& lock, const Full& full);
    void writeBatch_(const LineBatch& batch);
    // The file took nothing since `quiet_since`: is it stuck, or has the writer only not run?
    bool fileStalled_(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point quiet_since) const;

    Target target_;
    const std::string path_;
    bool threaded_ = false;  // false: no writer thread, lines are written by push

    mutable std::mutex mutex_;
    std::condition_variable work_cv_;  // the writer waits here
    std::condition_variable done_cv_;  // finishClose waits here
    // Queued lines in one reused buffer, each with its '\n', and where each ends:
    // no allocation per line, and the writer takes them all in one swap.
    std::string queue_;
    std::vector<size_t> queue_ends_;
    size_t queued_bytes_ = 0;
    size_t writing_ = 0;  // lines the writer took from the queue and still holds
    // The writer's own side of the swap (only the writer touches it, or the
    // caller when there is no writer).
    std::string batch_;
    std::vector<size_t> batch_ends_;
    std::atomic<size_t> batch_done_{0};
    std::atomic<bool> stop_{false};
    bool closing_ = false;   // beginClose has run
    bool finished_ = false;  // finishClose has run
    bool abandoned_ = false; // finishClose gave up on the writer
    bool writer_done_ = false;
    bool full_told_ = false;  // the full queue was told since it last emptied
    bool stalled_ = false;    // a room wait found the file taking nothing
    uint64_t progress_ = 0;   // lines of the batches the writer has finished
    int room_waiters_ = 0;
    std::condition_variable room_cv_;  // pushes waiting for room wait here
    ClientThread writer_;
    std::atomic<int> writer_tid_{0};
    std::atomic<int64_t> file_call_{0};  // since when (steady ns) the writer is inside a call into the file; 0 outside

    std::atomic<uint64_t> turned_away_{0};
    std::atomic<uint64_t> file_not_written_{0};
    std::atomic<uint64_t> thrown_{0};  // lines of a batch whose write threw
};

}  // namespace mervo
