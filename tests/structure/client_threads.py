#!/usr/bin/env python3
"""Fails when src/ starts a thread other than through StartClientThread
(core/util/client_thread.h), which blocks the program's asynchronous signals in
every thread of the client from its first instruction."""
import os
import re
import sys

src = sys.argv[1]
helpers = {os.path.join('core', 'util', 'client_thread.h'), os.path.join('core', 'util', 'client_thread.cpp')}
# A thread is started by constructing std::thread / std::jthread from a
# callable, by pthread_create, or by std::async; moving a handle starts none.
starts = [
    re.compile(r'\bstd::j?thread\s*[({](?!\s*std::move\b)(?!\s*[)}])'),
    re.compile(r'\bstd::j?thread\s+\w+\s*[({](?!\s*std::move\b)(?!\s*[)}])'),
    re.compile(r'\bpthread_create\s*\('),
    re.compile(r'\bstd::async\s*\('),
]
found = []
for d, _, names in os.walk(src):
    for n in names:
        if not n.endswith(('.cpp', '.h', '.c', '.cc')):
            continue
        path = os.path.join(d, n)
        rel = os.path.relpath(path, src)
        if rel in helpers:
            continue
        with open(path, errors='replace') as text:
            for number, line in enumerate(text, 1):
                code = line.split('//', 1)[0]
                if any(p.search(code) for p in starts):
                    found.append(f'{rel}:{number}: {line.strip()}')
if found:
    print('threads started without StartClientThread (core/util/client_thread.h):')
    print('\n'.join(found))
    sys.exit(1)
