#include "core/logger/files/channel_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#include "core/logger/log_line.h"
#include "core/util/debug_logger.h"
#include "core/util/sigpipe.h"
#include "core/util/client_thread.h"
#include "core/util/own_fd.h"

namespace mervo {

std::shared_ptr<ChannelQueue> ChannelQueue::Start(Target target, std::string path) {
    std::shared_ptr<ChannelQueue> q(new ChannelQueue(std::move(target), std::move(path)));
    try {
        // Both sides of the swap hold what a healthy file needs without
        // growing (growing copies what they hold); pages are taken only as
        // lines fill them. A file that pauses makes them grow, up to the bound.
        q->queue_.reserve(kKeptBufferBytes);
        q->batch_.reserve(kKeptBufferBytes);
        q->queue_ends_.reserve(kKeptBufferBytes / kLineOverhead + 1);
        q->batch_ends_.reserve(kKeptBufferBytes / kLineOverhead + 1);
    } catch (const std::bad_alloc&) {
        // They grow as lines come instead.
    }
    try {
        // The thread holds the queue: a writer left stuck in the file at close
        // keeps what it uses alive until it comes back.
        q->writer_ = StartClientThread([self = q] { self->run_(); });
        q->threaded_ = true;
    } catch (const std::system_error& e) {
        // No thread to spare: lines are written on the caller's thread, as a
        // file that blocks then holds the caller.
        MERVO_LOG_ERROR("log writer thread could not start for ", q->path_, ": ", e.what());
    }
    return q;
}

namespace {

thread_local bool tl_waits_for_room = false;  // trivially destroyed: safe at exit
// The queues holding back the line being written (at most the three channels);
// only the collector's thread ever fills them.
thread_local std::shared_ptr<ChannelQueue> tl_held[3];
thread_local int tl_held_count = 0;
std::atomic<int64_t> g_room_wait_deadline{std::numeric_limits<int64_t>::max()};  // steady ns
std::atomic<uint64_t> g_room_wait_ns{0};

int64_t steadyNs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// True when the thread runs or waits only for a CPU (state R): one preempted
// inside a write has not stopped in it. False when it sleeps, or cannot be told.
bool threadRunnable(int tid) {
    if (tid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    const detail::OwnFd fd(detail::OpenOwn(path, O_RDONLY));
    if (fd.get() < 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "tid (name) S ...": the name may hold anything, so the last ')' ends it.
    const char* end = std::strrchr(buf, ')');
    return end != nullptr && end[1] == ' ' && end[2] == 'R';
}

}  // namespace

ChannelQueue::FileCall::FileCall(std::atomic<int64_t>* since) {
    if (since == nullptr || since->load(std::memory_order_relaxed) != 0) return;
    since->store(steadyNs(std::chrono::steady_clock::now()), std::memory_order_relaxed);
    since_ = since;
}

ChannelQueue::FileCall::~FileCall() {
    if (since_) since_->store(0, std::memory_order_release);
}

void ChannelQueue::WaitForRoomOnThisThread() { tl_waits_for_room = true; }

uint64_t ChannelQueue::RoomWaitNs() { return g_room_wait_ns.load(std::memory_order_relaxed); }

bool ChannelQueue::HasHeldLine() { return tl_held_count != 0; }

void ChannelQueue::PushHeldLine(std::string_view line) {
    const int n = tl_held_count;
    tl_held_count = 0;
    for (int i = 0; i < n; ++i) {
        std::shared_ptr<ChannelQueue> q = std::move(tl_held[i]);
        q->pushAfterWait_(line);
    }
}

void ChannelQueue::pushAfterWait_(std::string_view line) { enqueue_(line, /*wait_for_room=*/true); }

void ChannelQueue::LimitRoomWaits(std::chrono::steady_clock::time_point deadline) {
    const int64_t ns = deadline == std::chrono::steady_clock::time_point::max()
                           ? std::numeric_limits<int64_t>::max()
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    g_room_wait_deadline.store(ns, std::memory_order_relaxed);
}

ChannelQueue::ChannelQueue(Target target, std::string path) : target_(std::move(target)), path_(std::move(path)) {}

ChannelQueue::~ChannelQueue() {
    // Only the last holder gets here: the sink after a close, or the writer
    // itself after finishClose left it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (writer_.joinable()) writer_.detach();
}

void ChannelQueue::push(std::string_view line) {
    if (!threaded_) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        batch_.assign(line);
        batch_.push_back('\n');
        batch_ends_.assign(1, batch_.size());
        batch_done_.store(0, std::memory_order_relaxed);
        writeBatch_({batch_.data(), batch_ends_.data(), 1, &batch_done_, &stop_, nullptr});
        return;
    }
    enqueue_(line, /*wait_for_room=*/false);
}

size_t ChannelQueue::pushLines(const RenderedLines& lines, size_t first) {
    if (!threaded_) {
        if (!lines.line(first).empty()) push(lines.line(first));
        return 1;
    }
    size_t i = first;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return lines.count - first;
        const bool was_empty = queue_ends_.empty();
        if (lines.newline_ended) i = pushEndedRun_(lines, i);
        for (; i < lines.count; ++i) {
            const std::string_view line = lines.line(i);
            if (line.empty()) continue;  // never a blank line
            const size_t cost = line.size() + kLineOverhead;
            if (queued_bytes_ != 0 && queued_bytes_ + cost > kMaxQueuedBytes) break;
            const size_t before = queue_.size();
            try {
                queue_.append(line);
                queue_.push_back('\n');
                queue_ends_.push_back(queue_.size());
            } catch (const std::bad_alloc&) {
                // Not queued, and counted with the lines turned away; the run goes on.
                queue_.resize(before);
                turned_away_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            queued_bytes_ += cost;
        }
        wake = was_empty && i > first;
    }
    if (wake) work_cv_.notify_one();
    if (i == lines.count) return i - first;
    enqueue_(lines.line(i), /*wait_for_room=*/false);
    return i + 1 - first;
}

// The lines from `first` on that are not empty and fit, each copied with
// its '\n'; returns the first line not taken. Under mutex_. A failed copy
// takes none of them: the caller's line by line loop goes on.
size_t ChannelQueue::pushEndedRun_(const RenderedLines& lines, size_t first) {
    const size_t base = queue_.size();
    const size_t ends_before = queue_ends_.size();
    size_t bytes = queued_bytes_;
    size_t i = first;
    try {
        // Line by line, not as one block: a long copy is no cheaper per byte.
        for (size_t begin = first == 0 ? 0 : lines.ends[first - 1]; i < lines.count; begin = lines.ends[i++]) {
            const size_t size = lines.ends[i] - begin;
            if (size <= 1) break;  // an empty line, left to the loop that skips it
            const size_t cost = size - 1 + kLineOverhead;
            if (bytes != 0 && bytes + cost > kMaxQueuedBytes) break;
            bytes += cost;
            queue_.append(lines.text.data() + begin, size);
            queue_ends_.push_back(queue_.size());
        }
    } catch (const std::bad_alloc&) {
        queue_ends_.resize(ends_before);
        queue_.resize(base);
        return first;
    }
    queued_bytes_ = bytes;
    return i;
}

// The queue takes the line, or counts it when full. On the collector's thread
// a full queue holds the line back (push) or waits for room (PushHeldLine).
void ChannelQueue::enqueue_(std::string_view line, bool wait_for_room) {
    bool tell = false;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_) return;
        const size_t cost = line.size() + kLineOverhead;
        const auto full = [&] { return queued_bytes_ != 0 && queued_bytes_ + cost > kMaxQueuedBytes; };
        if (full() && !stalled_) {
            if (wait_for_room) {
                waitForRoom_(lock, full);
                if (closing_) return;
            } else if (tl_waits_for_room && tl_held_count < 3) {
                tl_held[tl_held_count++] = shared_from_this();  // waited for by PushHeldLine
                return;
            }
        }
        if (full()) {
            turned_away_.fetch_add(1, std::memory_order_relaxed);
            tell = !full_told_;
            full_told_ = true;
        } else {
            // The writer waits only while the queue is empty.
            wake = queue_ends_.empty();
            queue_.append(line);
            queue_.push_back('\n');
            queue_ends_.push_back(queue_.size());
            queued_bytes_ += cost;
        }
    }
    if (tell) tellFull_();
    else if (wake) work_cv_.notify_one();
}

