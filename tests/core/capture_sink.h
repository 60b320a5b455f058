/*
 * Collects every line a logger writes into a shared, mutex-guarded list so tests can read the
 * lines back, filter them by their JSON "type" field, or list their types in write order. The sink
 * only forwards each line to the store. The test and the sink both hold the store through a shared
 * pointer, so it stays readable after the logger is gone.
 */
#pragma once
// A log sink that keeps every line it is given, for checking what was written.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/logger/logger.h"
#include "json/json.h"

namespace mervo::testing {

struct CapturedLine {
    Channel channel;
    std::string text;
};

class CaptureStore {
public:
    void add(Channel channel, std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({channel, std::string(line)});
    }
    std::vector<CapturedLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy taken under the lock, so callers can scan it while writes go on.
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // Parsed lines whose "type" is `type`, in write order.
    std::vector<json::JsonValue> ofType(const std::string& type) const {
        std::vector<json::JsonValue> out;
        // Works on a snapshot from lines(), so the lock is not held while each line is parsed.
        for (const auto& l : lines()) {
            json::JsonValue v = json::parseJson(l.text);
            if (v["type"].get_string() == type) out.push_back(std::move(v));
        }
        return out;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(json::parseJson(l.text)["type"].get_string());
        return out;
    }

private:
    // Mutable so the const readers can still lock it.
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

class CaptureSink : public ILogSink {
public:
    explicit CaptureSink(std::shared_ptr<CaptureStore> store) : store_(std::move(store)) {}
    void write(Channel channel, std::string_view line) override { store_->add(channel, line); }
    void close() override {}

private:
    std::shared_ptr<CaptureStore> store_;
};

// A logger whose only sink captures into the returned store.
inline std::shared_ptr<Logger> MakeCapturingLogger(std::shared_ptr<CaptureStore>& store) {
    store = std::make_shared<CaptureStore>();
    auto logger = std::make_shared<Logger>();
    logger->addSink(std::make_unique<CaptureSink>(store));
    return logger;
}

}  // namespace mervo::testing
