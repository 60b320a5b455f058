"""Cost of `with Scope(...)` from Python, beside an empty `with` of a plain context manager.

    .venv/bin/python bench/python/scope_bench.py [iterations]
"""
import os
import sys
import tempfile
import timeit

import _mervo_client as mc


class Plain:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


def per_call_ns(stmt, setup_globals, n):
    best = min(timeit.repeat(stmt, globals=setup_globals, number=n, repeat=5))
    return best / n * 1e9


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    g = {"mc": mc, "Plain": Plain}
    rows = [("plain context manager (baseline)", per_call_ns("with Plain(): pass", g, n)),
            ("Scope, no session", per_call_ns("with mc.Scope('step'): pass", g, n))]
    with tempfile.TemporaryDirectory() as d:
        mc.init("scope_bench", log_path=os.path.join(d, "bench.log"), backend=mc.BackendKind.None_,
                profiling_engine=getattr(mc, "None"))
        rows.append(("Scope, in a session", per_call_ns("with mc.Scope('step'): pass", g, n)))
        mc.shutdown()
    for name, ns in rows:
        print(f"{name:36s} {ns:9.1f} ns per enter+exit")


if __name__ == "__main__":
    main()