void ChannelQueue::writeBatch_(const LineBatch& batch) {
    try {
        if (target_.write_lines) {
            target_.write_lines(batch);
        } else {
            size_t begin = 0;
            for (size_t i = 0; i < batch.count && !stop_.load(std::memory_order_relaxed); ++i) {
                const FileCall call(batch.file_call);
                target_.write(std::string_view(batch.data + begin, batch.ends[i] - begin - 1));
                begin = batch.ends[i];
                batch_done_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        file_not_written_.store(target_.not_written(), std::memory_order_relaxed);
    } catch (...) {
        // The file's own writer reports and counts its failures; nothing of
        // it may end this thread. The lines it did not get to are not written.
        const size_t done = batch_done_.load(std::memory_order_relaxed);
        thrown_.fetch_add(batch.count - std::min(done, batch.count), std::memory_order_relaxed);
        try {
            file_not_written_.store(target_.not_written(), std::memory_order_relaxed);
        } catch (...) {
        }
    }
}

template <typename Full>
void ChannelQueue::waitForRoom_(std::unique_lock<std::mutex>& lock, const Full& full) {
    using Clock = std::chrono::steady_clock;
    // Read at every look: a session that begins to end cuts a wait under way.
    const auto deadlineNow = [] {
        const int64_t limit_ns = g_room_wait_deadline.load(std::memory_order_relaxed);
        return limit_ns == std::numeric_limits<int64_t>::max() ? Clock::time_point::max()
                                                               : Clock::time_point(std::chrono::nanoseconds(limit_ns));
    };
    // Lines finished: whole batches, and the part of the batch in the writer's hands.
    const auto progress = [this] { return progress_ + batch_done_.load(std::memory_order_relaxed); };
    ++room_waiters_;
    uint64_t seen = progress();
    const Clock::time_point began = Clock::now();
    Clock::time_point quiet_since = began;
    while (full() && !closing_) {
        const Clock::time_point deadline = deadlineNow();
        const Clock::time_point slice = std::min(deadline, Clock::now() + kProgressCheck);
        room_cv_.wait_until(lock, slice, [&] { return !full() || closing_; });
        if (!full() || closing_) break;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        if (progress() != seen) {
            seen = progress();
            quiet_since = now;
        } else if (fileStalled_(now, quiet_since)) {
            stalled_ = true;
            break;
        }
    }
    --room_waiters_;
    g_room_wait_ns.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count()),
        std::memory_order_relaxed);
}

