#!/usr/bin/env python3
"""Fails when a unit of src/ (a .cpp with its .h) includes, directly or through
others, a unit that includes it back: the arrows between units run one way."""
import os
import re
import sys

src = sys.argv[1]
files = set()
for d, _, names in os.walk(src):
    for n in names:
        if n.endswith(('.cpp', '.h')):
            files.add(os.path.relpath(os.path.join(d, n), src))


def unit(path):
    return os.path.splitext(path)[0]


edges = {}
for f in files:
    with open(os.path.join(src, f), errors='replace') as text:
        for line in text:
            m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
            if not m:
                continue
            for cand in (os.path.normpath(os.path.join(os.path.dirname(f), m.group(1))), os.path.normpath(m.group(1))):
                if cand in files:
                    if unit(cand) != unit(f):
                        edges.setdefault(unit(f), set()).add(unit(cand))
                    break

# Tarjan's strongly connected components, iteratively.
index, low, on, stack, circles, counter = {}, {}, set(), [], [], [0]
for root in sorted({unit(f) for f in files}):
    if root in index:
        continue
    work = [(root, iter(sorted(edges.get(root, ()))))]
    index[root] = low[root] = counter[0]; counter[0] += 1; stack.append(root); on.add(root)
    while work:
        v, it = work[-1]
        w = next(it, None)
        if w is not None:
            if w not in index:
                index[w] = low[w] = counter[0]; counter[0] += 1; stack.append(w); on.add(w)
                work.append((w, iter(sorted(edges.get(w, ())))))
            elif w in on:
                low[v] = min(low[v], index[w])
            continue
        work.pop()
        if work:
            low[work[-1][0]] = min(low[work[-1][0]], low[v])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop(); on.discard(w); comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                circles.append(sorted(comp))

for c in circles:
    print('units that include each other:', ', '.join(c))
sys.exit(1 if circles else 0)
