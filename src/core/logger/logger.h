#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger/log_line.h"

namespace mervo {

// Renders each line once and hands it to every sink, in the order they were added.
// Work that outlives a call (the disassembly thread) holds the logger through
// weak_from_this().
class Logger : public std::enable_shared_from_this<Logger> {
public:
    using Options = LogFileOptions;

    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Replaces every sink (also added ones) by one file sink; false for an empty
    // base path or when none of its files could be opened (then no sink is kept).
    bool open(const Options& options);
    // After an open that failed: why the files could not be opened (an errno, 0 if unknown).
    int openError() const { return open_error_; }
    // Appends a sink; null is ignored.
    void addSink(std::unique_ptr<ILogSink> sink);
    // Renders on the caller's thread, then delivers under the logger's mutex.
    // An empty rendering is not delivered. A throwing sink is reported and skipped.
    void write(const IJsonSerializable& serializable);
    // Delivers a line rendered already (valid during the call), as write does
    // the rendering of a model.
    void writeRendered(Channel channel, std::string_view line);
    // The same for lines rendered into one text, from `first` on, in order:
    // with one sink, the run is delivered under one lock.
    void writeRendered(Channel channel, const RenderedLines& lines, size_t first = 0);
    // Closes and destroys every sink; the logger stays usable.
    void close();
    // Lines the sinks could not write to their files, those already closed included.
    uint64_t linesNotWritten() const;
    // Lines in files deleted by rotation, those of sinks already closed included.
    uint64_t linesRotatedOut() const;
    // For the end of a session: lets the sinks write what they were given, so
    // that linesNotWritten counts all of it; the file sink waits within its
    // close bound, and its close then has what is left of it (the upload's
    // wait in between is not taken from it).
    void waitWritten();
    // Lines the sinks did not deliver to the backend, those already closed included.
    uint64_t linesNotUploaded() const;
    // As linesNotUploaded, with `next` lines about to be written counted for
    // each sink that gave up on its backend: a line may then count itself.
    uint64_t linesNotUploadedWith(uint64_t next) const;
    // Each sink settles what it still holds (bounded); see ILogSink::settle.
    void settle();

    // Copy of the options given to the last open (defaults before that).
    Options options() const;

private:
    Options options_;
    uint64_t closed_not_written_ = 0;
    uint64_t closed_rotated_out_ = 0;
    int open_error_ = 0;
    uint64_t closed_not_uploaded_ = 0;
    std::vector<std::unique_ptr<ILogSink>> sinks_;
    mutable std::mutex mutex_;
};

}  // namespace mervo