bool ChannelQueue::fileStalled_(std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::time_point quiet_since) const {
    if (now - quiet_since >= kUnscheduledWait) return true;
    const int64_t since = file_call_.load(std::memory_order_relaxed);
    if (since == 0 || steadyNs(now) - since < std::chrono::nanoseconds(kStallWait).count()) return false;
    // Inside one call long enough: stuck, unless it only waits for a CPU.
    if (threadRunnable(writer_tid_.load(std::memory_order_relaxed))) return false;
    // Asleep, but perhaps only because it left that call meanwhile and now
    // waits for the lock this thread holds: stuck only while still inside it.
    return file_call_.load(std::memory_order_acquire) == since;
}

void ChannelQueue::tellFull_() {
    WriteStderrLine("[MERVO] log file " + path_ + " does not take lines as fast as they come; " +
                    std::to_string(kMaxQueuedBytes >> 20) +
                    " MiB of them wait for it, further lines are lost until it takes them, counted at shutdown");
}

void ChannelQueue::run_() {
    // The buffers keep what a healthy file needs; what a pause made them grow
    // to is given back once written.
    writer_tid_.store(static_cast<int>(::gettid()), std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_cv_.wait(lock, [this] { return !queue_ends_.empty() || closing_; });
        if (abandoned_ || queue_ends_.empty()) break;
        // Everything queued goes to the file in one batch; callers queue into
        // the other buffer meanwhile.
        queue_.swap(batch_);
        queue_ends_.swap(batch_ends_);
        writing_ = batch_ends_.size();
        batch_done_.store(0, std::memory_order_relaxed);
        lock.unlock();
        const size_t count = batch_ends_.size();
        writeBatch_({batch_.data(), batch_ends_.data(), count, &batch_done_, &stop_, &file_call_});
        const size_t cost = batch_.size() + count * (kLineOverhead - 1);
        batch_.clear();
        batch_ends_.clear();
        if (batch_.capacity() > kKeptBufferBytes || batch_ends_.capacity() > kKeptBufferBytes / kLineOverhead + 1) {
            std::string().swap(batch_);
            std::vector<size_t>().swap(batch_ends_);
            try {
                batch_.reserve(kKeptBufferBytes);
                batch_ends_.reserve(kKeptBufferBytes / kLineOverhead + 1);
            } catch (const std::bad_alloc&) {
            }
        }
        lock.lock();
        writing_ = 0;
        queued_bytes_ -= std::min(cost, queued_bytes_);
        progress_ += count;
        stalled_ = false;
        if (room_waiters_ != 0) room_cv_.notify_all();
        if (queue_ends_.empty()) {
            full_told_ = false;
            done_cv_.notify_all();  // for waitIdle
        }
        if (abandoned_) break;
    }
    lock.unlock();
    try {
        target_.close();
    } catch (...) {
    }
    lock.lock();
    writer_done_ = true;
    done_cv_.notify_all();
}

