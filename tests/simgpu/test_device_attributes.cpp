// Device attributes over the whole of both enumerations in the toolkit's
// headers: each answers the simulated device's value, the same through the
// runtime and the driver and the same as the device's properties; a number
// an enumeration lacks is refused as the real libraries refuse it.
#include <cuda.h>
#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "simgpu_tables.h"

using namespace simtest;

namespace {

// One enumerator of a header enumeration: the name goes into failure messages, and the number is
// what gets passed to the attribute calls.
struct Enumerator {
  const char* name;
  int value;
};

// Each entry of the table macros expands to {"NAME", value}, with the name stringized, so the two
// arrays hold every enumerator the tables list; the trailing comma each entry leaves is legal in
// an aggregate initializer.
#define SIMGPU_ENTRY(name, value) {#name, value},
const Enumerator kDriverAttributes[] = {SIMGPU_DRIVER_ATTRIBUTES(SIMGPU_ENTRY)};
const Enumerator kRuntimeAttributes[] = {SIMGPU_RUNTIME_ATTRIBUTES(SIMGPU_ENTRY)};
#undef SIMGPU_ENTRY

// Both functions take the attribute as a plain number, as a program's bytes
// hold it, whether or not it is an enumerator.
using DeviceGetAttributeFn = CUresult (*)(int*, int, CUdevice);
using RuntimeGetAttributeFn = cudaError_t (*)(int*, int, int);
// Calling through this pointer type lets the loops pass any int, including numbers no
// cudaDeviceAttr enumerator has, without a cast at each call.
const auto RuntimeGetAttribute = reinterpret_cast<RuntimeGetAttributeFn>(&cudaDeviceGetAttribute);

// The driver's function as a program linked with -lcuda reaches it.
DeviceGetAttributeFn DriverGetAttribute() {
  // Yields null when the library cannot be opened or lacks the symbol, and every test asserts on
  // that before calling through it.
  void* lib = dlopen("libcuda.so.1", RTLD_NOW);
  return lib ? reinterpret_cast<DeviceGetAttributeFn>(dlsym(lib, "cuDeviceGetAttribute")) : nullptr;
}

// Exists so these tests share SimFixture's setup and teardown under their own suite name.
class DeviceAttributes : public SimFixture {};

// Order matters: the driver and runtime loops fill the sets of accepted numbers that the range
// probe must skip, so the probe can only run after both.
TEST_F(DeviceAttributes, EveryEnumeratorAnswersAndBothInterfacesAgree) {
  auto drv = DriverGetAttribute();
  ASSERT_NE(drv, nullptr);
  // The lists come from the headers; a short list would mean a broken generator.
  ASSERT_GT(std::size(kDriverAttributes), 140u);
  ASSERT_GT(std::size(kRuntimeAttributes), 120u);
  // Numbers each interface accepted; each probe checks only its own set, so a number the driver
  // knows is not assumed valid for the runtime, nor the other way round.
  std::set<int> driverKnown, runtimeKnown;
  for (const Enumerator& e : kDriverAttributes) {
    // -12345 is a sentinel: a success that leaves the output unwritten keeps it and fails the next
    // check, so an attribute whose real answer were -12345 would show as a false failure.
    int v = -12345;
    // Streaming e.name makes a failure name the enumerator rather than only its number.
    EXPECT_EQ(drv(&v, e.value, 0), CUDA_SUCCESS) << e.name;
    EXPECT_NE(v, -12345) << e.name;
    driverKnown.insert(e.value);
  }
  for (const Enumerator& e : kRuntimeAttributes) {
    // A runtime call that succeeds without writing leaves the sentinel, which then differs from
    // the value the driver wrote for the same number.
    int rt = -12345, dr = -12345;
    EXPECT_EQ(RuntimeGetAttribute(&rt, e.value, 0), cudaSuccess) << e.name;
    // Each runtime enumerator's number goes to the driver too, so every runtime number must be one
    // the driver accepts; ASSERT stops at the first refusal, since dr would still hold the
    // sentinel and the comparison would say nothing.
    ASSERT_EQ(drv(&dr, e.value, 0), CUDA_SUCCESS) << e.name;
    // Compared by number: the runtime's answer under its enumerator against the driver's answer
    // for the same int.
    EXPECT_EQ(rt, dr) << e.name;
    runtimeKnown.insert(e.value);
  }
  // Numbers outside an enumeration: its gaps, zero, its end and beyond.
  for (int n = -1; n <= CU_DEVICE_ATTRIBUTE_MAX + 1; ++n) {
    // No sentinel is needed: only the return code is checked.
    int v = 0;
    // Accepted numbers are skipped, since they answered above and need not fail.
    if (!driverKnown.count(n)) {
      EXPECT_EQ(drv(&v, n, 0), CUDA_ERROR_INVALID_VALUE) << n;
    }
    if (!runtimeKnown.count(n)) {
      EXPECT_EQ(RuntimeGetAttribute(&v, n, 0), cudaErrorInvalidValue) << n;
    }
  }
  int v = 0;
  // Device 5 is not one of the devices this test has, so both interfaces must refuse the ordinal.
  EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 5), cudaErrorInvalidDevice);
  EXPECT_EQ(drv(&v, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 5), CUDA_ERROR_INVALID_DEVICE);
  // A null output pointer is refused with the invalid-value error rather than written through.
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
  EXPECT_EQ(drv(nullptr, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 0), CUDA_ERROR_INVALID_VALUE);
}

