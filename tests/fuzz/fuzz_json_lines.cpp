/*
 * Each fuzz input is written into one reused in-memory file and loaded through loadJsonLines by
 * its /proc path. The loaded rows must be objects, no more numerous than the input's lines, and
 * each is walked.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"

using mervo::json::JsonValue;

// Feeds the input to loadJsonLines through an in-memory file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("mervo-fuzz-lines", 0);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  size_t lines = 1;
  // The count starts at 1 because a final line without a newline still counts.
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  const auto rows = mervo::json::loadJsonLines(path);
  if (rows.size() > lines) std::abort();
  for (const auto& row : rows) {
    if (row.type() != JsonValue::Type::Object) std::abort();
    walkJson(row);
  }
  return 0;
}
