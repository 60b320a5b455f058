// Stand-in libnvidia-ml.so.1: the NVML calls of the device collector, answered
// from the per-device value table of the simulator core.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "backends/nvidia/collectors/nvml_api.h"
#include "core.h"

using namespace mervo::nvml;
using simgpu::Call;

// Returns 0 when initialization may proceed; any other value is handed back as the NVML error, and
// the init count is then left unchanged.
extern "C" int simgpu_internal_nvml_init_result(void);

namespace {

// Counts successful nvmlInit_v2 calls not yet matched by nvmlShutdown. Every query except
// nvmlErrorString refuses with NVML_ERROR_UNINITIALIZED while it is zero or below.
std::atomic<int> g_initCount{0};

// Device handles are 1-based indices, so a null handle stays invalid.
int IndexOf(nvmlDevice_t dev) { return static_cast<int>(reinterpret_cast<uintptr_t>(dev)) - 1; }

// Reads `key` from the device's numeric NVML table. A key the device lacks reads as 0. `ok`
// receives whatever simgpu::ForPhysicalDevice returns; the value stays 0 when that callback never
// runs.
uint64_t Value(int index, const char* key, bool* ok) {
  uint64_t v = 0;
  *ok = simgpu::ForPhysicalDevice(index, [&](simgpu::Device& d) {
    auto it = d.nvml.num.find(key);
    if (it != d.nvml.num.end()) v = it->second;
  });
  return v;
}

// Shared front for every per-device query, with checks in a fixed order: a failure the core's Call
// reports, then initialization, then the handle's range. The body runs only when all of these
// pass, and receives a valid 0-based index.
template <class F>
nvmlReturn_t DeviceCall(const char* name, nvmlDevice_t dev, F&& body) {
  // Handle 1 gives index 0. A null handle gives -1, which the range check below rejects.
  int index = IndexOf(dev);
  Call c = Call::ForDevice(name, index);
  // The core's failed()/injected() pair takes precedence over every other check, so a device call
  // can fail this way even before nvmlInit_v2.
  if (c.failed()) return c.done(static_cast<nvmlReturn_t>(c.injected()));
  if (g_initCount.load() <= 0) return c.done(NVML_ERROR_UNINITIALIZED);
  if (index < 0 || index >= simgpu::PhysicalDeviceCount()) return c.done(NVML_ERROR_INVALID_ARGUMENT);
  return c.done(body(index));
}

}  // namespace

extern "C" {

// Initialization is counted rather than flagged. Two successful inits need two shutdowns before
// queries start failing again.
nvmlReturn_t nvmlInit_v2(void) {
  Call c("nvmlInit_v2");
  if (c.failed()) return c.done(static_cast<nvmlReturn_t>(c.injected()));
  if (int r = simgpu_internal_nvml_init_result()) return c.done(static_cast<nvmlReturn_t>(r));
  ++g_initCount;
  return c.done(NVML_SUCCESS);
}

nvmlReturn_t nvmlShutdown(void) {
  Call c("nvmlShutdown");
  if (c.failed()) return c.done(static_cast<nvmlReturn_t>(c.injected()));
  int n = g_initCount.load();
  // Decrements only a positive count. A failed compare_exchange_weak reloads `n`, so concurrent
  // shutdowns never drive the count below zero. For example, count 2 becomes 1 and returns
  // SUCCESS; count 0 stays 0 and returns UNINITIALIZED.
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
  }
  return c.done(n > 0 ? NVML_SUCCESS : NVML_ERROR_UNINITIALIZED);
}