// The attributes with a field in cudaDeviceProp answer that field, for the
// default device and for one whose properties a test changed.
TEST_F(DeviceAttributes, AttributesAnswerTheDevicesProperties) {
  using P = const cudaDeviceProp&;
  // Pairs a runtime attribute with the cudaDeviceProp field it must equal; the projection widens
  // to long long so int and size_t fields compare in one type, and a size_t field above INT_MAX
  // could never equal the int the attribute writes.
  struct Field {
    cudaDeviceAttr attr;
    std::function<long long(P)> of;
  };
  // Only attributes that have a cudaDeviceProp field are listed; the two unsigned PCI ids are cast
  // to int to match the int the attribute call writes.
  const Field fields[] = {
      {cudaDevAttrMaxThreadsPerBlock, [](P p) { return p.maxThreadsPerBlock; }},
      {cudaDevAttrMaxBlockDimX, [](P p) { return p.maxThreadsDim[0]; }},
      {cudaDevAttrMaxBlockDimY, [](P p) { return p.maxThreadsDim[1]; }},
      {cudaDevAttrMaxBlockDimZ, [](P p) { return p.maxThreadsDim[2]; }},
      {cudaDevAttrMaxGridDimX, [](P p) { return p.maxGridSize[0]; }},
      {cudaDevAttrMaxGridDimY, [](P p) { return p.maxGridSize[1]; }},
      {cudaDevAttrMaxGridDimZ, [](P p) { return p.maxGridSize[2]; }},
      {cudaDevAttrMaxSharedMemoryPerBlock, [](P p) { return p.sharedMemPerBlock; }},
      {cudaDevAttrTotalConstantMemory, [](P p) { return p.totalConstMem; }},
      {cudaDevAttrWarpSize, [](P p) { return p.warpSize; }},
      {cudaDevAttrMaxPitch, [](P p) { return p.memPitch; }},
      {cudaDevAttrMaxRegistersPerBlock, [](P p) { return p.regsPerBlock; }},
      {cudaDevAttrTextureAlignment, [](P p) { return p.textureAlignment; }},
      {cudaDevAttrMultiProcessorCount, [](P p) { return p.multiProcessorCount; }},
      {cudaDevAttrIntegrated, [](P p) { return p.integrated; }},
      {cudaDevAttrCanMapHostMemory, [](P p) { return p.canMapHostMemory; }},
      {cudaDevAttrMaxTexture1DWidth, [](P p) { return p.maxTexture1D; }},
      {cudaDevAttrMaxTexture2DWidth, [](P p) { return p.maxTexture2D[0]; }},
      {cudaDevAttrMaxTexture2DHeight, [](P p) { return p.maxTexture2D[1]; }},
      {cudaDevAttrMaxTexture3DWidth, [](P p) { return p.maxTexture3D[0]; }},
      {cudaDevAttrMaxTexture3DHeight, [](P p) { return p.maxTexture3D[1]; }},
      {cudaDevAttrMaxTexture3DDepth, [](P p) { return p.maxTexture3D[2]; }},
      {cudaDevAttrMaxTexture2DLayeredWidth, [](P p) { return p.maxTexture2DLayered[0]; }},
      {cudaDevAttrMaxTexture2DLayeredHeight, [](P p) { return p.maxTexture2DLayered[1]; }},
      {cudaDevAttrMaxTexture2DLayeredLayers, [](P p) { return p.maxTexture2DLayered[2]; }},
      {cudaDevAttrSurfaceAlignment, [](P p) { return p.surfaceAlignment; }},
      {cudaDevAttrConcurrentKernels, [](P p) { return p.concurrentKernels; }},
      {cudaDevAttrEccEnabled, [](P p) { return p.ECCEnabled; }},
      {cudaDevAttrPciBusId, [](P p) { return p.pciBusID; }},
      {cudaDevAttrPciDeviceId, [](P p) { return p.pciDeviceID; }},
      {cudaDevAttrTccDriver, [](P p) { return p.tccDriver; }},
      {cudaDevAttrGlobalMemoryBusWidth, [](P p) { return p.memoryBusWidth; }},
      {cudaDevAttrL2CacheSize, [](P p) { return p.l2CacheSize; }},
      {cudaDevAttrMaxThreadsPerMultiProcessor, [](P p) { return p.maxThreadsPerMultiProcessor; }},
      {cudaDevAttrAsyncEngineCount, [](P p) { return p.asyncEngineCount; }},
      {cudaDevAttrUnifiedAddressing, [](P p) { return p.unifiedAddressing; }},
      {cudaDevAttrMaxTexture1DLayeredWidth, [](P p) { return p.maxTexture1DLayered[0]; }},
      {cudaDevAttrMaxTexture1DLayeredLayers, [](P p) { return p.maxTexture1DLayered[1]; }},
      {cudaDevAttrMaxTexture2DGatherWidth, [](P p) { return p.maxTexture2DGather[0]; }},
      {cudaDevAttrMaxTexture2DGatherHeight, [](P p) { return p.maxTexture2DGather[1]; }},
      {cudaDevAttrMaxTexture3DWidthAlt, [](P p) { return p.maxTexture3DAlt[0]; }},
      {cudaDevAttrMaxTexture3DHeightAlt, [](P p) { return p.maxTexture3DAlt[1]; }},
      {cudaDevAttrMaxTexture3DDepthAlt, [](P p) { return p.maxTexture3DAlt[2]; }},
      {cudaDevAttrPciDomainId, [](P p) { return p.pciDomainID; }},
      {cudaDevAttrTexturePitchAlignment, [](P p) { return p.texturePitchAlignment; }},
      {cudaDevAttrMaxTextureCubemapWidth, [](P p) { return p.maxTextureCubemap; }},
      {cudaDevAttrMaxTextureCubemapLayeredWidth, [](P p) { return p.maxTextureCubemapLayered[0]; }},
      {cudaDevAttrMaxTextureCubemapLayeredLayers, [](P p) { return p.maxTextureCubemapLayered[1]; }},
      {cudaDevAttrMaxSurface1DWidth, [](P p) { return p.maxSurface1D; }},
      {cudaDevAttrMaxSurface2DWidth, [](P p) { return p.maxSurface2D[0]; }},
      {cudaDevAttrMaxSurface2DHeight, [](P p) { return p.maxSurface2D[1]; }},
      {cudaDevAttrMaxSurface3DWidth, [](P p) { return p.maxSurface3D[0]; }},
      {cudaDevAttrMaxSurface3DHeight, [](P p) { return p.maxSurface3D[1]; }},
      {cudaDevAttrMaxSurface3DDepth, [](P p) { return p.maxSurface3D[2]; }},
      {cudaDevAttrMaxSurface1DLayeredWidth, [](P p) { return p.maxSurface1DLayered[0]; }},
      {cudaDevAttrMaxSurface1DLayeredLayers, [](P p) { return p.maxSurface1DLayered[1]; }},
      {cudaDevAttrMaxSurface2DLayeredWidth, [](P p) { return p.maxSurface2DLayered[0]; }},
      {cudaDevAttrMaxSurface2DLayeredHeight, [](P p) { return p.maxSurface2DLayered[1]; }},
      {cudaDevAttrMaxSurface2DLayeredLayers, [](P p) { return p.maxSurface2DLayered[2]; }},
      {cudaDevAttrMaxSurfaceCubemapWidth, [](P p) { return p.maxSurfaceCubemap; }},
      {cudaDevAttrMaxSurfaceCubemapLayeredWidth, [](P p) { return p.maxSurfaceCubemapLayered[0]; }},
      {cudaDevAttrMaxSurfaceCubemapLayeredLayers, [](P p) { return p.maxSurfaceCubemapLayered[1]; }},
      {cudaDevAttrMaxTexture2DLinearWidth, [](P p) { return p.maxTexture2DLinear[0]; }},
      {cudaDevAttrMaxTexture2DLinearHeight, [](P p) { return p.maxTexture2DLinear[1]; }},
      {cudaDevAttrMaxTexture2DLinearPitch, [](P p) { return p.maxTexture2DLinear[2]; }},
      {cudaDevAttrMaxTexture2DMipmappedWidth, [](P p) { return p.maxTexture2DMipmap[0]; }},
      {cudaDevAttrMaxTexture2DMipmappedHeight, [](P p) { return p.maxTexture2DMipmap[1]; }},
      {cudaDevAttrComputeCapabilityMajor, [](P p) { return p.major; }},
      {cudaDevAttrComputeCapabilityMinor, [](P p) { return p.minor; }},
      {cudaDevAttrMaxTexture1DMipmappedWidth, [](P p) { return p.maxTexture1DMipmap; }},
      {cudaDevAttrStreamPrioritiesSupported, [](P p) { return p.streamPrioritiesSupported; }},
      {cudaDevAttrGlobalL1CacheSupported, [](P p) { return p.globalL1CacheSupported; }},
      {cudaDevAttrLocalL1CacheSupported, [](P p) { return p.localL1CacheSupported; }},
      {cudaDevAttrMaxSharedMemoryPerMultiprocessor, [](P p) { return p.sharedMemPerMultiprocessor; }},
      {cudaDevAttrMaxRegistersPerMultiprocessor, [](P p) { return p.regsPerMultiprocessor; }},
      {cudaDevAttrManagedMemory, [](P p) { return p.managedMemory; }},
      {cudaDevAttrIsMultiGpuBoard, [](P p) { return p.isMultiGpuBoard; }},
      {cudaDevAttrMultiGpuBoardGroupID, [](P p) { return p.multiGpuBoardGroupID; }},
      {cudaDevAttrHostNativeAtomicSupported, [](P p) { return p.hostNativeAtomicSupported; }},
      {cudaDevAttrPageableMemoryAccess, [](P p) { return p.pageableMemoryAccess; }},
      {cudaDevAttrConcurrentManagedAccess, [](P p) { return p.concurrentManagedAccess; }},
      {cudaDevAttrComputePreemptionSupported, [](P p) { return p.computePreemptionSupported; }},
      {cudaDevAttrCanUseHostPointerForRegisteredMem, [](P p) { return p.canUseHostPointerForRegisteredMem; }},
      {cudaDevAttrCooperativeLaunch, [](P p) { return p.cooperativeLaunch; }},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, [](P p) { return p.sharedMemPerBlockOptin; }},
      {cudaDevAttrHostRegisterSupported, [](P p) { return p.hostRegisterSupported; }},
      {cudaDevAttrPageableMemoryAccessUsesHostPageTables,
       [](P p) { return p.pageableMemoryAccessUsesHostPageTables; }},
      {cudaDevAttrDirectManagedMemAccessFromHost, [](P p) { return p.directManagedMemAccessFromHost; }},
      {cudaDevAttrMaxBlocksPerMultiprocessor, [](P p) { return p.maxBlocksPerMultiProcessor; }},
      {cudaDevAttrMaxPersistingL2CacheSize, [](P p) { return p.persistingL2CacheMaxSize; }},
      {cudaDevAttrMaxAccessPolicyWindowSize, [](P p) { return p.accessPolicyMaxWindowSize; }},
      {cudaDevAttrReservedSharedMemoryPerBlock, [](P p) { return p.reservedSharedMemPerBlock; }},
      {cudaDevAttrSparseCudaArraySupported, [](P p) { return p.sparseCudaArraySupported; }},
      {cudaDevAttrHostRegisterReadOnlySupported, [](P p) { return p.hostRegisterReadOnlySupported; }},
      {cudaDevAttrTimelineSemaphoreInteropSupported, [](P p) { return p.timelineSemaphoreInteropSupported; }},
      {cudaDevAttrMemoryPoolsSupported, [](P p) { return p.memoryPoolsSupported; }},
      {cudaDevAttrGPUDirectRDMASupported, [](P p) { return p.gpuDirectRDMASupported; }},
      {cudaDevAttrGPUDirectRDMAFlushWritesOptions, [](P p) { return p.gpuDirectRDMAFlushWritesOptions; }},
      {cudaDevAttrGPUDirectRDMAWritesOrdering, [](P p) { return p.gpuDirectRDMAWritesOrdering; }},
      {cudaDevAttrMemoryPoolSupportedHandleTypes, [](P p) { return p.memoryPoolSupportedHandleTypes; }},
      {cudaDevAttrClusterLaunch, [](P p) { return p.clusterLaunch; }},
      {cudaDevAttrDeferredMappingCudaArraySupported, [](P p) { return p.deferredMappingCudaArraySupported; }},
      {cudaDevAttrIpcEventSupport, [](P p) { return p.ipcEventSupported; }},
      {cudaDevAttrNumaConfig, [](P p) { return p.deviceNumaConfig; }},
      {cudaDevAttrNumaId, [](P p) { return p.deviceNumaId; }},
      {cudaDevAttrMpsEnabled, [](P p) { return p.mpsEnabled; }},
      {cudaDevAttrHostNumaId, [](P p) { return p.hostNumaId; }},
      {cudaDevAttrGpuPciDeviceId, [](P p) { return static_cast<int>(p.gpuPciDeviceID); }},
      {cudaDevAttrGpuPciSubsystemId, [](P p) { return static_cast<int>(p.gpuPciSubsystemID); }},
      {cudaDevAttrHostNumaMultinodeIpcSupported, [](P p) { return p.hostNumaMultinodeIpcSupported; }},
  };
  // Reads the properties once, then asks every listed attribute of the same device; a gtest ASSERT
  // failure inside the lambda returns only from the lambda, so a failure on device 0 still lets
  // device 1 be checked.
  auto check = [&](int device) {
    // Zero-initialized so no field is read indeterminate.
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, device), cudaSuccess);
    for (const Field& f : fields) {
      int v = 0;
      // ASSERT ends this device's check at the first refused attribute, since v would still be 0
      // and compare meaninglessly.
      ASSERT_EQ(cudaDeviceGetAttribute(&v, f.attr, device), cudaSuccess) << f.attr;
      EXPECT_EQ(v, f.of(p)) << "attribute " << f.attr << " of device " << device;
    }
  };
  // The default device first, then a second device altered after it exists, so answers must follow
  // property changes rather than fixed tables.
  check(0);
  // Device 1 exists only once the count is raised; the setters return 0 on success, after which
  // check(1) must see multiProcessorCount 7, major 8 and minor 6 from both the properties and the
  // attributes.
  simgpu_set_device_count(2);
  ASSERT_EQ(simgpu_device_set_prop(1, "multiProcessorCount", 7), 0);
  ASSERT_EQ(simgpu_device_set_compute_capability(1, 8, 6), 0);
  check(1);
}

