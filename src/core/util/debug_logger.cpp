#include "core/util/debug_logger.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

namespace mervo {

namespace {

// Keeps our lines whole when the program has unsynced the streams from stdio
// (then they are not safe to share between threads).
std::mutex g_streamMutex;

// Bounded, so a child forked while another thread held the lock does not hang
// on its first line: after about a second the line is written without it.
bool lockStreams() {
  for (int attempt = 0; attempt < 1100; ++attempt) {
    if (g_streamMutex.try_lock()) return true;
    if (attempt < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return false;
}

}  // namespace

void DebugLogger::putCString_(std::ostringstream& os, const char* text) {
  putText_(os, text != nullptr ? std::string_view(text) : std::string_view("(null)"));
}

void DebugLogger::writeLine_(bool toStderr, std::string text) {
  text.push_back('\n');
  std::ostream& os = toStderr ? std::cerr : std::cout;
  // The program owns the streams: write through whatever buffer it gave them,
  // as one insertion, and never let a stream exception out.
  const bool locked = lockStreams();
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
  if (locked) g_streamMutex.unlock();
}

}  // namespace mervo