// Any code outside these cases reads as "Unknown Error".
const char* nvmlErrorString(nvmlReturn_t result) {
  switch (result) {
    case NVML_SUCCESS: return "Success";
    case NVML_ERROR_UNINITIALIZED: return "Uninitialized";
    case NVML_ERROR_INVALID_ARGUMENT: return "Invalid Argument";
    case NVML_ERROR_NOT_SUPPORTED: return "Not Supported";
    case NVML_ERROR_NO_PERMISSION: return "Insufficient Permissions";
    case NVML_ERROR_NOT_FOUND: return "Not Found";
    case NVML_ERROR_INSUFFICIENT_SIZE: return "Insufficient Size";
    case NVML_ERROR_DRIVER_NOT_LOADED: return "Driver Not Loaded";
    case NVML_ERROR_TIMEOUT: return "Timeout";
    case NVML_ERROR_LIBRARY_NOT_FOUND: return "NVML Shared Library Not Found";
    case NVML_ERROR_FUNCTION_NOT_FOUND: return "Function Not Found";
    case NVML_ERROR_GPU_IS_LOST: return "GPU is lost";
    default: return "Unknown Error";
  }
}

// The system's driver, as a driver of this toolkit's release reports it. NVML
// declares these for no device; the declarations are the simulator's own.
constexpr char kDriverVersion[] = "580.65.06";
constexpr char kDriverBranch[] = "r580_00";
constexpr unsigned kDriverVersionBufferSize = 80;  // NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE

// The layout a caller of nvmlSystemGetDriverBranch must pass: a version word followed by the
// branch text buffer.
struct SystemDriverBranchInfo {
  unsigned int version;  // sizeof | 1 << 24
  char branch[kDriverVersionBufferSize];
};
// The size sits in the low bits and bit 24 is set. With a 4-byte unsigned the struct is 84 bytes,
// so the expected word is 0x01000054. Any other value in info->version is refused.
constexpr unsigned kDriverBranchInfoVersion = unsigned(sizeof(SystemDriverBranchInfo)) | (1u << 24);

nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
  Call c("nvmlSystemGetDriverVersion", "%u", length);
  if (c.failed()) return c.done(static_cast<nvmlReturn_t>(c.injected()));
  if (g_initCount.load() <= 0) return c.done(NVML_ERROR_UNINITIALIZED);
  if (!version) return c.done(NVML_ERROR_INVALID_ARGUMENT);
  // sizeof counts the terminator, so the 9-character version needs a length of 10. A length of 9
  // fails.
  if (length < sizeof kDriverVersion) return c.done(NVML_ERROR_INSUFFICIENT_SIZE);
  std::memcpy(version, kDriverVersion, sizeof kDriverVersion);
  return c.done(NVML_SUCCESS);
}

