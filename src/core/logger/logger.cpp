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
        closed_not_uploaded_ = 0;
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
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& sink : sinks_) {
        if (!sink) continue;
        try {
            sink->close();
        } catch (const std::exception& e) {
            MERVO_LOG_ERROR("Log sink close failed: ", e.what());
        } catch (...) {
            MERVO_LOG_ERROR("Log sink close failed: unknown exception");
        }
    }
    for (auto& sink : sinks_) {
        if (sink) closed_not_written_ += sink->linesNotWritten();
        if (sink) closed_not_uploaded_ += sink->linesNotUploaded();
        sink.reset();
    }
    sinks_.clear();
}

uint64_t Logger::linesNotWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = closed_not_written_;
    for (const auto& sink : sinks_)
        if (sink) n += sink->linesNotWritten();
    return n;
}

uint64_t Logger::linesNotUploaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = closed_not_uploaded_;
    for (const auto& sink : sinks_)
        if (sink) n += sink->linesNotUploaded();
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
