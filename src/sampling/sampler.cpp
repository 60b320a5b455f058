/*
 * Runs one sampling thread per session. start stops any earlier thread, takes new arguments,
 * resets the row buffers and batch ids, then runs runLoop_ on a client thread. runLoop_ alternates
 * samplePass_, which appends device and host rows that share one timestamp, with flush_, which
 * writes each non-empty buffer as a batch under the next id. stop clears running_ and wakes the
 * loop, which writes its remaining rows before it ends and is joined. lifecycle_mutex_ orders
 * start against stop, and mutex_ guards only the handover of thread_.
 */
#include "sampling/sampler.h"

#include <chrono>
#include <system_error>

#include "core/logger/logger.h"
#include "core/util/time_utils.h"
#include "model/batch_models.h"
#include "core/util/client_thread.h"
#include "core/util/debug_logger.h"

namespace mervo {

// Stopping here lets the thread write its last rows before the members it uses are destroyed.
Sampler::~Sampler() { stop(); }

void Sampler::start(std::string app, std::string session_id, std::shared_ptr<Logger> logger,
                    std::shared_ptr<ISystemCollector<DeviceSample>> collector, int interval_ms, std::string name,
                    HostCollector* host) {
    std::lock_guard<std::mutex> life(lifecycle_mutex_);
    // Any running thread must be stopped before the fields it reads are overwritten below.
    stopLocked_();
    app_ = std::move(app);
    session_id_ = std::move(session_id);
    logger_ = std::move(logger);
    collector_ = std::move(collector);
    interval_ms_ = interval_ms;
    name_ = std::move(name);
    host_ = host;
    device_rows_.clear();
    host_rows_.clear();
    device_batch_id_ = 0;
    host_batch_id_ = 0;
    // Without a logger, a collector or a positive interval, no thread starts and running_ stays
    // false from stopLocked_.
    if (!logger_ || !collector_ || interval_ms_ <= 0) return;
    // This is set before the thread exists, so the loop's first check of running_ already sees
    // true.
    running_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        thread_ = StartClientThread(ClientStack::Deep, &Sampler::runLoop_, this);
    } catch (const std::system_error& e) {
        running_.store(false);  // no thread to spare: the session goes on without sampling
        DebugLogger::tell("no thread could be started for system sampling (", e.what(), "): no samples are written ",
                          "from \"", name_, "\" on. The process may be at its thread limit (ulimit -u, a ",
                          "container's pids limit).");
    }
}

void Sampler::stop() {
    std::lock_guard<std::mutex> life(lifecycle_mutex_);
    stopLocked_();
}

void Sampler::stopLocked_() {
    {
        // Clearing the flag under the wake mutex means the thread either sees it
        // before it sleeps or is already waiting and gets the notification.
        std::lock_guard<std::mutex> wake(wake_mutex_);
        running_.store(false);
    }
    wake_cv_.notify_all();
    ClientThread t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The handle is moved out under mutex_ so the join below does not hold that mutex.
        t = std::move(thread_);
    }
    if (!t.joinable()) return;
    // Bounded: a session's device collector waits for the device library at
    // most its bound (sampling/bounded_collector.h), so a pass comes back.
    if (t.isCallingThread()) {
        t.detach();
    } else {
        t.join();
    }
}

void Sampler::samplePass_() {
    // One timestamp per pass lets device and host rows of the same pass line up.
    const int64_t t = detail::GetTimestampNs();
    for (const DeviceSample& s : collector_->sampleAll()) {
        DeviceMetricBatchRow r;
        r.ts_ns = t;
        r.device_id = s.id;
        r.gpu_util = s.util_gpu_pct;
        r.mem_util = s.util_mem_pct;
        r.temp_c = s.temp_c;
        r.power_mw = s.power_mw;
        r.used_mib = s.used_mib;
        r.total_mib = s.total_mib;
        r.clock_sm = s.clk_sm_mhz;
        r.fan_speed_pct = s.fan_speed_pct;
        r.temp_mem_c = s.temp_mem_c;
        r.temp_junction_c = s.temp_junction_c;
        r.voltage_mv = s.voltage_mv;
        r.energy_uj = s.energy_uj;
        r.clock_mem = s.clk_mem_mhz;
        r.pcie_bw_bps = s.pcie_rx_bw_bps + s.pcie_tx_bw_bps;
        r.ecc_corrected = s.ecc_corrected;
        r.ecc_uncorrected = s.ecc_uncorrected;
        device_rows_.push_back(r);
    }
    if (host_) {
        const double cpu = host_->sampleCpu();
        const HostMemory mem = ReadHostMemory();
        HostMetricBatchRow h;
        h.ts_ns = t;
        // sampleCpu stays within 0..100, so the product fits 32 bits.
        h.cpu_pct_x100 = static_cast<uint32_t>(static_cast<int64_t>(cpu * 100.0));
        h.ram_used_mib = mem.used_mib;
        h.ram_total_mib = mem.total_mib;
        host_rows_.push_back(h);
    }
}

void Sampler::flush_() {
    if (!device_rows_.empty()) {
        // The id is incremented before the write, so after start the first batch carries id 1.
        ++device_batch_id_;
        model::DeviceMetricBatchModel m(device_rows_, session_id_, device_batch_id_);
        logger_->write(m);
        device_rows_.clear();
    }
    if (!host_rows_.empty()) {
        ++host_batch_id_;
        model::HostMetricBatchModel m(host_rows_, session_id_, host_batch_id_);
        logger_->write(m);
        host_rows_.clear();
    }
}

void Sampler::runLoop_() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(static_cast<int64_t>(interval_ms_));
    // The first pass runs at once, and each later pass waits for the next multiple of the period.
    auto next = clock::now() + period;
    int passes = 0;
    while (running_.load()) {
        samplePass_();
        // With a 250 ms interval, batches are written about once a second, or sooner once the
        // buffer passes 2047 device rows.
        if (++passes >= kPassesPerBatch || device_rows_.size() > kMaxDeviceRows) {
            flush_();
            passes = 0;
        }
        {
            std::unique_lock<std::mutex> wake(wake_mutex_);
            wake_cv_.wait_until(wake, next, [this] { return !running_.load(); });
        }
        // Adding to the deadline instead of to now keeps the schedule from drifting. After an
        // overrun, wait_until returns at once and the loop catches up.
        next += period;
    }
    // This writes the rows gathered since the last batch once stop has cleared running_.
    flush_();
}

}  // namespace mervo
