"""Types of the _mervo_client extension module: in-process GPU monitoring and profiling
for CUDA programs.

init() starts a session that writes JSON lines to <log base>.device.log, .scope.log and
.system.log (and, when asked, uploads them); Scope marks named scopes around CUDA work;
shutdown() ends the session (also done at interpreter exit).

The enumerations' member None cannot be written after a dot or declared here:
use BackendKind.None_ and ProfilingEngine.None_ (the module attribute None is
ProfilingEngine's member).
"""

from typing import ClassVar, Self, final

@final
class BackendKind:
    Auto: ClassVar[BackendKind]
    Nvidia: ClassVar[BackendKind]
    Amd: ClassVar[BackendKind]
    None_: ClassVar[BackendKind]
    __members__: ClassVar[dict[str, BackendKind]]
    def __init__(self, value: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self, /) -> int: ...
    def __index__(self, /) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self, /) -> int: ...
    def __getstate__(self, /) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...

@final
class ProfilingEngine:
    PcSampling: ClassVar[ProfilingEngine]
    SassMetrics: ClassVar[ProfilingEngine]
    RangeProfiler: ClassVar[ProfilingEngine]
    PcSamplingWithSass: ClassVar[ProfilingEngine]
    None_: ClassVar[ProfilingEngine]
    __members__: ClassVar[dict[str, ProfilingEngine]]
    def __init__(self, value: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self, /) -> int: ...
    def __index__(self, /) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self, /) -> int: ...
    def __getstate__(self, /) -> int: ...
    def __setstate__(self, state: int, /) -> None: ...

Auto: BackendKind
Nvidia: BackendKind
Amd: BackendKind
PcSampling: ProfilingEngine
SassMetrics: ProfilingEngine
RangeProfiler: ProfilingEngine
PcSamplingWithSass: ProfilingEngine

@final
class InitOptions:
    """The session options and their defaults, as the native mervo::InitOptions has them
    (without config_file, api_path and flush_logs_always). init() takes the same names as
    keyword arguments; it does not take an InitOptions object."""
    app_name: str
    log_path: str
    sampling_auto_start: bool
    system_sample_rate_ms: int
    kernel_sample_rate_ms: int
    backend: BackendKind
    enable_debug_output: bool
    enable_stack_trace: bool
    enable_source_collection: bool
    enable_external_correlation: bool
    enable_synchronization: bool
    enable_memory_tracking: bool
    enable_cuda_graphs_tracking: bool
    profiling_engine: ProfilingEngine
    backend_url: str
    api_key: str
    config_name: str
    remote_upload: bool
    def __init__(self) -> None: ...

def init(
    app_name: str,
    log_path: str = "",
    sampling_auto_start: bool = False,
    system_sample_rate_ms: int = 0,
    kernel_sample_rate_ms: int = 0,
    backend: BackendKind = BackendKind.Auto,
    enable_debug_output: bool = False,
    enable_stack_trace: bool = False,
    enable_source_collection: bool = True,
    profiling_engine: ProfilingEngine = ProfilingEngine.PcSampling,
    config_file: str = "",
    backend_url: str = "",
    api_key: str = "",
    config_name: str = "",
    remote_upload: bool = False,
    enable_external_correlation: bool = True,
    enable_synchronization: bool = True,
    enable_memory_tracking: bool = False,
    enable_cuda_graphs_tracking: bool = False,
) -> bool:
    """Starts a monitoring session; an open one is shut down first. The keyword arguments are
    the InitOptions fields, with config_file (a JSON configuration file) added; api_path and
    flush_logs_always keep their defaults. Returns False when the log files cannot be opened."""
def system_start(name: str = "system") -> None:
    """Writes a "system_start" line named `name` and starts device and host sampling every
    system_sample_rate_ms (none when that is 0 or less, or with backend None)."""
def system_stop(name: str = "system") -> None:
    """Stops the sampling and writes a "system_stop" line named `name`."""
def shutdown() -> None:
    """Ends the session: the last records are written and the files closed. Without a
    session it does nothing; a script that does not call it gets it at interpreter exit."""
def _push_external_corr_id(kind: int, id: int) -> None:
    """Pushes an external correlation id of `kind` (a CUpti_ExternalCorrelationKind) on the
    calling thread: its CUDA calls until the pop carry it as external_kind / external_id."""
def _pop_external_corr_id(kind: int) -> None:
    """Pops the calling thread's innermost external correlation id of `kind`."""

@final
class Scope:
    """with Scope(name, tag=""): a named scope on the calling thread; the CUDA work launched
    inside carries its path. One object holds one open scope: entering it again, from any
    thread, closes the scope it holds. Make one Scope per thread or per use. Scopes follow
    threads, not asyncio tasks."""
    def __init__(self, name: str, tag: str = "") -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, arg0: object, arg1: object, arg2: object, /) -> None: ...
