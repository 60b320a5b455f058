// The bounded device collector with an inner collector that blocks until the
// test lets it go: the sampler's stop and every sample come back within their
// bound, the stuck call is counted and said once, a collector made while it
// is stuck starts nothing and reads nothing, and once the call comes back a
// new collector reads again.

#include "sampling/bounded_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/stderr_capture.h"
#include "sampling/capture_sink.h"
#include "sampling/sampler.h"

namespace mervo {
namespace {

// Shared by the test and the inner collectors it makes.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool blocking = false;
    bool entered = false;  // a blocked call is under way
    bool open = false;     // let it go
    int closed = 0;        // inner collectors destroyed (on the reader, in order)
};

class GatedDevices : public ISystemCollector<DeviceSample> {
public:
    explicit GatedDevices(Gate& gate) : gate_(gate) {}
    ~GatedDevices() override {
        std::lock_guard<std::mutex> lock(gate_.mutex);
        ++gate_.closed;
        gate_.cv.notify_all();
    }
    std::vector<DeviceSample> sampleAll() override {
        std::unique_lock<std::mutex> lock(gate_.mutex);
        if (gate_.blocking) {
            gate_.entered = true;
            gate_.cv.notify_all();
            gate_.cv.wait(lock, [&] { return gate_.open; });
        }
        std::vector<DeviceSample> out(1);
        out[0].id = 0;
        return out;
    }

private:
    Gate& gate_;
};

BoundedDeviceCollector::Factory Make(Gate& gate) {
    return [&gate] { return std::make_unique<GatedDevices>(gate); };
}

TEST(BoundedDeviceCollector, AStuckCallIsLeftBehindAndAFreedOneServesAgain) {
    // The stuck reader lets itself go after the call it was stuck in.
    static Gate gate;
    const auto bound = std::chrono::milliseconds(200);
    const std::string stuck_line = "[MERVO] the device metric library gated did not answer within 200 ms";
    const std::string earlier_line = "[MERVO] the device metric library gated has not come back";
    StderrCapture err("/tmp/mervo_bounded_collector_stderr_" + std::to_string(getpid()));

    auto first = std::make_shared<BoundedDeviceCollector>(Make(gate), "gated", bound);
    EXPECT_EQ(first->sampleAll().size(), 1u);
    const uint64_t left_before = BoundedDeviceCollector::CallsLeftBehind();
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.blocking = true;
    }
    // The sampler's pass blocks inside the device library; its stop still returns.
    {
        auto lines = std::make_shared<testing::CapturedLines>();
        Sampler sampler;
        sampler.start("app", "sid", testing::CapturingLogger(lines), first, 10, "n", nullptr);
        {
            std::unique_lock<std::mutex> lock(gate.mutex);
            gate.cv.wait(lock, [&] { return gate.entered; });
        }
        sampler.stop();
    }
    EXPECT_TRUE(first->sampleAll().empty());  // given up: no more samples this session
    EXPECT_EQ(BoundedDeviceCollector::CallsLeftBehind(), left_before + 1);

    // A later session while the call is stuck: nothing started, nothing read, said.
    auto second = std::make_shared<BoundedDeviceCollector>(Make(gate), "gated", bound);
    EXPECT_TRUE(second->sampleAll().empty());
    second.reset();
    first.reset();

    // The call comes back: a new session reads its devices again.
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.blocking = false;
        gate.open = true;
    }
    gate.cv.notify_all();
    {
        // The first session's end comes right after the stuck call on the reader.
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.cv.wait(lock, [&] { return gate.closed == 1; });
    }
    auto third = std::make_shared<BoundedDeviceCollector>(Make(gate), "gated", std::chrono::seconds(60));
    EXPECT_EQ(third->sampleAll().size(), 1u);
    third.reset();

    const std::string text = err.text();
    size_t stuck = 0, earlier = 0;
    for (size_t at = text.find(stuck_line); at != std::string::npos; at = text.find(stuck_line, at + 1)) ++stuck;
    for (size_t at = text.find(earlier_line); at != std::string::npos; at = text.find(earlier_line, at + 1)) ++earlier;
    EXPECT_EQ(stuck, 1u) << text;
    EXPECT_EQ(earlier, 1u) << text;
}

}  // namespace
}  // namespace mervo
