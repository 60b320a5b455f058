#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/line_buffer.h"

namespace mervo {

// Where a line goes. All sends one line to each of the three channel files.
enum class Channel : int {
    Device = 0,
    Scope = 1,
    System = 2,
    All = 3,
};

// Everything that is logged: renders itself as one JSON line (no trailing newline).
class IJsonSerializable {
public:
    virtual std::string buildJson() const = 0;
    // Appends the text buildJson returns to `out`; the logger renders through
    // this, so models that write in place cost no string per line.
    virtual void appendJson(json::LineBuffer& out) const { out.append(buildJson()); }
    virtual Channel channel() const = 0;
    virtual ~IJsonSerializable() = default;
};

// A model that writes its line in place; buildJson gives the same text as a string.
class InPlaceJsonModel : public IJsonSerializable {
public:
    std::string buildJson() const final {
        json::LineBuffer out;
        appendJson(out);
        return std::string(out.view());
    }
    void appendJson(json::LineBuffer& out) const override = 0;
};

// A line already rendered, for one channel.
class RenderedLine : public IJsonSerializable {
public:
    RenderedLine(std::string line, Channel channel) : line_(std::move(line)), channel_(channel) {}
    std::string buildJson() const override { return line_; }
    void appendJson(json::LineBuffer& out) const override { out.append(line_); }
    Channel channel() const override { return channel_; }

private:
    std::string line_;
    Channel channel_;
};

// Lines rendered one after another into one text: line i ends at ends[i]
// and begins where line i - 1 ends (line 0 at the text's start).
struct RenderedLines {
    std::string_view text;
    const size_t* ends = nullptr;
    size_t count = 0;
    std::string_view line(size_t i) const {
        const size_t begin = i == 0 ? 0 : ends[i - 1];
        return text.substr(begin, ends[i] - begin);
    }
};

// A destination for rendered lines. The view passed to write is valid only
// during the call; a sink that keeps the line copies it.
class ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void write(Channel channel, std::string_view line) = 0;
    // Writes lines from `first` on, as write does each; returns how many it
    // went through. It stops after a line held back for the caller
    // (ChannelQueue::HasHeldLine), which the caller then pushes itself.
    virtual size_t writeLines(Channel channel, const RenderedLines& lines, size_t first);
    virtual void close() = 0;
    // Lines this sink was given and could not write to its files, for the
    // session's loss counts. Sinks that count their losses elsewhere say 0.
    virtual uint64_t linesNotWritten() const { return 0; }
    // Lines that reached a file which a later rotation deleted.
    virtual uint64_t linesRotatedOut() const { return 0; }
    // Waits, at most until `deadline`, for the lines given so far to be written;
    // a sink that writes as it is given them has nothing to wait for.
    virtual void waitWritten(std::chrono::steady_clock::time_point /*deadline*/) {}
    // Lines this sink was given and did not deliver to the collection backend.
    virtual uint64_t linesNotUploaded() const { return 0; }
    // Lets lines still held settle (bounded), so the counts above are the
    // session's before its last line is written.
    virtual void settle() {}
};

// Renders each line once and hands it to every sink, in the order they were added.
// Work that outlives a call (the disassembly thread) holds the logger through
// weak_from_this().
class Logger : public std::enable_shared_from_this<Logger> {
public:
    struct Options {
        std::string base_path;                       // empty: no file sink
        uint64_t max_file_bytes = 64ull * 1024 * 1024;  // 0: never rotate
        uint64_t max_rotated_files = 100;            // 0 acts as 1
        bool compress = true;                        // gzip the newest rotated file
        bool flush_logs_always = false;              // carried only
        int32_t system_sample_rate_ms = 0;           // carried only
    };

    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Replaces every sink (also added ones) by one file sink; false for an empty
    // base path or when none of its files could be opened (then no sink is kept).
    bool open(const Options& options);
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
    // that linesNotWritten counts all of it; the file sink waits at most its
    // close bound, and close then has what is left of it.
    void waitWritten();
    // Lines the sinks did not deliver to the backend, those already closed included.
    uint64_t linesNotUploaded() const;
    // Each sink settles what it still holds (bounded); see ILogSink::settle.
    void settle();

    // Copy of the options given to the last open (defaults before that).
    Options options() const;

private:
    Options options_;
    uint64_t closed_not_written_ = 0;
    uint64_t closed_rotated_out_ = 0;
    uint64_t closed_not_uploaded_ = 0;
    std::vector<std::unique_ptr<ILogSink>> sinks_;
    mutable std::mutex mutex_;
};

}  // namespace mervo
