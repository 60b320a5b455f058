#include "core/logger/channel_queue.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "core/debug_logger.h"
#include "core/sigpipe.h"

namespace mervo {

std::shared_ptr<ChannelQueue> ChannelQueue::Start(Target target, std::string path) {
    std::shared_ptr<ChannelQueue> q(new ChannelQueue(std::move(target), std::move(path)));
    try {
        // The thread holds the queue: a writer left stuck in the file at close
        // keeps what it uses alive until it comes back.
        q->writer_ = std::thread([self = q] { self->run_(); });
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
std::atomic<int64_t> g_room_wait_deadline{std::numeric_limits<int64_t>::max()};  // steady ns

}  // namespace

void ChannelQueue::WaitForRoomOnThisThread() { tl_waits_for_room = true; }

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
        target_.write(line);
        file_not_written_.store(target_.not_written(), std::memory_order_relaxed);
        return;
    }
    bool tell = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_) return;
        const size_t cost = line.size() + kLineOverhead;
        const auto full = [&] { return queued_bytes_ != 0 && queued_bytes_ + cost > kMaxQueuedBytes; };
        if (full() && tl_waits_for_room && !stalled_) waitForRoom_(lock, full);
        if (closing_) return;
        if (full()) {
            turned_away_.fetch_add(1, std::memory_order_relaxed);
            tell = !full_told_;
            full_told_ = true;
        } else {
            queue_.emplace_back(line);
            queued_bytes_ += cost;
        }
    }
    if (tell) tellFull_();
    else work_cv_.notify_one();
}

template <typename Full>
void ChannelQueue::waitForRoom_(std::unique_lock<std::mutex>& lock, const Full& full) {
    using Clock = std::chrono::steady_clock;
    const int64_t limit_ns = g_room_wait_deadline.load(std::memory_order_relaxed);
    const Clock::time_point deadline = limit_ns == std::numeric_limits<int64_t>::max()
                                           ? Clock::time_point::max()
                                           : Clock::time_point(std::chrono::nanoseconds(limit_ns));
    ++room_waiters_;
    uint64_t seen = progress_;
    while (full() && !closing_) {
        const Clock::time_point slice = std::min(deadline, Clock::now() + kStallWait);
        room_cv_.wait_until(lock, slice, [&] { return !full() || closing_ || progress_ != seen; });
        if (!full() || closing_) break;
        if (Clock::now() >= deadline) break;
        if (progress_ == seen) {
            stalled_ = true;  // the file took nothing in a whole slice
            break;
        }
        seen = progress_;
    }
    --room_waiters_;
}

void ChannelQueue::tellFull_() {
    WriteStderrLine("[MERVO] log file " + path_ + " does not take lines as fast as they come; " +
                    std::to_string(kMaxQueuedBytes >> 20) +
                    " MiB of them wait for it, further lines are lost until it takes them, counted at shutdown");
}

void ChannelQueue::run_() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
        if (abandoned_ || queue_.empty()) break;
        std::string line = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        try {
            target_.write(line);
            file_not_written_.store(target_.not_written(), std::memory_order_relaxed);
        } catch (...) {
            // The file's own writer reports and counts its failures; nothing of
            // it may end this thread.
            file_not_written_.fetch_add(1, std::memory_order_relaxed);
        }
        const size_t cost = line.size() + kLineOverhead;
        line = std::string();
        lock.lock();
        writing_ = false;
        queued_bytes_ -= cost;
        ++progress_;
        stalled_ = false;
        if (room_waiters_ != 0) room_cv_.notify_all();
        if (queue_.empty()) {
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
    return done_cv_.wait_until(lock, deadline, [this] { return (queue_.empty() && !writing_) || writer_done_; });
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
    const uint64_t left = queue_.size() + (writing_ ? 1 : 0);
    queue_.clear();
    queued_bytes_ = 0;
    turned_away_.fetch_add(left, std::memory_order_relaxed);
    writer_.detach();  // under the lock: the writer may be the one to destroy the queue
    lock.unlock();
    WriteStderrLine("[MERVO] log file " + path_ + " did not take its last lines in time; " + std::to_string(left) +
                    " lines not written, left to a writer that is still blocked");
}

uint64_t ChannelQueue::linesNotWritten() const {
    return turned_away_.load(std::memory_order_relaxed) + file_not_written_.load(std::memory_order_relaxed);
}

}  // namespace mervo
