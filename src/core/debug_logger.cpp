#include "core/debug_logger.h"

#include <cstdio>

namespace mervo {

void DebugLogger::writeLine_(bool toStderr, std::string text) {
  text.push_back('\n');
  // stdio is what std::cout/std::cerr sit on (synced by default); holding the
  // FILE lock across write and flush keeps the line in one piece.
  FILE* f = toStderr ? stderr : stdout;
  flockfile(f);
  fwrite_unlocked(text.data(), 1, text.size(), f);
  fflush_unlocked(f);
  funlockfile(f);
}

}  // namespace mervo
