// One session of first_upload_bench: loads the libmervo it is given, prints the
// steady-clock time just before init, and ends the session (which drains the
// upload sink). Links nothing of the HTTP stack, so the library's own loading
// of it is what is measured.
//
//   first_upload_probe /path/to/libmervo.so PORT LOG_PATH

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "mervo/options.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using Init = bool (*)(const mervo::InitOptions&);
  using Shutdown = void (*)();
  auto init = reinterpret_cast<Init>(dlsym(lib, "_ZN5mervo4initERKNS_11InitOptionsE"));
  auto shutdown = reinterpret_cast<Shutdown>(dlsym(lib, "_ZN5mervo8shutdownEv"));
  if (init == nullptr || shutdown == nullptr) return 1;
  mervo::InitOptions o;
  o.app_name = "first_upload";
  o.log_path = argv[3];
  o.backend = mervo::BackendKind::None;
  o.backend_url = std::string("http://127.0.0.1:") + argv[2];
  o.api_key = "bench-key";
  o.remote_upload = true;
  const auto t0 = std::chrono::steady_clock::now().time_since_epoch();
  std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t0).count()));
  std::fflush(stdout);
  if (!init(o)) return 1;
  shutdown();
  return 0;
}
