#pragma once
// What the logger and its sinks share: a line's channel, what renders a line,
// and the sink interface with the file options. Apart from the logger so that
// the sinks it creates need not include it back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/line_buffer.h"
#include "model/serializable.h"

namespace mervo {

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
// and begins where line i - 1 ends (line 0 at the text's start). With
// `newline_ended`, each line's '\n' follows it and counts to its end, but not
// to line(i): a queue takes a run of such lines with one copy.
struct RenderedLines {
    std::string_view text;
    const size_t* ends = nullptr;
    size_t count = 0;
    bool newline_ended = false;
    std::string_view line(size_t i) const {
        const size_t begin = i == 0 ? 0 : ends[i - 1];
        return text.substr(begin, ends[i] - begin - (newline_ended ? 1 : 0));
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
    // True when a line given now would not reach the backend (it is counted
    // in linesNotUploaded once given).
    virtual bool uploadsGivenUp() const { return false; }
    // Lets lines still held settle (bounded), so the counts above are the
    // session's before its last line is written.
    virtual void settle() {}
};

// The file options of a logger (Logger::Options): base path, rotation and compression.
struct LogFileOptions {
    std::string base_path;                       // empty: no file sink
    uint64_t max_file_bytes = 64ull * 1024 * 1024;  // 0: never rotate
    uint64_t max_rotated_files = 100;            // 0 acts as 1
    bool compress = true;                        // gzip the newest rotated file
    bool flush_logs_always = false;              // carried only
    int32_t system_sample_rate_ms = 0;           // carried only
};

}  // namespace mervo
