#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logger/files/channel_queue.h"
#include "core/logger/files/file_compression.h"
#include "core/logger/log_line.h"

namespace mervo {

struct LogRotationOptions {
    std::string base_path;
    std::string channel_name;
    uint64_t max_rotated_files = 100;  // 0 acts as 1
    bool compress = true;
};

// File names of one channel and the shift of its rotated files.
//   active:  <prefix>.<channel>.log
//   rotated: <prefix>.<channel>.<i>.log (1 newest), + ".gz" when compressed
class LogFileRotator {
public:
    LogFileRotator(LogRotationOptions options, IFileCompressor* compressor);

    std::string basePrefix() const;  // base_path without one final ".log"
    std::string activePath() const;
    std::string rotatedPath(size_t i) const;
    // Drops the oldest, shifts the rest up by one and moves the active file to
    // number 1, then compresses number 1 (when compression is on). False when the
    // active file exists but could not be moved.
    bool rotate() const;
    // The two halves of rotate(), so that compression can run off the writer's path.
    bool shift() const;
    void compressNewest() const;
    // Start-up clean-up after a crash: removes half-written compressions and a
    // ".gz" that does not read whole while its plain file is still there.
    void removeBrokenCompressed() const;

private:
    // The numbers below `below` of the rotated files (either form) in the
    // directory; false when it cannot be listed.
    bool heldSlots(size_t below, std::vector<size_t>& slots) const;

    LogRotationOptions options_;
    IFileCompressor* compressor_;  // not owned, may be null
};

// Three append-only channel files ("device", "scope", "system"), rotated by size.
class FileLogSink : public ILogSink {
public:
    class FileChannel {
    public:
        // `compressor` replaces gzip for rotated files (when compression is on).
        FileChannel(std::string name, LogFileOptions options,
                    std::unique_ptr<IFileCompressor> compressor = nullptr);
        ~FileChannel();
        FileChannel(const FileChannel&) = delete;
        FileChannel& operator=(const FileChannel&) = delete;

        void write(std::string_view line);
        // Several whole lines, each ending in '\n': as many as can go together
        // (no rotation or size limit between them) go out in one write.
        void writeLines(const ChannelQueue::LineBatch& batch);
        // Closes the file, then lets the compressions of rotated files finish
        // within kCloseBound (see finishCompression).
        void close();
        // Closes the file only; compressions go on.
        void closeFile();
        // Lets the compressions finish until `deadline`; past it they are given
        // up, the plain files kept whole and no half-written output left.
        void finishCompression(std::chrono::steady_clock::time_point deadline);
        // Lines given to write while open that did not reach the file (it could
        // not be opened or written, or it was removed while being written).
        uint64_t linesNotWritten();
        // Lines of this channel that reached a rotated file that a later
        // rotation deleted (past the number of rotated files kept).
        uint64_t linesRotatedOut();
        // True while the active file is open.
        bool hasFile();
        // Why the active file could not be opened (an errno), 0 while it is open.
        int openError();
        // True while another process holds the active file (this one appends
        // to it and leaves rotation to that process).
        bool sharesFile();
        // The session gave up on this channel's writer, blocked in the file:
        // later channels do not open that file while it stays blocked. Any
        // thread; takes no lock the writer holds.
        void abandon();
        // One flag for the sink's channels: a descriptor the program closed
        // behind them is said once.
        void shareLostDescriptorNotice(std::shared_ptr<std::atomic<bool>> told);

    private:
        // Counts a line that did not reach the file and, at the first of a run
        // of such lines, says why on standard error (debug output or not).
        void lostLocked(int err);
        void tellFailureLocked(int err);
        void closeLocked();
        void ensureOpenLocked();
        // False when the file must not be opened now: an earlier writer is
        // still blocked in it, or it is a pipe without reader.
        bool mayOpenLocked(const std::string& path);
        // What abandon() needs of the open file, kept under its own lock.
        void noteOpenFileLocked();
        void noteClosedFileLocked();
        // Opens the active path and takes this process's part in it: the
        // holder rotates it, any other process only appends whole lines.
        void openActiveLocked(const std::string& path);
        // Keeps the holder's lock only while the open file is still the one at the path.
        bool claimHolderLocked(const std::string& path);
        // The file's own size: other processes' lines count toward rotation too.
        void refreshSizeLocked();
        // The holder's exclusive turn for moving the file, waited for a short,
        // bounded time while the appends already begun finish.
        bool takeFileForRotationLocked();
        void closeFdLocked();
        // True while fd_ still names the file opened (and the holder's size
        // is refreshed); otherwise lets go of the number without closing it.
        bool fdStillOursLocked();
        void writeLinesLocked(const ChannelQueue::LineBatch& batch);
        // Writes lines [first, last) of the batch in one write where the file
        // takes them; returns how many went in whole and sets `err` when the
        // next one failed (no part of it stays in the file).
        size_t appendLinesLocked(const ChannelQueue::LineBatch& batch, size_t first, size_t last, int& err);
        // A process that does not hold the file appends only while the holder
        // is not moving it, to the file that is at the path.
        bool takeTurnLocked();
        // The file at the path is no longer the open one: lines written into
        // a removed file since it was last seen in place are counted, a file
        // moved away (rotated) keeps them.
        void leaveFileLocked();
        void noteRotatedLocked(uint64_t lines);
        // The holder marks its open file with its rotation number.
        void markGenerationLocked();
        // The file left for the holder's new one moved `steps` rotated files up.
        void noteFollowedLocked(uint64_t steps);
        void rotateLocked();
        bool rotationDueLocked(std::chrono::steady_clock::time_point now) const;
        // Reopens the path when the open file is no longer there (its directory
        // was removed, or the file moved away).
        void checkFileStillThereLocked(std::chrono::steady_clock::time_point now);
        // The channel's compression worker, or null without compression. A
        // child forked from a logging process inherits the worker's state but
        // not its thread: it gets a worker of its own.
        CompressionWorker* workerLocked();

