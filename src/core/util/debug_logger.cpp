#include "core/util/debug_logger.h"

#include "core/util/sigpipe.h"

#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>

#include <chrono>
#include <cstdio>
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

namespace {

// The descriptor under std::cerr while its buffer is the standard one (in
// step with stdio's stderr, or apart from it with sync_with_stdio(false); cerr
// is unit-buffered either way, so nothing of the program's waits in it), else
// -1: a buffer the program put there is written through.
int StandardErrorFd() {
  std::streambuf* buf = std::cerr.rdbuf();
  if (auto* synced = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(buf); synced != nullptr) {
    return synced->file() != nullptr ? fileno_unlocked(synced->file()) : -1;
  }
  if (auto* unsynced = dynamic_cast<__gnu_cxx::stdio_filebuf<char>*>(buf); unsynced != nullptr) return unsynced->fd();
  return -1;
}

}  // namespace

void DebugLogger::writeLine_(bool toStderr, std::string text) {
  text.push_back('\n');
  // Standard error may be a full pipe nobody reads: our line goes to the
  // descriptor with a bound, never through stdio, whose lock a blocked write
  // would hold against the program's own lines and its exit.
  const int fd = toStderr ? StandardErrorFd() : -1;
  if (fd >= 0) {
    const bool locked = lockStreams();
    (void)WriteLineBounded(fd, text.data(), text.size());
    if (locked) g_streamMutex.unlock();
    return;
  }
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
