#pragma once
// A log sink that keeps every line in memory, for tests that inspect what was written.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger/logger.h"
#include "json/json.h"

namespace mervo::testing {

struct CapturedLines {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::vector<json::JsonValue> ofType(const std::string& type) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<json::JsonValue> out;
        for (const auto& l : lines) {
            json::JsonValue v = json::parseJson(l);
            if (v["type"].get_string() == type) out.push_back(std::move(v));
        }
        return out;
    }
};

class CaptureSink : public ILogSink {
public:
    explicit CaptureSink(std::shared_ptr<CapturedLines> out) : out_(std::move(out)) {}
    void write(Channel, std::string_view line) override {
        std::lock_guard<std::mutex> lock(out_->mutex);
        out_->lines.emplace_back(line);
    }
    void close() override {}

private:
    std::shared_ptr<CapturedLines> out_;
};

// A logger whose only sink captures into `lines`.
inline std::shared_ptr<Logger> CapturingLogger(const std::shared_ptr<CapturedLines>& lines) {
    auto logger = std::make_shared<Logger>();
    logger->addSink(std::make_unique<CaptureSink>(lines));
    return logger;
}

}  // namespace mervo::testing
