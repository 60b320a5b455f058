// Our own declarations of the NVML types and functions the device collector
// uses. NVML is not part of the CUDA toolkit: the library is loaded at run time
// (nvml_loader.h), so only the ABI of these few calls matters here.
#pragma once

#include <cstdint>

namespace mervo::nvml {

// Result codes of every wrapper. Invoke in nvml_loader.cpp also returns
// NVML_ERROR_LIBRARY_NOT_FOUND and NVML_ERROR_FUNCTION_NOT_FOUND itself when the library or an
// entry point is missing. The collector only ever tests for NVML_SUCCESS.
enum nvmlReturn_t : int {
  NVML_SUCCESS = 0,
  NVML_ERROR_UNINITIALIZED = 1,
  NVML_ERROR_INVALID_ARGUMENT = 2,
  NVML_ERROR_NOT_SUPPORTED = 3,
  NVML_ERROR_NO_PERMISSION = 4,
  NVML_ERROR_ALREADY_INITIALIZED = 5,
  NVML_ERROR_NOT_FOUND = 6,
  NVML_ERROR_INSUFFICIENT_SIZE = 7,
  NVML_ERROR_INSUFFICIENT_POWER = 8,
  NVML_ERROR_DRIVER_NOT_LOADED = 9,
  NVML_ERROR_TIMEOUT = 10,
  NVML_ERROR_IRQ_ISSUE = 11,
  NVML_ERROR_LIBRARY_NOT_FOUND = 12,
  NVML_ERROR_FUNCTION_NOT_FOUND = 13,
  NVML_ERROR_CORRUPTED_INFOROM = 14,
  NVML_ERROR_GPU_IS_LOST = 15,
  NVML_ERROR_ARGUMENT_VERSION_MISMATCH = 25,
  NVML_ERROR_UNKNOWN = 999,
};

// Never completed here, so a device handle can only come from DeviceGetHandleByIndex and is only
// passed back to the library.
struct nvmlDevice_st;
using nvmlDevice_t = nvmlDevice_st*;

// Sizes in bytes; sampleAll shifts each right by 20 for MiB, so a total of 8589934592 bytes
// becomes 8192.
struct nvmlMemory_t {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// Percentages, copied unchanged into util_gpu_pct and util_mem_pct.
struct nvmlUtilization_t {
  unsigned int gpu;
  unsigned int memory;
};

// Version 3 of the PCI record.
struct nvmlPciInfo_t {
  // The library writes this record through a pointer, so field order and array sizes decide where
  // each value lands; the collector reads only bus.
  char busIdLegacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pciDeviceId;
  unsigned int pciSubSystemId;
  char busId[32];
};

// The one sensor sampleAll asks for.
enum nvmlTemperatureSensors_t : int { NVML_TEMPERATURE_GPU = 0 };

// Version 1 of the versioned temperature record (12 bytes).
struct nvmlTemperature_t {
  // sampleAll sets version and sensorType before the call, and reads temperature back.
  unsigned int version;
  nvmlTemperatureSensors_t sensorType;
  int temperature;
};
// The record size sits in the low bits and the version at bit 24: 12 | 16777216 gives 16777228,
// which sampleAll puts in version.
inline constexpr unsigned int kNvmlTemperatureV1 = static_cast<unsigned int>(sizeof(nvmlTemperature_t)) | (1u << 24);

// sampleAll reads the graphics, SM and memory clocks, each into its own field.
enum nvmlClockType_t : int { NVML_CLOCK_GRAPHICS = 0, NVML_CLOCK_SM = 1, NVML_CLOCK_MEM = 2, NVML_CLOCK_VIDEO = 3 };

// sampleAll reads the corrected and uncorrected counts.
enum nvmlMemoryErrorType_t : int { NVML_MEMORY_ERROR_TYPE_CORRECTED = 0, NVML_MEMORY_ERROR_TYPE_UNCORRECTED = 1 };
// sampleAll uses the volatile counter in both ECC queries.
enum nvmlEccCounterType_t : int { NVML_VOLATILE_ECC = 0, NVML_AGGREGATE_ECC = 1 };
// Both ECC queries count errors in device memory.
enum nvmlMemoryLocation_t : int {
  NVML_MEMORY_LOCATION_L1_CACHE = 0,
  NVML_MEMORY_LOCATION_L2_CACHE = 1,
  NVML_MEMORY_LOCATION_DEVICE_MEMORY = 2,
};

// sampleAll queries both directions and multiplies each reading by 1024 (a shift by 10) before
// storing it.
enum nvmlPcieUtilCounter_t : int { NVML_PCIE_UTIL_TX_BYTES = 0, NVML_PCIE_UTIL_RX_BYTES = 1 };

enum nvmlValueType_t : int {
  NVML_VALUE_TYPE_DOUBLE = 0,
  NVML_VALUE_TYPE_UNSIGNED_INT = 1,
  NVML_VALUE_TYPE_UNSIGNED_LONG = 2,
  NVML_VALUE_TYPE_UNSIGNED_LONG_LONG = 3,
  NVML_VALUE_TYPE_SIGNED_LONG_LONG = 4,
  NVML_VALUE_TYPE_SIGNED_INT = 5,
};

// Which member is meaningful is given by valueType in the enclosing nvmlFieldValue_t.
union nvmlValue_t {
  double dVal;
  int siVal;
  unsigned int uiVal;
  unsigned long ulVal;
  unsigned long long ullVal;
  signed long long sllVal;
  unsigned short usVal;
};

// nvmlReturn is the result for this one field, separate from the result of the call that fills the
// array.
struct nvmlFieldValue_t {
  unsigned int fieldId;
  unsigned int scopeId;
  long long timestamp;
  long long latencyUsec;
  nvmlValueType_t valueType;
  nvmlReturn_t nvmlReturn;
  nvmlValue_t value;
};

// Field ids of the NVLink data counters (KiB, summed over links).
inline constexpr unsigned int kNvmlFiDevNvlinkThroughputDataTx = 138;
inline constexpr unsigned int kNvmlFiDevNvlinkThroughputDataRx = 139;

// Clock event reason bits.
inline constexpr unsigned long long kNvmlClocksEventReasonSwPowerCap = 0x4ull;
// sampleAll tests this bit and the power cap bit in the reason mask to set throttle_therm and
// throttle_pwr.
inline constexpr unsigned long long kNvmlClocksEventReasonSwThermalSlowdown = 0x20ull;

// Function types of the library entry points (C linkage in libnvidia-ml.so.1).
extern "C" {
using nvmlInit_v2_fn = nvmlReturn_t (*)();
using nvmlShutdown_fn = nvmlReturn_t (*)();
using nvmlErrorString_fn = const char* (*)(nvmlReturn_t);
using nvmlDeviceGetCount_v2_fn = nvmlReturn_t (*)(unsigned int*);
using nvmlDeviceGetHandleByIndex_v2_fn = nvmlReturn_t (*)(unsigned int, nvmlDevice_t*);
using nvmlDeviceGetName_fn = nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned int);
using nvmlDeviceGetUUID_fn = nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned int);
using nvmlDeviceGetPciInfo_v3_fn = nvmlReturn_t (*)(nvmlDevice_t, nvmlPciInfo_t*);
using nvmlDeviceGetMemoryInfo_fn = nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*);
using nvmlDeviceGetUtilizationRates_fn = nvmlReturn_t (*)(nvmlDevice_t, nvmlUtilization_t*);
using nvmlDeviceGetTemperatureV_fn = nvmlReturn_t (*)(nvmlDevice_t, nvmlTemperature_t*);
using nvmlDeviceGetPowerUsage_fn = nvmlReturn_t (*)(nvmlDevice_t, unsigned int*);
using nvmlDeviceGetClockInfo_fn = nvmlReturn_t (*)(nvmlDevice_t, nvmlClockType_t, unsigned int*);
using nvmlDeviceGetCurrentClocksEventReasons_fn = nvmlReturn_t (*)(nvmlDevice_t, unsigned long long*);
using nvmlDeviceGetFanSpeed_v2_fn = nvmlReturn_t (*)(nvmlDevice_t, unsigned int, unsigned int*);
using nvmlDeviceGetTotalEnergyConsumption_fn = nvmlReturn_t (*)(nvmlDevice_t, unsigned long long*);
using nvmlDeviceGetMemoryErrorCounter_fn = nvmlReturn_t (*)(nvmlDevice_t, nvmlMemoryErrorType_t, nvmlEccCounterType_t,
                                                            nvmlMemoryLocation_t, unsigned long long*);
using nvmlDeviceGetFieldValues_fn = nvmlReturn_t (*)(nvmlDevice_t, int, nvmlFieldValue_t*);
using nvmlDeviceGetPcieThroughput_fn = nvmlReturn_t (*)(nvmlDevice_t, nvmlPcieUtilCounter_t, unsigned int*);
}

}  // namespace mervo::nvml
