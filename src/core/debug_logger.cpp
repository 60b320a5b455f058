#include "core/debug_logger.h"

#include <chrono>
#include <iostream>
#include <mutex>

namespace mervo {

namespace {

// Keeps our lines whole when the program has unsynced the streams from stdio
// (then they are not safe to share between threads). Timed, so a child forked
// while another thread held it does not hang on its first line.
std::timed_mutex g_streamMutex;

}  // namespace

void DebugLogger::writeLine_(bool toStderr, std::string text) {
  text.push_back('\n');
  std::ostream& os = toStderr ? std::cerr : std::cout;
  // The program owns the streams: write through whatever buffer it gave them,
  // as one insertion, and never let a stream exception out.
  std::unique_lock<std::timed_mutex> lock(g_streamMutex, std::defer_lock);
  (void)lock.try_lock_for(std::chrono::seconds(1));
  const std::ios::iostate before = os.rdstate();
  try {
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    os.flush();
  } catch (...) {
  }
  // A line we could not write must not leave the program's stream failed.
  if (os.rdstate() != before) {
    try {
      os.clear(before);
    } catch (...) {
    }
  }
}

}  // namespace mervo
