/*
 * Loads the NVML shared library on first use and exposes its entry points as plain functions. Lib
 * builds one static Table holding the library handle and a pointer per looked-up symbol. Each
 * wrapper hands its pointer to Invoke, which returns an NVML error code instead of calling when
 * the library or the symbol is missing. LoadNvml copies the same pointers into an NvmlApi for
 * callers that want the table itself, or gives nullptr when the library did not load.
 */
#include "backends/nvidia/collectors/nvml_loader.h"

#include <dlfcn.h>

#include "core/util/loader_calls.h"

namespace mervo::nvml {

// A null pointer means the symbol was not found; a null handle means every pointer is null.
struct Table {
  void* handle = nullptr;
  nvmlInit_v2_fn init = nullptr;
  nvmlShutdown_fn shutdown = nullptr;
  nvmlErrorString_fn errorString = nullptr;
  nvmlDeviceGetCount_v2_fn getCount = nullptr;
  nvmlDeviceGetHandleByIndex_v2_fn getHandle = nullptr;
  nvmlDeviceGetName_fn getName = nullptr;
  nvmlDeviceGetUUID_fn getUuid = nullptr;
  nvmlDeviceGetPciInfo_v3_fn getPci = nullptr;
  nvmlDeviceGetMemoryInfo_fn getMemory = nullptr;
  nvmlDeviceGetUtilizationRates_fn getUtilization = nullptr;
  nvmlDeviceGetTemperatureV_fn getTemperature = nullptr;
  nvmlDeviceGetPowerUsage_fn getPower = nullptr;
  nvmlDeviceGetClockInfo_fn getClock = nullptr;
  nvmlDeviceGetCurrentClocksEventReasons_fn getClockReasons = nullptr;
  nvmlDeviceGetFanSpeed_v2_fn getFan = nullptr;
  nvmlDeviceGetTotalEnergyConsumption_fn getEnergy = nullptr;
  nvmlDeviceGetMemoryErrorCounter_fn getEcc = nullptr;
  nvmlDeviceGetFieldValues_fn getFields = nullptr;
  nvmlDeviceGetPcieThroughput_fn getPcie = nullptr;
};
const Table& Lib();

namespace {

// dlsym gives an untyped pointer that is cast to the entry's function type; a missing symbol
// stores null.
template <class F>
void Resolve(void* handle, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

// Opened once; the handle is never closed, so the pointers stay valid until exit.
const Table& Lib() {
  // A function-local static is initialised once, even when threads race to it, so the first caller
  // of any wrapper does the dlopen and every later call reuses the table.
  static const Table table = [] {
    Table t;
    {
      // The loader call object lives only for the dlopen; the symbol lookups below run after it is
      // gone.
      const core::LoaderCall call(core::LoaderCall::WhileForking::Wait);
      // RTLD_NOW resolves the library's own symbols at load, and RTLD_LOCAL keeps them out of the
      // global symbol namespace.
      t.handle = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    }
    // Without the library the table stays all null and every wrapper returns
    // NVML_ERROR_LIBRARY_NOT_FOUND.
    if (!t.handle) return t;
    // Each lookup is independent: one missing entry point disables only its own wrapper, which
    // then returns NVML_ERROR_FUNCTION_NOT_FOUND.
    Resolve(t.handle, "nvmlInit_v2", &t.init);
    Resolve(t.handle, "nvmlShutdown", &t.shutdown);
    Resolve(t.handle, "nvmlErrorString", &t.errorString);
    Resolve(t.handle, "nvmlDeviceGetCount_v2", &t.getCount);
    Resolve(t.handle, "nvmlDeviceGetHandleByIndex_v2", &t.getHandle);
    Resolve(t.handle, "nvmlDeviceGetName", &t.getName);
    Resolve(t.handle, "nvmlDeviceGetUUID", &t.getUuid);
    Resolve(t.handle, "nvmlDeviceGetPciInfo_v3", &t.getPci);
    Resolve(t.handle, "nvmlDeviceGetMemoryInfo", &t.getMemory);
    Resolve(t.handle, "nvmlDeviceGetUtilizationRates", &t.getUtilization);
    Resolve(t.handle, "nvmlDeviceGetTemperatureV", &t.getTemperature);
    Resolve(t.handle, "nvmlDeviceGetPowerUsage", &t.getPower);
    Resolve(t.handle, "nvmlDeviceGetClockInfo", &t.getClock);
    Resolve(t.handle, "nvmlDeviceGetCurrentClocksEventReasons", &t.getClockReasons);
    Resolve(t.handle, "nvmlDeviceGetFanSpeed_v2", &t.getFan);
    Resolve(t.handle, "nvmlDeviceGetTotalEnergyConsumption", &t.getEnergy);
    Resolve(t.handle, "nvmlDeviceGetMemoryErrorCounter", &t.getEcc);
    Resolve(t.handle, "nvmlDeviceGetFieldValues", &t.getFields);
    Resolve(t.handle, "nvmlDeviceGetPcieThroughput", &t.getPcie);
    return t;
  }();
  return table;
}

namespace {

template <class F, class... A>
nvmlReturn_t Invoke(F fn, A... args) {
  // The handle is tested first, so a missing library is reported as such rather than as a missing
  // function.
  if (!Lib().handle) return NVML_ERROR_LIBRARY_NOT_FOUND;
  if (!fn) return NVML_ERROR_FUNCTION_NOT_FOUND;
  return fn(args...);
}

}  // namespace

// True once the library has loaded, even if some entry points are missing.
bool LibraryAvailable() { return Lib().handle != nullptr; }

nvmlReturn_t Init() { return Invoke(Lib().init); }
nvmlReturn_t Shutdown() { return Invoke(Lib().shutdown); }

// Returns a pointer rather than a code, so a missing library or entry point gives nullptr, which
// NvmlErrorToString replaces with its own text.
const char* ErrorString(nvmlReturn_t result) {
  const Table& t = Lib();
  return t.handle && t.errorString ? t.errorString(result) : nullptr;
}

nvmlReturn_t DeviceGetCount(unsigned int* count) { return Invoke(Lib().getCount, count); }
nvmlReturn_t DeviceGetHandleByIndex(unsigned int index, nvmlDevice_t* dev) {
  return Invoke(Lib().getHandle, index, dev);
}
nvmlReturn_t DeviceGetName(nvmlDevice_t dev, char* name, unsigned int length) {
  return Invoke(Lib().getName, dev, name, length);
}
nvmlReturn_t DeviceGetUUID(nvmlDevice_t dev, char* uuid, unsigned int length) {
  return Invoke(Lib().getUuid, dev, uuid, length);
}
nvmlReturn_t DeviceGetPciInfo(nvmlDevice_t dev, nvmlPciInfo_t* pci) { return Invoke(Lib().getPci, dev, pci); }
nvmlReturn_t DeviceGetMemoryInfo(nvmlDevice_t dev, nvmlMemory_t* memory) {
  return Invoke(Lib().getMemory, dev, memory);
}
nvmlReturn_t DeviceGetUtilizationRates(nvmlDevice_t dev, nvmlUtilization_t* utilization) {
  return Invoke(Lib().getUtilization, dev, utilization);
}
nvmlReturn_t DeviceGetTemperatureV(nvmlDevice_t dev, nvmlTemperature_t* temperature) {
  return Invoke(Lib().getTemperature, dev, temperature);
}
nvmlReturn_t DeviceGetPowerUsage(nvmlDevice_t dev, unsigned int* milliwatts) {
  return Invoke(Lib().getPower, dev, milliwatts);
}
nvmlReturn_t DeviceGetClockInfo(nvmlDevice_t dev, nvmlClockType_t type, unsigned int* mhz) {
  return Invoke(Lib().getClock, dev, type, mhz);
}
nvmlReturn_t DeviceGetCurrentClocksEventReasons(nvmlDevice_t dev, unsigned long long* reasons) {
  return Invoke(Lib().getClockReasons, dev, reasons);
}
nvmlReturn_t DeviceGetFanSpeed(nvmlDevice_t dev, unsigned int fan, unsigned int* speed) {
  return Invoke(Lib().getFan, dev, fan, speed);
}
nvmlReturn_t DeviceGetTotalEnergyConsumption(nvmlDevice_t dev, unsigned long long* millijoules) {
  return Invoke(Lib().getEnergy, dev, millijoules);
}
nvmlReturn_t DeviceGetMemoryErrorCounter(nvmlDevice_t dev, nvmlMemoryErrorType_t errorType,
                                         nvmlEccCounterType_t counterType, nvmlMemoryLocation_t location,
                                         unsigned long long* count) {
  // The three enum arguments pass through unchanged; the collector picks them.
  return Invoke(Lib().getEcc, dev, errorType, counterType, location, count);
}
nvmlReturn_t DeviceGetFieldValues(nvmlDevice_t dev, int count, nvmlFieldValue_t* values) {
  // count is the number of records in values, which the library fills.
  return Invoke(Lib().getFields, dev, count, values);
}
nvmlReturn_t DeviceGetPcieThroughput(nvmlDevice_t dev, nvmlPcieUtilCounter_t counter, unsigned int* value) {
  return Invoke(Lib().getPcie, dev, counter, value);
}

}  // namespace mervo::nvml

namespace mervo::nvidia {

// Built once from the same table. The pointers are placed by position, so this list follows the
// order of NvmlApi's members.
const NvmlApi* LoadNvml() {
  static const NvmlApi api = [] {
    const auto& t = nvml::Lib();
    return NvmlApi{t.init,          t.shutdown,  t.errorString, t.getCount,  t.getHandle,       t.getName,
                   t.getUuid,       t.getPci,    t.getMemory,   t.getUtilization, t.getTemperature, t.getPower,
                   t.getClock,      t.getClockReasons, t.getFan, t.getEnergy, t.getEcc, t.getFields, t.getPcie};
  }();
  // The NvmlApi is built even without the library, but it is only handed out when the handle is
  // set.
  return nvml::Lib().handle ? &api : nullptr;
}

}  // namespace mervo::nvidia
