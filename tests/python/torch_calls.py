"""The simulated GPU's call log and a session's device file, read for the PyTorch tests: every kernel launch
the program made, and every kernel row the session wrote joined with its detail line."""
import re
import subprocess

ENTRY = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\((.*)\)=(-?\d+)$")
LAUNCHES = {"cudaLaunchKernel", "cudaLaunchKernel_ptsz", "cudaLaunchKernelExC", "cudaLaunchKernelExC_ptsz",
            "__cudaLaunchKernel", "__cudaLaunchKernel_ptsz", "cudaLaunchCooperativeKernel",
            "cudaLaunchCooperativeKernel_ptsz", "cuLaunchKernel", "cuLaunchKernel_ptsz", "cuLaunchKernelEx",
            "cuLaunchKernelEx_ptsz", "cuLaunchCooperativeKernel", "cuLaunchCooperativeKernel_ptsz"}


def calls(call_log):
    """(function, arguments, result) of every entry of the call log."""
    out = []
    with open(call_log, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = ENTRY.match(line.rstrip("\n"))
            if m:
                out.append((m.group(1), m.group(2), int(m.group(3))))
    return out


def launched_kernels(entries):
    """(mangled name, grid, block) of every kernel that ran, in order: each launch that succeeded, except one
    captured into a graph (it runs with the graph: a graph launch names the kernels it ran)."""
    rows = []
    for fn, args, result in entries:
        if result != 0:
            continue
        if fn in LAUNCHES:
            fields = args.split(",")
            if fields[-1] == "captured":
                continue
            rows.append(tuple(fields[:3]))
        elif fn.startswith("cudaGraphLaunch"):
            for t in args.split(","):
                if t.startswith("kernel:"):
                    _, name, grid, block = t.split(":")
                    rows.append((name, grid, block))
    return rows


def launches(call_log):
    """(demangled name, grid, block) of every kernel that ran, as a session's rows give them."""
    rows = launched_kernels(calls(call_log))
    out = subprocess.run(["c++filt"], input="\n".join(r[0] for r in rows), capture_output=True, text=True,
                         check=True).stdout.split("\n")
    fmt = lambda dims: "(" + dims.replace("x", ",") + ")"
    return [(out[i], fmt(g), fmt(b)) for i, (_, g, b) in enumerate(rows)]


def captured(device_lines):
    """(name, grid, block, user scope) of every kernel row joined with its detail line, in launch order,
    the rows without details, and the number of detail lines. Kernels of one graph launch share its
    correlation id: their rows and detail lines pair up in order."""
    names = {}
    for line in device_lines:
        if line.get("type") == "dictionary_update":
            names.update({int(k): v for k, v in line.get("kernel_dict", {}).items()})
    details, count = {}, 0
    for d in device_lines:
        if d.get("type") == "kernel_detail":
            details.setdefault(d["corr_id"], []).append(d)
            count += 1
    rows, bare = [], 0
    for batch in device_lines:
        if batch.get("type") != "kernel_event_batch":
            continue
        cols = batch["columns"]
        for r in batch["rows"]:
            row = dict(zip(cols, r))
            pending = details.get(row["corr_id"])
            if not row["has_details"] or not pending:
                bare += 1
                continue
            d = pending.pop(0)
            rows.append((row["corr_id"], batch["base_time_ns"] + row["dt_ns"], names.get(row["kernel_id"]),
                         d["grid"], d["block"], d["user_scope"]))
    rows.sort(key=lambda r: r[:2])
    return [r[2:] for r in rows], bare, count