bool ChannelQueue::waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!threaded_) return true;
    return done_cv_.wait_until(lock, deadline, [this] { return (queue_ends_.empty() && writing_ == 0) || writer_done_; });
}

void ChannelQueue::beginClose() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    work_cv_.notify_all();
    room_cv_.notify_all();
}

void ChannelQueue::finishClose(std::chrono::steady_clock::time_point deadline) {
    beginClose();
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    if (!threaded_) {
        lock.unlock();
        target_.close();
        return;
    }
    if (done_cv_.wait_until(lock, deadline, [this] { return writer_done_; })) {
        lock.unlock();
        writer_.join();
        return;
    }
    // The file holds the writer (a write or its close that does not return):
    // what it has not written is counted now, and the writer is left to end
    // whenever the file lets it go.
    abandoned_ = true;
    stop_.store(true, std::memory_order_relaxed);
    const size_t taken = std::min(batch_done_.load(std::memory_order_relaxed), writing_);
    const uint64_t left = queue_ends_.size() + (writing_ - taken);
    queue_.clear();
    queue_ends_.clear();
    queued_bytes_ = 0;
    turned_away_.fetch_add(left, std::memory_order_relaxed);
    writer_.detach();  // under the lock: the writer may be the one to destroy the queue
    lock.unlock();
    if (target_.abandoned) target_.abandoned();
    WriteStderrLine("[MERVO] log file " + path_ + " did not take its last lines in time; " + std::to_string(left) +
                    " lines not written, left to a writer that is still blocked");
}

uint64_t ChannelQueue::linesNotWritten() const {
    return turned_away_.load(std::memory_order_relaxed) + file_not_written_.load(std::memory_order_relaxed) +
           thrown_.load(std::memory_order_relaxed);
}

}  // namespace mervo
