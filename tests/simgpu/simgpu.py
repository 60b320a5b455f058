"""ctypes access to the simulated GPU's control interface (see simgpu_control.h).

    from simgpu import SimGpu
    sim = SimGpu()                 # finds libsimgpu_core.so via MERVO_SIMGPU_LIBDIR
    sim.reset(); sim.set_device_count(2)
    sim.nvml_set(0, "power", 250000)
    sim.fail_next("cuptiSubscribe", 1, 999)

The process must already run on the simulator (tests/simgpu/run-on-simgpu.sh),
so that the program and this module share one simulator core.
"""
import ctypes
import os
import shutil
import subprocess

DELIVER_NORMAL, DELIVER_LATE, DELIVER_NEVER = 0, 1, 2


RUN_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-on-simgpu.sh")
# The program dies with the process that runs it (the script execs it).
_BOUND = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


def run(builddir, argv, **kwargs):
    """Runs argv on the simulated GPU of builddir (subprocess.run keyword arguments pass through)."""
    return subprocess.run(_BOUND + ["bash", RUN_SCRIPT, builddir, *argv], **kwargs)


def _find_library(libdir=None):
    candidates = []
    if libdir:
        candidates.append(libdir)
    if os.environ.get("MERVO_SIMGPU_LIBDIR"):
        candidates.append(os.environ["MERVO_SIMGPU_LIBDIR"])
    for d in os.environ.get("LD_LIBRARY_PATH", "").split(":"):
        if d:
            candidates.append(d)
    for d in candidates:
        path = os.path.join(d, "libsimgpu_core.so")
        if os.path.exists(path):
            return path
    raise OSError("libsimgpu_core.so not found (run on the simulator or set MERVO_SIMGPU_LIBDIR)")


class SimGpu:
    _SIGNATURES = {
        "simgpu_reset": (None, []),
        "simgpu_set_device_count": (None, [ctypes.c_int]),
        "simgpu_get_device_count": (ctypes.c_int, []),
        "simgpu_device_set_prop": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int64]),
        "simgpu_device_set_name": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p]),
        "simgpu_device_set_uuid": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p]),
        "simgpu_device_set_compute_capability": (ctypes.c_int, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
        "simgpu_device_set_chip_name": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p]),
        "simgpu_device_fail_properties": (ctypes.c_int, [ctypes.c_int, ctypes.c_int]),
        "simgpu_nvml_set": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint64]),
        "simgpu_nvml_set_string": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]),
        "simgpu_nvml_set_field_result": (ctypes.c_int, [ctypes.c_int, ctypes.c_uint, ctypes.c_int]),
        "simgpu_nvml_set_init_result": (None, [ctypes.c_int]),
        "simgpu_fail_next": (None, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
        "simgpu_clear_failures": (None, []),
        "simgpu_call_log_clear": (None, []),
        "simgpu_call_log_size": (ctypes.c_size_t, []),
        "simgpu_call_log_get": (ctypes.c_long, [ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
        "simgpu_call_log_count": (ctypes.c_size_t, [ctypes.c_char_p]),
        "simgpu_set_delivery_policy": (None, [ctypes.c_int, ctypes.c_int]),
        "simgpu_set_shuffle_seed": (None, [ctypes.c_uint]),
        "simgpu_set_max_records_per_buffer": (None, [ctypes.c_size_t]),
        "simgpu_set_delivery_interval_ms": (None, [ctypes.c_int]),
        "simgpu_deliver_now": (ctypes.c_size_t, []),
        "simgpu_pending_record_count": (ctypes.c_size_t, []),
        "simgpu_completed_buffer_count": (ctypes.c_size_t, []),
        "simgpu_emit_marker_range": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint64,
                                                       ctypes.c_uint64]),
        "simgpu_fire_api_callback": (ctypes.c_uint32, [ctypes.c_int, ctypes.c_uint32, ctypes.c_char_p,
                                                       ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32,
                                                       ctypes.c_int]),
        "simgpu_fire_module_loaded": (ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_size_t]),
        "simgpu_now": (ctypes.c_uint64, []),
        "simgpu_advance_clock": (None, [ctypes.c_uint64]),
        "simgpu_set_kernel_duration": (None, [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint64]),
        "simgpu_set_copy_model": (None, [ctypes.c_uint64, ctypes.c_double]),
        "simgpu_set_nested_driver_launch": (None, [ctypes.c_int]),
        "simgpu_activity_kind_enabled": (ctypes.c_int, [ctypes.c_int]),
        "simgpu_has_subscriber": (ctypes.c_int, []),
        "simgpu_callback_enabled": (ctypes.c_int, [ctypes.c_int, ctypes.c_int]),
        "simgpu_loaded_module_count": (ctypes.c_size_t, []),
        "simgpu_dropped_record_count": (ctypes.c_size_t, []),
    }

    def __init__(self, libdir=None):
        self.lib = ctypes.CDLL(_find_library(libdir))
        for name, (res, args) in self._SIGNATURES.items():
            fn = getattr(self.lib, name)
            fn.restype = res
            fn.argtypes = args

    def __getattr__(self, name):
        fn = getattr(self.lib, "simgpu_" + name)
        def call(*args):
            return fn(*[a.encode() if isinstance(a, str) else a for a in args])
        return call

    def call_log(self):
        out = []
        buf = ctypes.create_string_buffer(1024)
        for i in range(self.lib.simgpu_call_log_size()):
            if self.lib.simgpu_call_log_get(i, buf, len(buf)) >= 0:
                out.append(buf.value.decode())
        return out
