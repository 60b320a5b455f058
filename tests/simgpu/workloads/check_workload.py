#!/usr/bin/env python3
"""Runs one workload on the simulated GPU under monitoring and checks the
session's device, scope and system files against the simulator's call log:
every launch, copy, memset, synchronisation, allocation and host function the
program made appears exactly once, with its direction and device, no kernel
is a synthetic one, and every line is JSON."""
import argparse
import collections
import json
import math
import os
import re
import shutil
import subprocess
import sys

ENTRY = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\((.*)\)=(-?\d+)$")
LAUNCHES = {"cudaLaunchKernel", "cudaLaunchKernel_ptsz", "cudaLaunchKernelExC", "cudaLaunchKernelExC_ptsz",
            "__cudaLaunchKernel", "__cudaLaunchKernel_ptsz", "cudaLaunchCooperativeKernel",
            "cudaLaunchCooperativeKernel_ptsz", "cuLaunchKernel",
            "cuLaunchKernel_ptsz", "cuLaunchKernelEx", "cuLaunchKernelEx_ptsz", "cuLaunchCooperativeKernel",
            "cuLaunchCooperativeKernel_ptsz"}
COPY_KINDS = {"htod": 1, "dtoh": 2, "htoa": 3, "atoh": 4, "atoa": 5, "atod": 6, "dtoa": 7, "dtod": 8, "htoh": 9,
              "ptop": 10}
SYNC_TYPES = {"cudaEventSynchronize": 1, "cuEventSynchronize": 1, "cudaStreamWaitEvent": 2,
              "cudaStreamWaitEvent_ptsz": 2, "cuStreamWaitEvent": 2, "cudaStreamSynchronize": 3, "cudaStreamSynchronize_ptsz": 3,
              "cuStreamSynchronize": 3, "cudaDeviceSynchronize": 4, "cuCtxSynchronize": 4}
ALLOCS = {"cudaMalloc": (1, 3), "cudaMallocAsync": (1, 3), "cudaMallocAsync_ptsz": (1, 3),
          "cudaMallocFromPoolAsync": (1, 3), "cudaMallocFromPoolAsync_ptsz": (1, 3), "cuMemAlloc_v2": (1, 3),
          "cuMemAllocAsync": (1, 3), "cuMemAllocFromPoolAsync": (1, 3), "cuMemFreeAsync": (2, 3),
          "cudaFree": (2, 3), "cudaFreeAsync": (2, 3), "cudaFreeAsync_ptsz": (2, 3), "cuMemFree_v2": (2, 3), "cudaMallocHost": (1, 2), "cudaHostAlloc": (1, 2),
          "cudaFreeHost": (2, 2), "cuMemAllocHost_v2": (1, 2), "cuMemFreeHost": (2, 2), "cudaMallocPitch": (1, 3),
          "cudaMallocManaged": (1, 5), "cudaMalloc3D": (1, 3), "cudaMallocArray": (1, 4), "cudaMalloc3DArray": (1, 4),
          "cudaFreeArray": (2, 4)}
HOST_WORK = {"cudaLaunchHostFunc": "hostFunction", "cudaLaunchHostFunc_ptsz": "hostFunction",
             "cudaStreamAddCallback": "streamCallback", "cudaStreamAddCallback_ptsz": "streamCallback"}
LEGACY_STREAM = 7  # the stream id the simulator gives the legacy default stream
DEFAULT_KERNEL_NS = 10000  # the simulator's kernel duration; an estimated (synthetic) kernel has another

failures = []


def fail(msg):
    failures.append(msg)


