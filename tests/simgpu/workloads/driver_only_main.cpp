// The driver-only workload as its own program, unmonitored: no client, no runtime.
#include <cstdio>

#include "workload.h"

int main() {
  const int rc = workload_run();
  std::printf("driver only: %s\n", rc == 0 ? "ok" : "failed");
  return rc == 0 ? 0 : 1;
}
