// Profiling state of the simulator core, shared by the stand-in libcupti's
// PC sampling and SASS metrics entry points and the control functions.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core.h"

namespace simgpu::prof {

struct PcRecord {
  uint64_t crc = 0;
  uint64_t pcOffset = 0;
  std::optional<std::string> function;  // none: CUPTI names no function
  uint32_t correlationId = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stalls;  // index, samples
};

struct SassRecord {
  uint32_t crc = 0;
  const char* function = nullptr;
  uint32_t pcOffset = 0;
  std::vector<std::pair<uint64_t, uint64_t>> values;  // metric id, value
};

struct SourceLine {
  std::optional<std::string> file, dir;
  uint32_t line = 0;
};

struct State {
  std::mutex mu;
  // PC sampling
  bool pcEnabled = false;
  std::vector<std::pair<uint32_t, std::string>> stallReasons;
  std::optional<size_t> stallCount;  // what GetNumStallReasons reports, when not the table's size
  std::deque<PcRecord> pcRecords;
  size_t pcPerRead = 0;
  // The next read finds the hardware buffer full, with this many samples lost.
  uint64_t pcBufferFullSamples = 0;
  // Samples the hardware dropped, reported by the next successful read.
  uint64_t pcDroppedSamples = 0;
  std::map<int, uint64_t> pcAttributes;
  // correlation
  std::map<std::pair<std::string, uint64_t>, SourceLine> sources;
  // SASS
  bool profilerInitialized = false;
  std::map<std::string, uint64_t> metrics;
  std::map<uint32_t, std::vector<uint64_t>> sassConfig;  // device -> metric ids
  bool sassEnabled = false;
  bool lazyPatching = false;
  size_t instances = 1;
  std::vector<SassRecord> sassRecords;
  // Records of kernels still running: complete, and visible, once the device is synchronised.
  std::vector<SassRecord> sassRunning;
};

// The device was synchronised: running kernels have finished.
SIMGPU_EXPORT void OnDeviceSynchronized();

// Locked access: the callback runs under the profiling mutex.
SIMGPU_EXPORT State& S();
void ResetLocked(State& s);

}  // namespace simgpu::prof
