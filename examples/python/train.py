"""A Python training-style loop under monitoring: nested scopes around kernel launches
(an nvcc-built kernel library loaded with ctypes), explicit system sampling, shutdown.

    python examples/python/train.py <log base path> <kernel library>
"""
import ctypes
import sys
import time

import _mervo_client as mc


def main():
    log_path, kernels = sys.argv[1], sys.argv[2]
    ok = mc.init("pytrain", log_path=log_path, system_sample_rate_ms=20, sampling_auto_start=True,
                 profiling_engine=getattr(mc, "None"))
    if not ok:
        print("train.py: init failed", file=sys.stderr)
        return 1
    lib = ctypes.CDLL(kernels)
    failures = 0
    with mc.Scope("train"):
        for epoch in range(2):
            with mc.Scope("epoch", f"e{epoch}"):
                for _ in range(3):
                    with mc.Scope("step"):
                        failures += lib.example_run_kernels(1 << 14, 2) != 0
                time.sleep(0.03)
        mc.system_start("eval")
        with mc.Scope("eval"):
            failures += lib.example_run_kernels(1 << 12, 1) != 0
            time.sleep(0.1)
        mc.system_stop("eval")
    mc.shutdown()
    base = log_path[:-4] if log_path.endswith(".log") else log_path  # the files drop the ".log"
    print(f"train.py: session written to {base}.{{device,scope,system}}.log "
          f"({'ok' if not failures else 'CUDA work failed'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