// The values programs stop on when they are 0: limits they size launches
// and buffers by, and the support flags of what the simulator has.
TEST_F(DeviceAttributes, LimitsAndSupportFlagsAreTheDevicesOwn) {
  auto drv = DriverGetAttribute();
  ASSERT_NE(drv, nullptr);
  // A driver attribute and the exact value the default simulated device must answer for it.
  struct Expect {
    CUdevice_attribute attr;
    int value;
  };
  // The grid and block entries are the largest sizes a launch may use, the support flags must be
  // 1, the compute mode the default one and the host NUMA id -1; the clock rates are this
  // simulator's own fixed numbers.
  const Expect expects[] = {
      {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X, 2147483647},
      {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, 65535},
      {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, 1024},
      {CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, 1},
      {CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 1},
      {CU_DEVICE_ATTRIBUTE_COOPERATIVE_LAUNCH, 1},
      {CU_DEVICE_ATTRIBUTE_STREAM_PRIORITIES_SUPPORTED, 1},
      {CU_DEVICE_ATTRIBUTE_CONCURRENT_MANAGED_ACCESS, 1},
      {CU_DEVICE_ATTRIBUTE_CLOCK_RATE, 1755000},
      {CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE, 2619000},
      {CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, CU_COMPUTEMODE_DEFAULT},
      {CU_DEVICE_ATTRIBUTE_HOST_NUMA_ID, -1},
  };
  // Every call asks device 0; the ASSERT on the return stops at the first refused attribute,
  // because v would still be 0.
  for (const Expect& e : expects) {
    int v = 0;
    ASSERT_EQ(drv(&v, e.attr, 0), CUDA_SUCCESS) << e.attr;
    EXPECT_EQ(v, e.value) << e.attr;
  }
}

}  // namespace
