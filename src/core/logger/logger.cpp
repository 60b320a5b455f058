#include "core/logger/logger.h"

#include <exception>

#include "core/debug_logger.h"
#include "core/logger/file_sink.h"

namespace mervo {

Logger::~Logger() { close(); }

bool Logger::open(const Options& options) {
    close();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options_ = options;
        closed_not_written_ = 0;
    }
    if (options.base_path.empty()) return false;
    auto files = std::make_unique<FileLogSink>(options);
    if (!files->anyFileOpen()) return false;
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
    const std::string line = serializable.buildJson();
    const Channel channel = serializable.channel();
    // An empty rendering (a batch without rows) would only leave a blank line.
    if (line.empty()) return;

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
    uint64_t not_written = 0, rotated_out = 0;
    for (auto& sink : closing) {
        if (!sink) continue;
        not_written += sink->linesNotWritten();
        rotated_out += sink->linesRotatedOut();
        sink.reset();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_not_written_ += not_written;
    closed_rotated_out_ += rotated_out;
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

Logger::Options Logger::options() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

}  // namespace mervo
