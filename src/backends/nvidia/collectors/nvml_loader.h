// Run-time access to NVML. libnvidia-ml.so.1 is opened once, on the first call
// of any function here (thread-safe), and never closed. Every wrapper returns
// NVML_ERROR_LIBRARY_NOT_FOUND (12) when the library cannot be opened and
// NVML_ERROR_FUNCTION_NOT_FOUND (13) when it lacks the entry point.
#pragma once

#include "backends/nvidia/collectors/nvml_api.h"

namespace mervo::nvml {

// True once libnvidia-ml.so.1 has been opened.
bool LibraryAvailable();

nvmlReturn_t Init();      // nvmlInit_v2
nvmlReturn_t Shutdown();  // nvmlShutdown
// nvmlErrorString; nullptr when the library or the function is missing.
const char* ErrorString(nvmlReturn_t result);
nvmlReturn_t DeviceGetCount(unsigned int* count);                          // nvmlDeviceGetCount_v2
nvmlReturn_t DeviceGetHandleByIndex(unsigned int index, nvmlDevice_t* dev);  // nvmlDeviceGetHandleByIndex_v2
nvmlReturn_t DeviceGetName(nvmlDevice_t dev, char* name, unsigned int length);
nvmlReturn_t DeviceGetUUID(nvmlDevice_t dev, char* uuid, unsigned int length);
nvmlReturn_t DeviceGetPciInfo(nvmlDevice_t dev, nvmlPciInfo_t* pci);  // nvmlDeviceGetPciInfo_v3
nvmlReturn_t DeviceGetMemoryInfo(nvmlDevice_t dev, nvmlMemory_t* memory);
nvmlReturn_t DeviceGetUtilizationRates(nvmlDevice_t dev, nvmlUtilization_t* utilization);
nvmlReturn_t DeviceGetTemperatureV(nvmlDevice_t dev, nvmlTemperature_t* temperature);
nvmlReturn_t DeviceGetPowerUsage(nvmlDevice_t dev, unsigned int* milliwatts);
nvmlReturn_t DeviceGetClockInfo(nvmlDevice_t dev, nvmlClockType_t type, unsigned int* mhz);
nvmlReturn_t DeviceGetCurrentClocksEventReasons(nvmlDevice_t dev, unsigned long long* reasons);
nvmlReturn_t DeviceGetFanSpeed(nvmlDevice_t dev, unsigned int fan, unsigned int* speed);  // nvmlDeviceGetFanSpeed_v2
nvmlReturn_t DeviceGetTotalEnergyConsumption(nvmlDevice_t dev, unsigned long long* millijoules);
nvmlReturn_t DeviceGetMemoryErrorCounter(nvmlDevice_t dev, nvmlMemoryErrorType_t errorType,
                                         nvmlEccCounterType_t counterType, nvmlMemoryLocation_t location,
                                         unsigned long long* count);
nvmlReturn_t DeviceGetFieldValues(nvmlDevice_t dev, int count, nvmlFieldValue_t* values);
nvmlReturn_t DeviceGetPcieThroughput(nvmlDevice_t dev, nvmlPcieUtilCounter_t counter, unsigned int* value);

}  // namespace mervo::nvml

namespace mervo::nvidia {

// The same entry points as a table of function pointers named like NVML's own.
// LoadNvml() is null when libnvidia-ml.so.1 cannot be opened; a member is null
// when the library lacks that function. Loaded once, never unloaded.
struct NvmlApi {
  nvml::nvmlInit_v2_fn nvmlInit_v2;
  nvml::nvmlShutdown_fn nvmlShutdown;
  nvml::nvmlErrorString_fn nvmlErrorString;
  nvml::nvmlDeviceGetCount_v2_fn nvmlDeviceGetCount_v2;
  nvml::nvmlDeviceGetHandleByIndex_v2_fn nvmlDeviceGetHandleByIndex_v2;
  nvml::nvmlDeviceGetName_fn nvmlDeviceGetName;
  nvml::nvmlDeviceGetUUID_fn nvmlDeviceGetUUID;
  nvml::nvmlDeviceGetPciInfo_v3_fn nvmlDeviceGetPciInfo_v3;
  nvml::nvmlDeviceGetMemoryInfo_fn nvmlDeviceGetMemoryInfo;
  nvml::nvmlDeviceGetUtilizationRates_fn nvmlDeviceGetUtilizationRates;
  nvml::nvmlDeviceGetTemperatureV_fn nvmlDeviceGetTemperatureV;
  nvml::nvmlDeviceGetPowerUsage_fn nvmlDeviceGetPowerUsage;
  nvml::nvmlDeviceGetClockInfo_fn nvmlDeviceGetClockInfo;
  nvml::nvmlDeviceGetCurrentClocksEventReasons_fn nvmlDeviceGetCurrentClocksEventReasons;
  nvml::nvmlDeviceGetFanSpeed_v2_fn nvmlDeviceGetFanSpeed_v2;
  nvml::nvmlDeviceGetTotalEnergyConsumption_fn nvmlDeviceGetTotalEnergyConsumption;
  nvml::nvmlDeviceGetMemoryErrorCounter_fn nvmlDeviceGetMemoryErrorCounter;
  nvml::nvmlDeviceGetFieldValues_fn nvmlDeviceGetFieldValues;
  nvml::nvmlDeviceGetPcieThroughput_fn nvmlDeviceGetPcieThroughput;
};
const NvmlApi* LoadNvml();

}  // namespace mervo::nvidia
