/*
 * Control interface of the simulated GPU's profiling side (tests only): the
 * PC Sampling API, the SASS metrics API, the profiler initialisation and the
 * SASS-to-source correlation of the stand-in libcupti.so.13.
 *
 * Exported by libsimgpu_core.so next to simgpu_control.h. simgpu_reset() does
 * not touch this state; simgpu_prof_reset() does. Failures of any of these
 * entry points ("cuptiPCSamplingEnable", "cuptiSassMetricsEnable",
 * "cuptiProfilerInitialize", ...) are injected with simgpu_fail_next, and every
 * call appears in the call log ("cuptiPCSamplingGetData()=0").
 *
 * Defaults: PC sampling works and has three stall reasons (indices 2, 5, 9),
 * no samples are pending; every metric name in the default table is offered
 * (the six smsp__sass_* names the profiling engines ask for, ids 1001..1006),
 * one instance per record, no SASS records pending; no source lines known.
 * The PC-sampling activity kind itself is refused with "legacy profiler not
 * supported" by the core (cuptiActivityEnable(30) = 38).
 */
#ifndef SIMGPU_PROFILING_CONTROL_H
#define SIMGPU_PROFILING_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void simgpu_prof_reset(void);

/* ---- PC Sampling API ---------------------------------------------------- */

/* Stall reasons the device reports (count 0: the device reports none). */
void simgpu_prof_set_stall_reasons(size_t count, const uint32_t* indices, const char* const* names);
/* cuptiPCSamplingGetNumStallReasons reports `count` whatever the table holds. */
void simgpu_prof_report_stall_reason_count(size_t count);
/* Queue one PC record for the next reads. function_name may be NULL. */
void simgpu_prof_add_pc_record(uint64_t cubin_crc, uint64_t pc_offset, const char* function_name,
                               uint32_t correlation_id, size_t stall_count, const uint32_t* stall_indices,
                               const uint32_t* stall_samples);
/* At most n PC records per cuptiPCSamplingGetData (0 = the caller's capacity).
 * As the header says, a read that leaves records behind succeeds and tells
 * how many remain in remainingNumPcs. Function names are malloc'd per read,
 * one string shared by that read's records of the same function: the caller
 * frees each once. cuptiPCSamplingDisable hands the records still pending over
 * in the configured sampling data buffer. */
void simgpu_prof_set_pc_records_per_read(size_t n);
/* The next read finds the hardware buffer full: CUPTI_ERROR_OUT_OF_MEMORY,
 * hardwareBufferFull set, no PC data and buffer_full_samples in totalSamples
 * (0: no such read). dropped_samples goes into droppedSamples of the next
 * read that succeeds. */
void simgpu_prof_pc_overflow(uint64_t buffer_full_samples, uint64_t dropped_samples);
size_t simgpu_prof_pending_pc_records(void);
/* Whether PC sampling is enabled (on any context). */
int simgpu_prof_pc_enabled(void);
/* Value of a configuration attribute of the last successful configuration
 * call; returns 0 when set, -1 otherwise. */
int simgpu_prof_pc_attribute(int attribute_type, uint64_t* value);

/* ---- SASS-to-source correlation ----------------------------------------- */

/* Source of (function, PC offset); file or dir NULL = CUPTI reports none. A
 * look-up of anything unknown fails with CUPTI_ERROR_INVALID_PARAMETER. */
void simgpu_prof_set_source_line(const char* function_name, uint64_t pc_offset, const char* file,
                                 const char* dir, uint32_t line);

/* ---- SASS metrics -------------------------------------------------------- */

/* Offer (id != 0) or withdraw (id 0) a metric name on every chip. */
void simgpu_prof_sass_set_metric(const char* name, uint64_t metric_id);
void simgpu_prof_sass_clear_metrics(void);
void simgpu_prof_sass_set_instances(size_t n);
/* Queue one patched-instruction record: values[i] belongs to metric_ids[i],
 * for i < count (missing instances report zeros). function_name may be NULL. */
void simgpu_prof_sass_add_record(uint32_t cubin_crc, const char* function_name, uint32_t pc_offset,
                                 const uint64_t* metric_ids, const uint64_t* values, size_t count);
/* The same, for a kernel still running: flushes do not see the record until
 * the device is synchronised (cudaDeviceSynchronize). */
void simgpu_prof_sass_add_running_record(uint32_t cubin_crc, const char* function_name, uint32_t pc_offset,
                                         const uint64_t* metric_ids, const uint64_t* values, size_t count);
int simgpu_prof_sass_enabled(void);
int simgpu_prof_sass_lazy_patching(void);
/* Number of metric ids configured on a device (-1 when no configuration). */
long simgpu_prof_sass_config_count(uint32_t device_index);
int simgpu_prof_profiler_initialized(void);

#ifdef __cplusplus
}
#endif

#endif
