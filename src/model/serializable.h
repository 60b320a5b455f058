#pragma once
// What a model is to the logger: a line that renders itself, and the channel
// it goes to. Here, below the logger, so that the models need not include it.

#include <string>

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

}  // namespace mervo
