// Cost of the diagnostics and helpers on the hot paths: a disabled DebugLogger
// call next to a bare atomic load, the timestamp next to std::chrono, and a
// call-stack capture; the launch path's stack id, beside the check of the
// loaded objects it makes each time and the walk that check is part of.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

#include <execinfo.h>

#include "backends/nvidia/handlers/launch_meta.h"
#include "core/util/debug_logger.h"
#include "core/stacks/call_stack.h"
#include "core/util/time_utils.h"
#include "core/stacks/unwind.h"

namespace {

std::atomic<bool> g_flag{false};

void BM_AtomicLoadBaseline(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(g_flag.load());
}

void BM_DebugLoggerDisabled(benchmark::State& st) {
  mervo::DebugLogger::setEnabled(false);
  const std::string name = "vectorAdd";
  for (auto _ : st) MERVO_LOG_ERROR("[KernelHandler] launch failed name=", name, " corr_id=", 42u);
}

void BM_ChronoSystemClockBaseline(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}

void BM_GetTimestampNs(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(mervo::detail::GetTimestampNs());
}

// The capture alone, without naming the frames: the floor under GetCallStack.
void BM_BacktraceOnlyBaseline(benchmark::State& st) {
  void* frames[64];
  for (auto _ : st) benchmark::DoNotOptimize(backtrace(frames, 64));
}

void BM_GetCallStack(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(mervo::core::GetCallStack(2));
}

void BM_LoadedObjectsGeneration(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(mervo::core::LoadedObjectsGeneration());
}

void BM_CaptureReturnAddresses(benchmark::State& st) {
  void* frames[64];
  for (auto _ : st) benchmark::DoNotOptimize(mervo::core::CaptureReturnAddresses(frames, 64));
}

// From one call site: the ids kept for it answer after the first.
void BM_CaptureStackIdKept(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(mervo::CaptureStackId());
}

}  // namespace

BENCHMARK(BM_AtomicLoadBaseline);
BENCHMARK(BM_DebugLoggerDisabled);
BENCHMARK(BM_ChronoSystemClockBaseline);
BENCHMARK(BM_GetTimestampNs);
BENCHMARK(BM_BacktraceOnlyBaseline);
BENCHMARK(BM_GetCallStack);
BENCHMARK(BM_LoadedObjectsGeneration)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CaptureReturnAddresses)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CaptureStackIdKept)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