nvmlReturn_t nvmlSystemGetDriverBranch(SystemDriverBranchInfo* info, unsigned int length) {
  Call c("nvmlSystemGetDriverBranch", "%u", length);
  if (c.failed()) return c.done(static_cast<nvmlReturn_t>(c.injected()));
  if (g_initCount.load() <= 0) return c.done(NVML_ERROR_UNINITIALIZED);
  if (!info) return c.done(NVML_ERROR_INVALID_ARGUMENT);
  if (info->version != kDriverBranchInfoVersion) return c.done(NVML_ERROR_ARGUMENT_VERSION_MISMATCH);
  // The length is checked against the branch text including its terminator, and the text is then
  // copied into info->branch.
  if (length < sizeof kDriverBranch) return c.done(NVML_ERROR_INSUFFICIENT_SIZE);
  std::memcpy(info->branch, kDriverBranch, sizeof kDriverBranch);
  return c.done(NVML_SUCCESS);
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* count) {
  Call c("nvmlDeviceGetCount_v2");
  if (c.failed()) return c.done(static_cast<nvmlReturn_t>(c.injected()));
  if (g_initCount.load() <= 0) return c.done(NVML_ERROR_UNINITIALIZED);
  if (!count) return c.done(NVML_ERROR_INVALID_ARGUMENT);
  *count = static_cast<unsigned int>(simgpu::PhysicalDeviceCount());
  return c.done(NVML_SUCCESS);
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  Call c = Call::ForDevice("nvmlDeviceGetHandleByIndex_v2", static_cast<int>(index));
  if (c.failed()) return c.done(static_cast<nvmlReturn_t>(c.injected()));
  if (g_initCount.load() <= 0) return c.done(NVML_ERROR_UNINITIALIZED);
  // Indices run from 0 to count-1. A null output pointer is rejected together with an out-of-range
  // index.
  if (!device || index >= static_cast<unsigned int>(simgpu::PhysicalDeviceCount())) return c.done(NVML_ERROR_INVALID_ARGUMENT);
  *device = reinterpret_cast<nvmlDevice_t>(static_cast<uintptr_t>(index) + 1);
  return c.done(NVML_SUCCESS);
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t dev, char* name, unsigned int length) {
  return DeviceCall("nvmlDeviceGetName", dev, [&](int i) {
    std::string n;
    simgpu::ForPhysicalDevice(i, [&](simgpu::Device& d) { n = d.nvml.name; });
    // The buffer must exceed the name's length so the terminator fits: an 8-character name needs
    // length 9 or more. A null buffer is also reported as insufficient size.
    if (!name || length <= n.size()) return NVML_ERROR_INSUFFICIENT_SIZE;
    std::memcpy(name, n.c_str(), n.size() + 1);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t dev, char* uuid, unsigned int length) {
  return DeviceCall("nvmlDeviceGetUUID", dev, [&](int i) {
    std::string u;
    simgpu::ForPhysicalDevice(i, [&](simgpu::Device& d) { u = d.nvml.uuid; });
    // The same sizing rule as the name: the UUID text plus its terminator must fit in `length`.
    if (!uuid || length <= u.size()) return NVML_ERROR_INSUFFICIENT_SIZE;
    std::memcpy(uuid, u.c_str(), u.size() + 1);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t dev, nvmlPciInfo_t* pci) {
  return DeviceCall("nvmlDeviceGetPciInfo_v3", dev, [&](int i) {
    if (!pci) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    *pci = nvmlPciInfo_t{};
    pci->bus = static_cast<unsigned int>(Value(i, "pci_bus", &ok));
    // The bus number is written as two hex digits. For example, bus 0x3B gives "00000000:3B:00.0"
    // here and "0000:3B:00.0" in the legacy field.
    std::snprintf(pci->busId, sizeof pci->busId, "00000000:%02X:00.0", pci->bus);
    std::snprintf(pci->busIdLegacy, sizeof pci->busIdLegacy, "0000:%02X:00.0", pci->bus);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t dev, nvmlMemory_t* memory) {
  return DeviceCall("nvmlDeviceGetMemoryInfo", dev, [&](int i) {
    if (!memory) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    // Each of the three figures is read independently from the table, so nothing forces free +
    // used to equal total.
    memory->total = Value(i, "memory_total", &ok);
    memory->free = Value(i, "memory_free", &ok);
    memory->used = Value(i, "memory_used", &ok);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t dev, nvmlUtilization_t* utilization) {
  return DeviceCall("nvmlDeviceGetUtilizationRates", dev, [&](int i) {
    if (!utilization) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    utilization->gpu = static_cast<unsigned int>(Value(i, "util_gpu", &ok));
    utilization->memory = static_cast<unsigned int>(Value(i, "util_mem", &ok));
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetTemperatureV(nvmlDevice_t dev, nvmlTemperature_t* t) {
  return DeviceCall("nvmlDeviceGetTemperatureV", dev, [&](int i) {
    if (!t) return NVML_ERROR_INVALID_ARGUMENT;
    // The caller must have set the version field; otherwise no temperature is written.
    if (t->version != kNvmlTemperatureV1) return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    // Only the GPU sensor is simulated.
    if (t->sensorType != NVML_TEMPERATURE_GPU) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    t->temperature = static_cast<int>(Value(i, "temperature", &ok));
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t dev, unsigned int* power) {
  return DeviceCall("nvmlDeviceGetPowerUsage", dev, [&](int i) {
    if (!power) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    *power = static_cast<unsigned int>(Value(i, "power", &ok));
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t dev, nvmlClockType_t type, unsigned int* clock) {
  return DeviceCall("nvmlDeviceGetClockInfo", dev, [&](int i) {
    if (!clock) return NVML_ERROR_INVALID_ARGUMENT;
    // Each of the three supported clock types maps to its own table key. Any other type has no key
    // and is reported as not supported.
    const char* key = type == NVML_CLOCK_GRAPHICS ? "clock_graphics"
                      : type == NVML_CLOCK_SM     ? "clock_sm"
                      : type == NVML_CLOCK_MEM    ? "clock_mem"
                                                  : nullptr;
    if (!key) return NVML_ERROR_NOT_SUPPORTED;
    bool ok;
    *clock = static_cast<unsigned int>(Value(i, key, &ok));
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t dev, unsigned long long* reasons) {
  return DeviceCall("nvmlDeviceGetCurrentClocksEventReasons", dev, [&](int i) {
    if (!reasons) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    *reasons = Value(i, "clocks_event_reasons", &ok);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetFanSpeed_v2(nvmlDevice_t dev, unsigned int fan, unsigned int* speed) {
  return DeviceCall("nvmlDeviceGetFanSpeed_v2", dev, [&](int i) {
    // Only fan 0 exists on a simulated device.
    if (!speed || fan != 0) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    *speed = static_cast<unsigned int>(Value(i, "fan_speed", &ok));
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t dev, unsigned long long* energy) {
  return DeviceCall("nvmlDeviceGetTotalEnergyConsumption", dev, [&](int i) {
    if (!energy) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    *energy = Value(i, "energy", &ok);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetMemoryErrorCounter(nvmlDevice_t dev, nvmlMemoryErrorType_t errorType,
                                             nvmlEccCounterType_t, nvmlMemoryLocation_t, unsigned long long* count) {
  return DeviceCall("nvmlDeviceGetMemoryErrorCounter", dev, [&](int i) {
    if (!count) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    *count = Value(i, errorType == NVML_MEMORY_ERROR_TYPE_CORRECTED ? "ecc_corrected" : "ecc_uncorrected", &ok);
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t dev, int valuesCount, nvmlFieldValue_t* values) {
  return DeviceCall("nvmlDeviceGetFieldValues", dev, [&](int i) {
    if (!values || valuesCount < 0) return NVML_ERROR_INVALID_ARGUMENT;
    // Each entry gets its own result, while the call as a whole returns SUCCESS even when entries
    // fail. A count of 0 touches nothing.
    for (int k = 0; k < valuesCount; ++k) {
      nvmlFieldValue_t& v = values[k];
      int fieldResult = 0;
      simgpu::ForPhysicalDevice(i, [&](simgpu::Device& d) {
        // A nonzero per-field result set in the device's table overrides normal handling of that
        // field id. A 0 there means no override.
        auto it = d.nvml.fieldResult.find(v.fieldId);
        if (it != d.nvml.fieldResult.end()) fieldResult = it->second;
      });
      bool ok;
      // The value type is set on every entry, including those whose result is an error.
      v.valueType = NVML_VALUE_TYPE_UNSIGNED_LONG_LONG;
      if (fieldResult != 0) {
        v.nvmlReturn = static_cast<nvmlReturn_t>(fieldResult);
      } else if (v.fieldId == kNvmlFiDevNvlinkThroughputDataRx) {
        v.nvmlReturn = NVML_SUCCESS;
        v.value.ullVal = Value(i, "nvlink_rx", &ok);
      } else if (v.fieldId == kNvmlFiDevNvlinkThroughputDataTx) {
        v.nvmlReturn = NVML_SUCCESS;
        v.value.ullVal = Value(i, "nvlink_tx", &ok);
      } else {
        v.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
      }
    }
    return NVML_SUCCESS;
  });
}

nvmlReturn_t nvmlDeviceGetPcieThroughput(nvmlDevice_t dev, nvmlPcieUtilCounter_t counter, unsigned int* value) {
  return DeviceCall("nvmlDeviceGetPcieThroughput", dev, [&](int i) {
    if (!value) return NVML_ERROR_INVALID_ARGUMENT;
    bool ok;
    *value = static_cast<unsigned int>(
        Value(i, counter == NVML_PCIE_UTIL_RX_BYTES ? "pcie_rx" : "pcie_tx", &ok));
    return NVML_SUCCESS;
  });
}

}  // extern "C"
