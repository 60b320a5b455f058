// A workload as its own program, unmonitored: no client (and, for a program of
// the driver alone, no runtime).
#include <cstdio>

#include "workload.h"

int main() {
  const int rc = workload_run();
  std::printf("standalone: %s\n", rc == 0 ? "ok" : "failed");
  return rc == 0 ? 0 : 1;
}
