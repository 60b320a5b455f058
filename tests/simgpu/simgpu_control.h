/*
 * Control interface of the simulated GPU (tests only).
 *
 * The stand-in libcupti.so.13, libcudart.so.13 and libnvidia-ml.so.1 share one
 * simulator core, libsimgpu_core.so, which exports these functions. A C++ test
 * links the `simgpu_core` target; Python uses tests/simgpu/simgpu.py (ctypes).
 *
 * Every function is thread-safe. Timestamps are on the simulator's CUPTI clock
 * (the one cuptiGetTimestamp reads), not the wall clock.
 *
 * Environment: SIMGPU_DEVICE_COUNT (devices at start; CUDA_VISIBLE_DEVICES picks those CUDA
 * sees, and device arguments here are CUDA's ordinals), SIMGPU_DELIVERY_INTERVAL_MS,
 * SIMGPU_DELIVERY=periodic (the periodic delivery mode below),
 * SIMGPU_CALL_LOG=<file> (the call log, written as calls are made; "%p" in it: the process id, and a
 * forked child writes to its own such file or, without "%p", to none), SIMGPU_TRACE (buffer trace on
 * stderr), CUDA_MODULE_LOADING=EAGER (registered modules load when a context comes, not at first use).
 */
#ifndef SIMGPU_CONTROL_H
#define SIMGPU_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- whole simulator ---------------------------------------------------- */

/* Back to the defaults: one device, no failure rules, delivery of full buffers, empty
 * call log, no pending records, kernel model defaults. The CUPTI subscription,
 * enabled callbacks, enabled activity kinds and registered buffer callbacks
 * are kept (they belong to the program under test). */
void simgpu_reset(void);

/* ---- devices ------------------------------------------------------------ */

/* Number of simulated devices (0..16). New devices get the default properties. */
void simgpu_set_device_count(int count);
int simgpu_get_device_count(void);

/* Set one integer property of cudaDeviceProp by its field name, e.g.
 * "multiProcessorCount", "maxThreadsPerMultiProcessor", "warpSize",
 * "regsPerMultiprocessor", "sharedMemPerMultiprocessor", "maxBlocksPerMultiProcessor",
 * "sharedMemPerBlock", "regsPerBlock", "l2CacheSize", "totalGlobalMem",
 * "major", "minor", "pciBusID".
 * Returns 0, or -1 for an unknown device or field. */
int simgpu_device_set_prop(int device, const char* field, int64_t value);
int simgpu_device_set_name(int device, const char* name);
int simgpu_device_set_uuid(int device, const unsigned char uuid[16]);
int simgpu_device_set_compute_capability(int device, int major, int minor);
/* Chip name reported by cuptiDeviceGetChipName ("" makes the call fail with
 * CUPTI_ERROR_INVALID_CHIP_NAME). */
int simgpu_device_set_chip_name(int device, const char* chip);
/* Failing property query: cudaGetDeviceProperties(device) returns `result`
 * (0 restores success). */
int simgpu_device_fail_properties(int device, int result);

/* ---- NVML value table --------------------------------------------------- */

/* Keys: "memory_total", "memory_free", "memory_used" (bytes), "util_gpu",
 * "util_mem" (%), "temperature" (C), "power" (mW, or any raw value),
 * "clock_graphics", "clock_sm", "clock_mem" (MHz), "clocks_event_reasons"
 * (mask), "fan_speed" (%), "energy" (mJ), "ecc_corrected", "ecc_uncorrected",
 * "nvlink_rx", "nvlink_tx" (KiB, field ids 139 / 138), "pcie_rx", "pcie_tx"
 * (KB/s), "pci_bus". Returns 0, or -1 for an unknown device or key. */
int simgpu_nvml_set(int device, const char* key, uint64_t value);
/* Keys "name" and "uuid" (text, as NVML reports it). */
int simgpu_nvml_set_string(int device, const char* key, const char* value);
/* Result of one NVLink field entry (id 138 or 139) inside a successful
 * nvmlDeviceGetFieldValues call. */
int simgpu_nvml_set_field_result(int device, unsigned int field_id, int result);
/* nvmlInit_v2 fails with `result` while non-zero. */
void simgpu_nvml_set_init_result(int result);

/* ---- failure injection -------------------------------------------------- */

/* The next `count` calls of `entry_point` (e.g. "cuptiSubscribe",
 * "cudaGetDeviceCount", "nvmlDeviceGetPowerUsage") return `result` without any
 * other effect. count < 0 fails every call until cleared. An NVML device call can
 * be limited to one device with "name@device", e.g. "nvmlDeviceGetFanSpeed_v2@1". */
void simgpu_fail_next(const char* entry_point, int count, int result);
void simgpu_clear_failures(void);

/* ---- call log ----------------------------------------------------------- */

/* Every entry point appends "name(args)=result", e.g.
 * "cuptiActivityEnable(10)=0", "cuptiEnableCallback(1,2,211)=0". */
void simgpu_call_log_clear(void);
size_t simgpu_call_log_size(void);
/* Copies entry `index` (NUL-terminated, cut to buf_size) and returns its full
 * length, or -1 when index is out of range. */
long simgpu_call_log_get(size_t index, char* buf, size_t buf_size);
/* Number of log entries that start with `prefix`. */
size_t simgpu_call_log_count(const char* prefix);

/* ---- activity delivery -------------------------------------------------- */

/* How completed records of one activity kind are delivered. */
enum {
  SIMGPU_DELIVER_NORMAL = 0, /* on the simulator thread and on flush */
  SIMGPU_DELIVER_LATE = 1,   /* held back by flushes; delivered at the next delivery after one */
  SIMGPU_DELIVER_NEVER = 2   /* produced but never delivered */
};
/* kind < 0 sets the policy of every kind. Records of a kind held back, like
 * all records while a shuffle is set, wait in the simulator and go into one
 * buffer of the deliveries, not into their thread's. */