        std::string name_;
        LogFileOptions options_;
        std::shared_ptr<IFileCompressor> compressor_;  // shared with the worker, which may outlive the channel
        std::unique_ptr<LogFileRotator> rotator_;
        int fd_ = -1;  // the active file, opened for appending
        int fd_slot_ = -1;  // its place among the descriptors a forked child closes
        int fd_pid_ = 0;    // the process that opened it
        std::string one_line_;  // a line given to write(), with its '\n'
        // Where calls into the file are marked for the queue's stall check,
        // while writeLines runs (null otherwise).
        std::atomic<int64_t>* file_call_ = nullptr;
        uint64_t bytes_written_ = 0;  // the open file's size, as last seen
        std::mutex mutex_;
        bool open_ = false;
        uint64_t not_written_ = 0;
        bool failing_ = false;  // the last line was lost; told already
        int open_error_ = 0;    // errno of the last failed open
        bool file_regular_ = true;  // false: a pipe or a device, whose writes may raise SIGPIPE

        // Another process may write the same files (ranks of one job sharing a
        // configuration). The process holding the active file rotates it; the
        // others append whole lines between its rotations.
        bool holder_ = true;
        bool claim_holder_ = true;  // the next open tries to hold the file
        bool shared_told_ = false;
        bool link_told_ = false;  // a link at the name was refused and said
        std::shared_ptr<std::atomic<bool>> lost_fd_told_;
        bool rotation_held_told_ = false;
        uint64_t generation_ = 0;  // rotation number of the open file, as far as known
        uint64_t left_lines_ = 0;  // this channel's lines in the file it last followed away from
        bool left_pending_ = false;

        // After a rotation that could not move the file (or not get it from
        // another process's appends), writing goes on in it and the next try
        // waits for the back-off, so a broken directory costs one attempt (and
        // one error line) instead of one per line.
        bool rotation_failing_ = false;
        std::chrono::steady_clock::time_point rotation_retry_at_{};
        // Identity of the open file, checked against its path now and then.
        uint64_t file_dev_ = 0;
        uint64_t file_ino_ = 0;
        bool file_identified_ = false;
        std::mutex blocked_mutex_;  // taken after mutex_ or alone, never before it
        uint64_t open_dev_ = 0, open_ino_ = 0;  // the open file, as abandon() sees it
        bool open_known_ = false;
        uint64_t blocked_dev_ = 0, blocked_ino_ = 0;  // the file this channel's writer is blocked in
        bool blocked_ = false;
        bool blocked_told_ = false;  // an earlier writer's block was told
        std::chrono::steady_clock::time_point next_presence_check_{};
        uint64_t lines_in_file_ = 0;      // this channel's lines in the open file
        uint64_t lines_since_check_ = 0;  // of those, written since it was last seen at its path

        // This session's lines in rotated files 1, 2, ... (newest last), for
        // the count of those a rotation deletes.
        std::deque<uint64_t> rotated_lines_;
        std::atomic<uint64_t> rotated_out_{0};
        bool rotated_out_told_ = false;

        // Compression of the rotated files runs on the worker's thread, so a
        // writer that crosses the limit never waits for gzip. Its lock is taken
        // after mutex_, never before it.
        std::shared_ptr<CompressionWorker> worker_;
        int worker_pid_ = 0;  // the process worker_ belongs to
    };

    // How long the end of a session waits for the files, waitWritten and close
    // together; past it the rest is counted as not written and the writers
    // blocked in their files are left. Only time spent waiting for the files
    // counts: what the session does between the two (the upload's wait) does not.
    static constexpr auto kCloseBound = std::chrono::seconds(5);
    // The part of it that waitWritten leaves to close, for the closing lines.
    static constexpr auto kClosingLinesReserve = std::chrono::seconds(1);

    explicit FileLogSink(const LogFileOptions& options);
    ~FileLogSink() override;

    // Queues the line for the channel's writer; never waits for the file.
    void write(Channel channel, std::string_view line) override;
    size_t writeLines(Channel channel, const RenderedLines& lines, size_t first) override;
    // Waits for the writers within what waitWritten left of kCloseBound (at
    // least kClosingLinesReserve), counted from now; kCloseBound without one.
    void close() override;
    void waitWritten(std::chrono::steady_clock::time_point deadline) override;
    uint64_t linesNotWritten() const override;
    uint64_t linesRotatedOut() const override;
    // True when at least one channel has its file open.
    bool anyFileOpen() const;
    // Why the first channel without a file could not open it (an errno), 0 when all are open.
    int openError() const;

    FileChannel* resolveChannel(Channel channel) const;

private:
    // A channel file and the queue in front of it. The queue's writer holds
    // the file too, so a writer left blocked at close keeps it alive.
    struct Lane {
        std::shared_ptr<FileChannel> file;
        std::shared_ptr<ChannelQueue> queue;
    };
    static Lane openLane(const char* name, const LogFileOptions& options,
                         const std::shared_ptr<std::atomic<bool>>& lost_fd_told);
    const Lane* laneOf(Channel channel) const;

    uint64_t closed_not_written_ = 0;  // of the channels already closed
    uint64_t closed_rotated_out_ = 0;
    std::optional<std::chrono::steady_clock::duration> end_budget_;  // what waitWritten left of the bound
    Lane lanes_[3];  // device, scope, system
};

}  // namespace mervo
