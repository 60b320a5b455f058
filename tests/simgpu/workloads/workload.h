// The entry point each workload module exports; the driver runs it inside a
// monitored session. Returns 0, or the number of the step that failed.
#pragma once

extern "C" int workload_run(void);

#define WL_CHECK(step, expr)                                                         \
  do {                                                                               \
    if (!(expr)) {                                                                   \
      std::fprintf(stderr, "workload: step %d failed: %s\n", static_cast<int>(step), #expr); \
      return step;                                                                   \
    }                                                                                \
  } while (0)
