#pragma once
// Compression of rotated channel files. The line writer never waits for it:
// a channel hands each file it rotates to its CompressionWorker, whose thread
// compresses the files one after the other while the writer goes on into the
// new active file. A file that moves on (a later rotation) while it is being
// compressed takes its compression along; a compression that cannot finish
// (given up at close, a full disk) leaves the plain file whole, and one whose
// file rotation deletes ends with it. Uncompressed data is removed only once
// its ".gz" is whole.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mervo {

// Compresses a finished file.
class IFileCompressor {
public:
    virtual ~IFileCompressor() = default;
    // path -> path + ".gz": true only when the ".gz" was written completely
    // and path removed. On failure the source stays and no partial ".gz" is left.
    virtual bool compress(const std::string& path);
    // Writes the compressed form of what `in` reads into `out` (both stay
    // open, and the caller's). False on failure, and as soon as it sees
    // `give_up` set: it looks between chunks.
    virtual bool encode(int in, int out, const std::atomic<bool>& give_up) = 0;
};

// gzip through ISA-L's igzip (libisal.so.2) where the machine has it, else
// through ZlibFileCompressor.
class GzipFileCompressor : public IFileCompressor {
public:
    bool encode(int in, int out, const std::atomic<bool>& give_up) override;
};

// gzip through zlib at its fastest level.
class ZlibFileCompressor : public IFileCompressor {
public:
    bool encode(int in, int out, const std::atomic<bool>& give_up) override;
};

// The compressions of one channel's rotated files, on a thread of its own.
class CompressionWorker : public std::enable_shared_from_this<CompressionWorker> {
public:
    // `rotated_path(i)` names rotated file i (1 newest) of `kept`.
    CompressionWorker(std::shared_ptr<IFileCompressor> compressor, std::function<std::string(size_t)> rotated_path,
                      size_t kept);
    ~CompressionWorker();
    CompressionWorker(const CompressionWorker&) = delete;
    CompressionWorker& operator=(const CompressionWorker&) = delete;

    // Runs `shift` (which moves rotated file i to i + 1 and the active file
    // to 1) while no compression changes a name; the files in compression
    // move along. Waits at most for a compression's last step (two renames),
    // never for the compression itself.
    bool shiftFiles(const std::function<bool()>& shift);
    // Queues rotated file 1 for compression; never waits.
    void compressNewest();
    // Lets the compressions finish until `deadline`; past it what is left is
    // given up (the plain files stay whole, no half-written output stays).
    // No compression starts afterwards.
    void finish(std::chrono::steady_clock::time_point deadline);
    // True while a file waits for or is in compression.
    bool busy();

private:
    struct Job {
        size_t slot = 1;  // the rotated file's number, as rotations move it
        dev_t dev = 0;
        ino_t ino = 0;
    };
    void run_();
    void compressLocked_(std::unique_lock<std::mutex>& lock);
    void dropOutputLocked_();
    std::string outPath_(size_t slot) const { return rotated_path_(slot) + ".gz.tmp"; }

    const std::shared_ptr<IFileCompressor> compressor_;
    const std::function<std::string(size_t)> rotated_path_;
    const size_t kept_;

    std::mutex mutex_;  // every change of a name, by the thread or by shiftFiles
    std::condition_variable cv_;
    std::deque<Job> waiting_;  // newest last
    bool running_ = false;     // the thread compresses `current_`
    Job current_;
    bool output_ = false;      // current_'s half-written output is at outPath_(current_.slot)
    std::atomic<bool> give_up_{false};
    bool stopping_ = false;
    bool thread_started_ = false;  // detached: it holds the worker until it ends
};

}  // namespace mervo