def read_lines(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            try:
                out.append(json.loads(line))
            except ValueError as e:
                fail(f"{os.path.basename(path)}:{n}: not JSON ({e}): {line[:120]!r}")
    if not out:
        fail(f"{path}: empty")
    return out


def rows(lines, kind):
    for line in lines:
        if line.get("type") != kind:
            continue
        cols = line["columns"]
        base = line["base_time_ns"]
        for r in line["rows"]:
            rec = dict(zip(cols, r))
            rec["ts_ns"] = base + rec["dt_ns"]  # each row's offset is from the batch's base, not the row before
            yield rec


NV_STATIC = re.compile(r"^__nv_static_(\d+)__")


def internal_linkage(name):
    """nvcc's name of a kernel of internal linkage, "__nv_static_<n>__<tag>_Z...",
    with <tag> "<hash>_<len>_<file>_<hash>_": (its _Z part, <file>), or None."""
    m = NV_STATIC.match(name)
    if not m:
        return None
    tag, rest = name[m.end():m.end() + int(m.group(1))], name[m.end() + int(m.group(1)):]
    fm = re.match(r"^[0-9a-f]+_(\d+)_", tag)
    return rest, tag[fm.end():fm.end() + int(fm.group(1))] if fm else ""


def demangle(names):
    """Readable names as the session should write them: a kernel of internal
    linkage demangled from its _Z part with " [<file>]" after it."""
    names = sorted(set(names))
    if not names:
        return {}
    inner = {n: internal_linkage(n) for n in names}
    asked = sorted(set(names) | {v[0] for v in inner.values() if v})
    out = subprocess.run(["c++filt"], input="\n".join(asked) + "\n", capture_output=True, text=True, check=True)
    plain = dict(zip(asked, out.stdout.splitlines()))
    result = {}
    for n in names:
        if inner[n] and plain[inner[n][0]] != inner[n][0]:
            result[n] = plain[inner[n][0]] + (f" [{inner[n][1]}]" if inner[n][1] else "")
        else:
            result[n] = plain[n]
    return result


def display_name(name):
    """The kernel's name as the report's tables show it: without a return type,
    template arguments or parameters."""
    for prefix in ("void ", "int ", "float ", "double "):
        if name.startswith(prefix):
            name = name[len(prefix):]
            break
    name = name.split("<")[0]
    anon = "(anonymous namespace)"
    at = 0
    while True:
        paren = name.find("(", at)
        if paren < 0 or not name.startswith(anon, paren):
            break
        at = paren + len(anon)
    return name if paren < 0 else name[:paren]


def rows_as_shown(names, rows):
    """The report's rows as it shows `names`: a name alone under its short form
    keeps it; names that share one are told apart, each a row of its own that
    starts with the short form's last name. Rows not accounted for are returned
    as they are."""
    shown = collections.Counter(display_name(n) for n in names)
    out = collections.Counter()
    for row in rows:
        for d, count in shown.items():
            last = d.split("::")[-1]
            if row == d or (count > 1 and (row.startswith(last) or "::" + last in row) and rows.count(row) == 1):
                out[d] += 1
                break
        else:
            out[row] += 1
    return shown, out


def note_of(args):
    """The last argument: what the simulator noted the call did."""
    return args.rsplit(",", 1)[-1] if args else ""


def extent_bytes(token):
    """Bytes of a logged extent: "N", "WxH" or "WxHxD" (widths in bytes)."""
    return math.prod(int(x) for x in token.split("x"))


def compare(what, expected, actual):
    if expected != actual:
        missing = expected - actual
        extra = actual - expected
        fail(f"{what}: missing {dict(missing)}, unexpected {dict(extra)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--devices", type=int, default=1)
    ap.add_argument("--out", required=True)
    ap.add_argument("--threads", action="store_true", help="work also on threads without a scope (global)")
    ap.add_argument("--report", action="store_true", help="the session's report names every kernel")
    ap.add_argument("--timeout", type=float, default=100, help="seconds the program may run")
    a = ap.parse_args()
    scopes = ("workload|", "global|") if a.threads else ("workload|",)
    os.makedirs(a.out, exist_ok=True)
    base = os.path.join(a.out, "workload.log")
    calls_path = os.path.join(a.out, "calls.log")
    for f in os.listdir(a.out):
        os.remove(os.path.join(a.out, f))
    env = dict(os.environ, SIMGPU_CALL_LOG=calls_path, SIMGPU_DEVICE_COUNT=str(a.devices))
    here = os.path.dirname(os.path.abspath(__file__))
    report_path = os.path.join(a.out, "report.txt")
    # The program dies with this script (the run script execs it), and at its time limit.
    bound = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []
    run = subprocess.run(bound + ["bash", os.path.join(here, "..", "run-on-simgpu.sh"), a.build, a.program, base]
                         + ([report_path] if a.report else []), env=env, capture_output=True, text=True,
                         timeout=a.timeout)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    if run.returncode != 0 or "workload: ok" not in run.stdout:
        print(f"check_workload: the program failed (exit {run.returncode})")
        return 1

    calls = []
    with open(calls_path, encoding="utf-8") as f:
        for line in f:
            m = ENTRY.match(line.rstrip("\n"))
            if m:
                calls.append((m.group(1), m.group(2), int(m.group(3))))
    names = [c[0] for c in calls]
    unimplemented = sorted({n for n, _, r in calls if r == -1})
    if unimplemented:
        fail(f"entry points the simulator does not implement: {unimplemented}")

    files = {ch: read_lines(f"{os.path.join(a.out, 'workload')}.{ch}.log") for ch in ("device", "scope", "system")}
    for ch, lines in files.items():
        types = [l.get("type") for l in lines]
        if "job_start" not in types or types[-1] != "shutdown":
            fail(f"{ch} file: job_start {'job_start' in types}, last line {types[-1] if types else None}")
    starts = [l for l in files["system"] if l.get("type") == "job_start"]
    if starts and len(starts[0].get("devices", [])) != a.devices:
        fail(f"system file: {len(starts[0].get('devices', []))} devices, expected {a.devices}")

    # The program's calls end with the driver's cudaGetDeviceCount before the
    # session stops (its first forced flush; the one at its start, unforced, asks
    # whether another tool holds the buffers); what follows (the stop's
    # synchronisations) is the client's.
    forced = [i for i, c in enumerate(calls) if c[0] == "cuptiActivityFlushAll" and c[1] != "0"]
    first_flush = forced[0] if forced else len(names)
    marks = [i for i in range(first_flush) if names[i] == "cudaGetDeviceCount"]
    if not marks:
        fail("call log: no end-of-program mark before the session's stop")
        marks = [len(names)]
    program_end = marks[-1]

    exp_kernels, exp_copies, exp_sets, exp_syncs, exp_allocs, exp_alloc_streams = (
        collections.Counter() for _ in range(6))
    host_calls, host_runs = collections.Counter(), collections.Counter()
    for i, (n, args, r) in enumerate(calls):
        if n in HOST_WORK.values():
            host_runs[n] += 1
        if r != 0 or i >= program_end:
            continue
        note = note_of(args)
        if note == "captured":  # a node of the graph being captured: runs with the graph
            continue
        if n.startswith("cudaGraphLaunch"):
            # The nodes the launch ran, as the simulator noted them.
            tokens = args.split(",") if args else []
            for t, following in zip(tokens, tokens[1:] + [""]):
                if t.startswith("kernel:"):
                    _, mangled, grid, block = t.split(":")
                    exp_kernels[(mangled, tuple(map(int, grid.split("x"))), tuple(map(int, block.split("x"))))] += 1
                elif t == "host":
                    host_calls["hostFunction"] += 1
                elif t.startswith(("alloc:", "free:")):  # a memory node, on the launch's stream
                    size, dev = following.split("@")
                    op = 1 if t.startswith("alloc:") else 2
                    exp_allocs[(op, 3, int(size), int(dev))] += 1
                    exp_alloc_streams[(op, int(size), int(t.split(":")[1]))] += 1
                elif t.startswith("bytes:") and following.startswith("@"):
                    exp_sets[(int(t[6:]), int(following[1:]))] += 1
                elif t.startswith("bytes:"):
                    exp_copies[(int(t[6:]), COPY_KINDS[following.split("@")[0]])] += 1
            continue
        if n in LAUNCHES:
            mangled, grid, block = args.split(",")[:3]
            exp_kernels[(mangled, tuple(map(int, grid.split("x"))), tuple(map(int, block.split("x"))))] += 1
        elif (n.startswith("cudaMemcpy") or n.startswith("cuMemcpy")) and "@" in note:
            kind = COPY_KINDS[note.split("@")[0]]
            parts = args.split(",")
            count = parts[2] if n.startswith("cudaMemcpyPeer") else parts[0]
            exp_copies[(extent_bytes(count), kind)] += 1
        elif (n.startswith("cudaMemset") or n.startswith("cuMemset")) and note.startswith("@"):
            exp_sets[(extent_bytes(args.split(",")[0]), int(note[1:]))] += 1
        elif n in SYNC_TYPES:
            # The context: a created one as noted, else the device's primary one.
            ctxs = [t[4:] for t in args.split(",") if t.startswith("ctx:")]
            exp_syncs[(SYNC_TYPES[n], int(ctxs[-1]) if ctxs else int(note[1:]) + 1)] += 1
        elif n in ALLOCS and "@" in note:
            size, dev = note.split("@")
            op, kind = ALLOCS[n]
            if n == "cudaFree" and "managed" in args.split(","):
                kind = 5  # a managed allocation's release is of the managed kind
            exp_allocs[(op, kind, int(size), int(dev))] += 1
            # A stream-ordered allocation or release names its stream; the others the legacy one.
            streams = [t[7:] for t in args.split(",") if t.startswith("stream:")]
            exp_alloc_streams[(op, int(size), int(streams[-1]) if streams else LEGACY_STREAM)] += 1
        elif n in HOST_WORK:
            host_calls[HOST_WORK[n]] += 1

    dev = files["device"]
    scope = files["scope"]
    kernel_names = {}
    for l in dev:
        if l.get("type") == "dictionary_update":
            kernel_names.update({int(k): v for k, v in l.get("kernel_dict", {}).items()})
    # Kernels of one graph launch share its correlation id: rows and detail
    # lines pair up in order within each id.
    details = collections.defaultdict(list)
    for l in dev:
        if l.get("type") == "kernel_detail":
            details[l["corr_id"]].append(l)
    kernels = list(rows(dev, "kernel_event_batch"))
    demangled = demangle(k[0] for k in exp_kernels)
    want = collections.Counter()
    for (mangled, grid, block), n in exp_kernels.items():
        want[(demangled[mangled], grid, block)] += n
    got = collections.Counter()
    parse = lambda t: tuple(int(x) for x in t.strip("()").split(","))
    for k in kernels:
        if not details[k["corr_id"]]:
            fail(f"kernel corr {k['corr_id']}: no kernel_detail line left for it")
            continue
        d = details[k["corr_id"]].pop(0)
        got[(kernel_names.get(k["kernel_id"], "?"), parse(d["grid"]), parse(d["block"]))] += 1
        if k["duration_ns"] != DEFAULT_KERNEL_NS:
            fail(f"kernel corr {k['corr_id']}: duration {k['duration_ns']} ns, not the device's (synthetic?)")
        if not d.get("user_scope", "").startswith(scopes):
            fail(f"kernel corr {k['corr_id']}: scope {d.get('user_scope')!r}")
    # Every launch once: a kernel written twice shows as unexpected here.
    compare("kernels", want, got)
    left = {c: len(v) for c, v in details.items() if v}
    if left:
        fail(f"kernel_detail lines without a kernel row: {left}")

    copies = list(rows(dev, "memcpy_event_batch"))
    compare("copies", exp_copies, collections.Counter((c["bytes"], c["copy_kind"]) for c in copies))
    sets = [l for l in dev if l.get("type") == "memset_event"]
    compare("memsets", exp_sets, collections.Counter((s["bytes"], int(s["device_id"])) for s in sets))
    # (Device start after API entry holds on the simulator's clock, see its
    # contract test; in these files the client's one-time clock pairing adds
    # an offset of its own, so it is not checked here.)
    for s in sets:
        if not s["user_scope"].startswith(scopes):
            fail(f"memset corr {s['corr_id']}: scope {s['user_scope']!r}")
    syncs = list(rows(scope, "synchronization_event_batch"))
    compare("synchronisations", exp_syncs, collections.Counter((s["sync_type"], s["context_id"]) for s in syncs))
    allocs = list(rows(scope, "memory_alloc_event_batch"))
    compare("allocations", exp_allocs,
            collections.Counter((m["memory_op"], m["memory_kind"], m["bytes"], m["device_id"]) for m in allocs))
    compare("allocation streams", exp_alloc_streams,
            collections.Counter((m["memory_op"], m["bytes"], m["stream_id"]) for m in allocs))
    compare("host functions run", host_calls, host_runs)

    # One device: device times of each stream never overlap.
    if a.devices == 1:
        spans = collections.defaultdict(list)
        for k in kernels + copies:
            spans[k["stream_id"]].append((k["ts_ns"], k["ts_ns"] + k["duration_ns"]))
        for stream, s in spans.items():
            s.sort()
            for (_, end), (start, _) in zip(s, s[1:]):
                if start < end:
                    fail(f"stream {stream}: work starts at {start} before the earlier work ends at {end}")
                    break

    if a.report:
        # Every kernel by its readable name in the top-kernels table, a row of
        # its own for each full name; no raw device name left.
        with open(report_path, encoding="utf-8") as f:
            report = f.read()
        table = report.split("Kernels by Total GPU Time")[-1].split("Kernel Details")[0]
        table_rows = [line[6:46].strip() for line in table.splitlines() if re.match(r"^  \d+ ", line)]
        shown, table_shown = rows_as_shown({k[0] for k in want}, table_rows)
        compare("report's top-kernels rows", shown, table_shown)
        if "__nv_static" in report:
            fail("report: a raw device name is left in it")
        # Every kernel in the workload's scope (graph kernels share their
        # launch's correlation id), and every kernel's details listed.
        by_scope = report.split("GPU Time by Scope")[-1]
        scoped = {m.group(1): int(m.group(2)) for m in re.finditer(r"^  (\S.*?) +(\d+) +\S+ \S+ +\S+ \S+$", by_scope, re.M)}
        compare("report's kernels by scope", collections.Counter({"workload": len(kernels)}), collections.Counter(scoped))
        listed = report.split("Kernel Details")[-1].split("=" * 79)[1] if "Kernel Details" in report else ""
        headings = [line[2:] for line in listed.splitlines()
                    if line.startswith("  ") and not line.startswith("   ") and "=" not in line]
        compare("report's kernel details", shown, rows_as_shown({k[0] for k in want}, headings)[1])

    scope_names = {}
    for l in scope:
        if l.get("type") == "dictionary_update":
            scope_names.update(l.get("scope_name_dict", {}))
    if "workload" not in scope_names.values() or not any(l.get("type") == "scope_event_batch" for l in scope):
        fail("scope file: no rows for the workload scope")

    summary = (f"{sum(want.values())} kernels, {sum(exp_copies.values())} copies, {sum(exp_sets.values())} sets, "
               f"{sum(exp_syncs.values())} syncs, {sum(exp_allocs.values())} allocations, "
               f"{sum(host_calls.values())} host functions")
    if failures:
        for f in failures:
            print("check_workload: " + f)
        print(f"check_workload: FAILED ({summary})")
        return 1
    print(f"check_workload: ok ({summary})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