void simgpu_set_delivery_policy(int activity_kind, int policy);
/* Shuffle the records inside each delivery with this seed (0 = keep order). */
void simgpu_set_shuffle_seed(unsigned int seed);
/* At most n records per buffer (0 = as many as fit). */
void simgpu_set_max_records_per_buffer(size_t n);
/* How buffers reach the client. As with CUPTI, each thread fills a buffer of
 * its own, asked for on that thread; a buffer goes back once every record in
 * it is complete (a kernel's when the kernel ends) and it is full (size, or
 * the record limit of the buffer request or of
 * simgpu_set_max_records_per_buffer), at the simulator thread's next pass or a
 * pass of a period set by cuptiActivityFlushPeriod; cuptiActivityFlushAll
 * hands back the partly filled ones too. The periodic mode also hands back
 * the partly filled buffers at every pass of the simulator thread. */
enum {
  SIMGPU_DELIVERY_WHEN_FULL = 0,
  SIMGPU_DELIVERY_PERIODIC = 1
};
void simgpu_set_delivery_mode(int mode);
/* Period of the simulator thread's passes in ms (it hands back the full
 * buffers whose records are complete); 0 stops its passes (buffers then come
 * back only on cuptiActivityFlushAll, a client flush period or
 * simgpu_deliver_now). Default 20. */
void simgpu_set_delivery_interval_ms(int ms);
/* Hands back, on the simulator thread, every buffer whose records are
 * complete, the partly filled ones included, and waits until that is done.
 * Returns the number of records handed back. */
size_t simgpu_deliver_now(void);
/* Calls of simgpu_deliver_now made and not yet answered. */
size_t simgpu_open_delivery_requests(void);
/* Records produced and not yet handed back (complete or not, the ones in
 * buffers being filled included). */
size_t simgpu_pending_record_count(void);
/* Buffers completed so far, and how many of them on the simulator thread. */
size_t simgpu_completed_buffer_count(void);
size_t simgpu_completed_buffer_count_on_sim_thread(void);

/* Queue a raw activity record (a CUPTI activity structure of the current
 * version, kind in its first field) as if the device had produced it. It is
 * delivered only when its kind is enabled, unless `force` is non-zero. The
 * record is copied; strings it points to must stay valid. Returns 0, or -1 for
 * a kind the simulator cannot size. */
int simgpu_inject_record(const void* record, size_t size, int force);
/* Intern a string for the life of the process (for injected records). */
const char* simgpu_intern(const char* text);

/* NVTX-style range as MARKER records (start and end) in domain `domain`
 * (may be NULL). Returns the marker id. */
uint32_t simgpu_emit_marker_range(const char* name, const char* domain, uint64_t start_ts,
                                  uint64_t end_ts);

/* ---- scripted callbacks ------------------------------------------------- */

/* Fires an API callback of (domain, cbid) to the subscriber, as the simulated
 * runtime or driver would (only when that callback is enabled): site 0 enter,
 * 1 exit, 2 enter then exit. `params` is handed over as the parameter block.
 * correlation_id 0 takes a fresh id. Returns the correlation id used. */
uint32_t simgpu_fire_api_callback(int domain, uint32_t cbid, const char* function, const void* params,
                                  const char* symbol, uint32_t correlation_id, int site);
/* Fires the module-loaded resource callback for `size` bytes at `cubin` in the
 * calling thread's context (or device 0's primary context). Returns the module id. */
uint32_t simgpu_fire_module_loaded(const void* cubin, size_t size);

/* ---- clock and kernel model --------------------------------------------- */

uint64_t simgpu_now(void);
/* Moves the simulator clock forward. */
void simgpu_advance_clock(uint64_t ns);
/* Kernel duration = base_ns + ns_per_block * blocks, for kernels whose
 * (mangled) name contains `name_part`; NULL or "" sets the default
 * (10000 ns + 0 per block). Later rules win over earlier ones. */
void simgpu_set_kernel_duration(const char* name_part, uint64_t base_ns, uint64_t ns_per_block);
/* Duration of every memcpy / memset: base + bytes / bytes_per_ns. */
void simgpu_set_copy_model(uint64_t base_ns, double bytes_per_ns);

/* Launch name of a host function pointer that was not registered by an
 * nvcc-built module (tests launching kernels by hand). */
void simgpu_register_kernel(const void* host_function, const char* mangled_name);

/* How a runtime launch nests its driver launch callback:
 * 0 no nested driver call, 1 nested with the runtime call's correlation id
 * (default), 2 nested with a distinct correlation id. */
void simgpu_set_nested_driver_launch(int mode);

/* ---- introspection ------------------------------------------------------ */

/* Number of activity kinds currently enabled, and whether one is. */
int simgpu_activity_kind_enabled(int kind);
/* Whether a subscriber exists and a (domain, cbid) callback is enabled for it. */
int simgpu_has_subscriber(void);
int simgpu_callback_enabled(int domain, int cbid);
/* Number of modules loaded (module-loaded resource callbacks fired). */
size_t simgpu_loaded_module_count(void);
/* Dropped records (buffers the client did not provide, records lost on purpose),
 * since the last reset. */
size_t simgpu_dropped_record_count(void);
/* The next n records produced are lost, as when the device's buffer space runs
 * out; CUPTI counts them as dropped. */
void simgpu_lose_next_records(size_t n);

#ifdef __cplusplus
}
#endif

#endif
