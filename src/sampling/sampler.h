#pragma once
// The periodic device and host sampler: one thread that reads the device
// collector and the host collector every interval and writes the rows as
// "device_metric_batch" / "host_metric_batch" lines every fourth pass.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util/client_thread.h"
#include "model/batch_rows.h"
#include "sampling/collectors.h"
#include "sampling/host_collector.h"

namespace mervo {

class Logger;

class Sampler {
public:
    Sampler() = default;
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // Stops a running thread first, then keeps the arguments (the host collector
    // is borrowed) and starts a thread only with a logger, a collector and a
    // positive interval. Batch ids start again at 1.
    void start(std::string app, std::string session_id, std::shared_ptr<Logger> logger,
               std::shared_ptr<ISystemCollector<DeviceSample>> collector, int interval_ms, std::string name,
               HostCollector* host);

    // Wakes and joins the thread, which writes its remaining rows first.
    void stop();

    bool isRunning() const { return running_.load(); }

    // A flush happens every this many passes, or earlier above this many device rows.
    static constexpr int kPassesPerBatch = 4;
    static constexpr size_t kMaxDeviceRows = 2047;

private:
    void stopLocked_();
    void runLoop_();
    void samplePass_();
    void flush_();

    std::atomic<bool> running_{false};
    std::mutex mutex_;  // guards thread_
    ClientThread thread_;
    // Serialises start and stop against each other.
    std::mutex lifecycle_mutex_;
    // Lets stop wake the thread from its sleep.
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;

    std::string app_;
    std::string session_id_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<ISystemCollector<DeviceSample>> collector_;
    HostCollector* host_ = nullptr;
    std::string name_;
    int interval_ms_ = 0;
    std::vector<DeviceMetricBatchRow> device_rows_;
    uint64_t device_batch_id_ = 0;
    std::vector<HostMetricBatchRow> host_rows_;
    uint64_t host_batch_id_ = 0;
};

}  // namespace mervo
