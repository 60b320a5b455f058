/*
 * Samples live metrics of each NVIDIA GPU through the NVML wrappers, which load the library at run
 * time. The constructor initialises the library and fixes the device count once. sampleAll then
 * walks devices 0 to count-1 and fills one DeviceSample per device from independent queries, so a
 * failed query only leaves its own fields as DeviceSample sets them. Power readings above
 * 1,000,000 go through PowerFromReading, whose per-device state in power_ is shared between
 * threads under power_mutex_. The destructor shuts the library down only when the constructor's
 * initialisation succeeded.
 */
#include "backends/nvidia/collectors/nvml_collector.h"

#include <chrono>
#include <limits>

#include "backends/nvidia/collectors/nvml_loader.h"

namespace mervo {
namespace nvidia {

namespace {

using namespace mervo::nvml;

// Steady time, so the interval in a power rate is not moved by changes to the wall clock.
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Saturates instead of wrapping: 5000000000 becomes 4294967295.
uint32_t ClampU32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(v);
}

}  // namespace

NvmlCollector::NvmlCollector() {
    // On failure initialised_ stays false, so sampleAll returns an empty list and the destructor
    // skips Shutdown.
    if (Init() != NVML_SUCCESS) return;
    initialised_ = true;
    unsigned int count = 0;
    // A failed count is treated as no devices. Devices that appear after construction are never
    // sampled.
    if (DeviceGetCount(&count) != NVML_SUCCESS) count = 0;
    device_count_ = count;
}

NvmlCollector::~NvmlCollector() {
    // Pairs the constructor's one successful Init with one Shutdown.
    if (initialised_) Shutdown();
}

bool NvmlCollector::IsAvailable(std::string* error) {
    // Only probes the library: a successful Init is shut down again at once, so nothing stays
    // initialised. error may be null.
    const nvmlReturn_t rc = Init();
    if (rc == NVML_SUCCESS) {
        Shutdown();
        return true;
    }
    if (error) *error = "nvmlInit_v2 failed: " + NvmlErrorToString(rc);
    return false;
}

std::string NvmlCollector::NvmlErrorToString(int result) {
    // text is null when the library or nvmlErrorString is missing, hence the fallback.
    const char* text = ErrorString(static_cast<nvmlReturn_t>(result));
    return text ? std::string(text) : std::string("unknown nvml error");
}

uint32_t NvmlCollector::PowerFromReading(PowerState& state, uint32_t p, int64_t now_ns) {
    // Direct readings return without touching state, so a device whose readings fall back to this
    // range keeps its old counter state.
    if (p <= 1000000u) return p;
    uint32_t out = 0;
    const int64_t elapsed_ns = now_ns - state.previous_ns;
    // No rate on the first counter reading (previous 0), when the counter did not rise, or when
    // less than 1 ms passed, which also keeps elapsed_ms from being zero. Example: previous
    // 2000000 at 0 ns, p 2500000 at 500000000 ns gives elapsed_ms 500 and (500000 * 1000) / 500 =
    // 1000000 mW.
    if (state.previous != 0 && state.previous < p && elapsed_ns > 999999) {
        const uint64_t elapsed_ms = static_cast<uint64_t>(elapsed_ns) / 1000000u;
        out = ClampU32((static_cast<uint64_t>(p) - state.previous) * 1000u / elapsed_ms);
    }
    // State moves to this reading even when no rate was formed, so the next reading is compared
    // with this one.
    state.previous = p;
    state.previous_ns = now_ns;
    return out;
}

std::vector<DeviceSample> NvmlCollector::sampleAll() {
    std::vector<DeviceSample> out;
    // Also covers a failed Init in the constructor.
    if (!initialised_ || device_count_ == 0) return out;
    out.reserve(device_count_);
    for (uint32_t i = 0; i < device_count_; ++i) {
        nvmlDevice_t dev = nullptr;
        // A device whose handle can't be obtained is skipped; s.id is the NVML index, so ids may
        // have gaps.
        if (DeviceGetHandleByIndex(i, &dev) != NVML_SUCCESS) continue;
        DeviceSample s;
        s.id = static_cast<int>(i);

        // Name, UUID and PCI are read into zeroed buffers without testing the result.
        char name[64] = {};
        // Result unchecked: the buffer starts zeroed, so a failure gives an empty name, and the
        // forced last byte bounds a full buffer.
        DeviceGetName(dev, name, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        s.name = name;
        char uuid[80] = {};
        DeviceGetUUID(dev, uuid, sizeof(uuid));
        uuid[sizeof(uuid) - 1] = '\0';
        s.uuid = uuid;
        // Zeroed, so a failed query leaves pci_bus at 0.
        nvmlPciInfo_t pci{};
        DeviceGetPciInfo(dev, &pci);
        s.pci_bus = static_cast<int>(pci.bus);
        s.vendor = "NVIDIA";

        nvmlMemory_t mem{};
        if (DeviceGetMemoryInfo(dev, &mem) == NVML_SUCCESS) {
            s.free_mib = ToMiB(mem.free);
            s.total_mib = ToMiB(mem.total);
            s.used_mib = ToMiB(mem.used);
        }

        nvmlUtilization_t util{};
        if (DeviceGetUtilizationRates(dev, &util) == NVML_SUCCESS) {
            s.util_gpu_pct = util.gpu;
            s.util_mem_pct = util.memory;
        }

        nvmlTemperature_t temp{};
        // The version must be set before the call, since the record is versioned.
        temp.version = kNvmlTemperatureV1;
        temp.sensorType = NVML_TEMPERATURE_GPU;
        if (DeviceGetTemperatureV(dev, &temp) == NVML_SUCCESS) s.temp_c = static_cast<uint32_t>(temp.temperature);

        unsigned int power = 0;
        if (DeviceGetPowerUsage(dev, &power) == NVML_SUCCESS) {
            // The same threshold as PowerFromReading, tested here so the lock is taken only for
            // counter readings.
            if (power <= 1000000u) {
                s.power_mw = power;
            } else {
                std::lock_guard<std::mutex> lock(power_mutex_);
                // power_[i] inserts a zeroed state on a device's first counter reading, so that
                // reading gives 0 mW.
                s.power_mw = PowerFromReading(power_[i], power, SteadyNowNs());
            }
        }

        unsigned int clk = 0;
        if (DeviceGetClockInfo(dev, NVML_CLOCK_GRAPHICS, &clk) == NVML_SUCCESS) s.clk_gfx_mhz = clk;
        clk = 0;
        if (DeviceGetClockInfo(dev, NVML_CLOCK_SM, &clk) == NVML_SUCCESS) s.clk_sm_mhz = clk;
        clk = 0;
        if (DeviceGetClockInfo(dev, NVML_CLOCK_MEM, &clk) == NVML_SUCCESS) s.clk_mem_mhz = clk;

        unsigned long long reasons = 0;
        if (DeviceGetCurrentClocksEventReasons(dev, &reasons) == NVML_SUCCESS) {
            s.throttle_pwr = (reasons & kNvmlClocksEventReasonSwPowerCap) != 0;
            s.throttle_therm = (reasons & kNvmlClocksEventReasonSwThermalSlowdown) != 0;
        }

        unsigned int fan = 0;
        // Only fan 0 is read.
        if (DeviceGetFanSpeed(dev, 0, &fan) == NVML_SUCCESS) s.fan_speed_pct = fan;
        // Copies the GPU temperature; no separate junction sensor is queried.
        s.temp_junction_c = s.temp_c;

        unsigned long long energy_mj = 0;
        // Millijoules to microjoules: 1500 mJ becomes 1500000 uJ.
        if (DeviceGetTotalEnergyConsumption(dev, &energy_mj) == NVML_SUCCESS)
            s.energy_uj = static_cast<uint64_t>(energy_mj) * 1000u;

        unsigned long long n = 0;
        if (DeviceGetMemoryErrorCounter(dev, NVML_MEMORY_ERROR_TYPE_CORRECTED, NVML_VOLATILE_ECC,
                                        NVML_MEMORY_LOCATION_DEVICE_MEMORY, &n) == NVML_SUCCESS)
            s.ecc_corrected = n;
        n = 0;
        if (DeviceGetMemoryErrorCounter(dev, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_VOLATILE_ECC,
                                        NVML_MEMORY_LOCATION_DEVICE_MEMORY, &n) == NVML_SUCCESS)
            s.ecc_uncorrected = n;

        // NVLink counters have no place in DeviceSample or its lines, so they are not queried.

        unsigned int rx = 0, tx = 0;
        // Both directions are queried before either is stored, and each is stored only if its own
        // query succeeded.
        const nvmlReturn_t rx_rc = DeviceGetPcieThroughput(dev, NVML_PCIE_UTIL_RX_BYTES, &rx);
        const nvmlReturn_t tx_rc = DeviceGetPcieThroughput(dev, NVML_PCIE_UTIL_TX_BYTES, &tx);
        // The reading times 1024: 3 becomes 3072.
        if (rx_rc == NVML_SUCCESS) s.pcie_rx_bw_bps = static_cast<uint64_t>(rx) << 10;
        if (tx_rc == NVML_SUCCESS) s.pcie_tx_bw_bps = static_cast<uint64_t>(tx) << 10;

        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace nvidia
}  // namespace mervo
