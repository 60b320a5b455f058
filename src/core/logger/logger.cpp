#include "core/logger/logger.h"

#include "core/logger/files/channel_queue.h"

#include <exception>

#include "core/util/debug_logger.h"
#include "core/logger/files/file_sink.h"
#include "core/util/per_thread.h"

namespace mervo {

namespace {

// Each thread renders its lines into one buffer that keeps its memory between
// lines (up to kLineKept); a line written while the thread's buffer is taken
// (or after the thread's state is gone) gets a buffer of its own.
struct ThreadLine {
    json::LineBuffer buffer;
    bool busy = false;
};
constexpr size_t kLineKept = size_t{1} << 20;

class LineScratch {
public:
    LineScratch() {
        thread_local PerThread<ThreadLine> t_line;
        ThreadLine* line = t_line.get();
        if (line != nullptr && !line->busy) {
            line_ = line;
            line_->busy = true;
            line_->buffer.clear();
        }
    }
    ~LineScratch() {
        if (line_ == nullptr) return;
        if (line_->buffer.capacity() > kLineKept) line_->buffer.release();
        line_->busy = false;
    }
    LineScratch(const LineScratch&) = delete;
    LineScratch& operator=(const LineScratch&) = delete;
    json::LineBuffer& buffer() { return line_ != nullptr ? line_->buffer : own_; }

private:
    ThreadLine* line_ = nullptr;
    json::LineBuffer own_;
};

}  // namespace

Logger::~Logger() { close(); }

bool Logger::open(const Options& options) {
    close();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options_ = options;
        closed_not_written_ = 0;
        closed_not_uploaded_ = 0;
        closed_rotated_out_ = 0;
    }
    open_error_ = 0;
    if (options.base_path.empty()) return false;
    auto files = std::make_unique<FileLogSink>(options);
    if (!files->anyFileOpen()) {
        open_error_ = files->openError();
        return false;
    }
    addSink(std::move(files));
    return true;
}

void Logger::addSink(std::unique_ptr<ILogSink> sink) {
    if (!sink) return;
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void Logger::write(const IJsonSerializable& serializable) {
    // Rendered outside the lock so writers build their lines in parallel.
    LineScratch scratch;
    serializable.appendJson(scratch.buffer());
    const std::string_view line = scratch.buffer().view();
    writeRendered(serializable.channel(), line);
}

void Logger::writeRendered(Channel channel, std::string_view line) {
    // An empty rendering (a batch without rows) would only leave a blank line.
    if (line.empty()) return;

    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& sink : sinks_) {
            if (!sink) continue;
            // One failing sink must neither take the writer down nor starve the others.
            try {
                sink->write(channel, line);
            } catch (const std::exception& e) {
                MERVO_LOG_ERROR("Log sink write failed: ", e.what());
            } catch (...) {
                MERVO_LOG_ERROR("Log sink write failed: unknown exception");
            }
        }
    }
    // A full file queue the collector's line waits for, with this lock let go
    // so that no other writer waits behind it.
    if (ChannelQueue::HasHeldLine()) ChannelQueue::PushHeldLine(line);
}

size_t ILogSink::writeLines(Channel channel, const RenderedLines& lines, size_t first) {
    for (size_t i = first; i < lines.count; ++i) {
        const std::string_view line = lines.line(i);
        // As the logger does for one line: a throwing write costs that line only.
        try {
            if (!line.empty()) write(channel, line);
        } catch (const std::exception& e) {
            MERVO_LOG_ERROR("Log sink write failed: ", e.what());
        } catch (...) {
            MERVO_LOG_ERROR("Log sink write failed: unknown exception");
        }
        if (ChannelQueue::HasHeldLine()) return i + 1 - first;
    }
    return lines.count - first;
}

void Logger::writeRendered(Channel channel, const RenderedLines& lines, size_t first) {
    size_t at = first;
    while (at < lines.count) {
        size_t taken = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (sinks_.size() != 1 || !sinks_.front()) {
                lock.unlock();
                for (; at < lines.count; ++at) writeRendered(channel, lines.line(at));
                return;
            }
            try {
                taken = sinks_.front()->writeLines(channel, lines, at);
            } catch (const std::exception& e) {
                MERVO_LOG_ERROR("Log sink write failed: ", e.what());
            } catch (...) {
                MERVO_LOG_ERROR("Log sink write failed: unknown exception");
            }
        }
        if (taken == 0) taken = lines.count - at;  // a throwing sink: the run is given up
        at += taken;
        // As in writeRendered: the held line waits for room with the lock let go.
        if (ChannelQueue::HasHeldLine()) ChannelQueue::PushHeldLine(lines.line(at - 1));
    }
}

void Logger::close() {
    // Closed outside the lock: a file sink waits for its files a bounded time,
    // and writers meanwhile find no sink instead of waiting for it.
    std::vector<std::unique_ptr<ILogSink>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(sinks_);
    }
    for (auto& sink : closing) {
        if (!sink) continue;
        try {
            sink->close();
        } catch (const std::exception& e) {
            MERVO_LOG_ERROR("Log sink close failed: ", e.what());
        } catch (...) {
            MERVO_LOG_ERROR("Log sink close failed: unknown exception");
        }
    }
    uint64_t not_written = 0, rotated_out = 0, not_uploaded = 0;
    for (auto& sink : closing) {
        if (!sink) continue;
        not_written += sink->linesNotWritten();
        rotated_out += sink->linesRotatedOut();
        not_uploaded += sink->linesNotUploaded();
        sink.reset();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_not_written_ += not_written;
    closed_rotated_out_ += rotated_out;
    closed_not_uploaded_ += not_uploaded;
}

void Logger::waitWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + FileLogSink::kCloseBound;
    for (auto& sink : sinks_) {
        if (!sink) continue;
        try {
            sink->waitWritten(deadline);
        } catch (...) {
        }
    }
}

uint64_t Logger::linesNotWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = closed_not_written_;
    for (const auto& sink : sinks_)
        if (sink) n += sink->linesNotWritten();
    return n;
}

uint64_t Logger::linesRotatedOut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = closed_rotated_out_;
    for (const auto& sink : sinks_)
        if (sink) n += sink->linesRotatedOut();
    return n;
}

uint64_t Logger::linesNotUploaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = closed_not_uploaded_;
    for (const auto& sink : sinks_)
        if (sink) n += sink->linesNotUploaded();
    return n;
}

uint64_t Logger::linesNotUploadedWith(uint64_t next) const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = closed_not_uploaded_;
    for (const auto& sink : sinks_) {
        if (!sink) continue;
        n += sink->linesNotUploaded();
        if (sink->uploadsGivenUp()) n += next;
    }
    return n;
}

void Logger::settle() {
    // Not under the mutex: writers go on meanwhile, and a sink's settle waits.
    std::vector<ILogSink*> sinks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& sink : sinks_)
            if (sink) sinks.push_back(sink.get());
    }
    for (ILogSink* sink : sinks) {
        try {
            sink->settle();
        } catch (...) {
        }
    }
}

Logger::Options Logger::options() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

}  // namespace mervo
