#!/usr/bin/env python3
"""Checks the library graph the build describes (library_graph.txt, written by CMake at configure time).

1. No cycle among the targets' link dependencies.
2. Every header a firmware or platform library includes belongs to that library or to one it links,
   directly or through others: a library declares what it uses.
3. The firmware (src/) reaches the board only through io.h (and, in the programs without the kernel,
   baremetal.h).

Usage: library_graph.py <library_graph.txt> <source dir>. Prints every fault and exits 1 if any.
"""
import os
import re
import sys
from collections import Counter, defaultdict

# The board headers the firmware may include: the accessors, and what a program without the kernel adds.
FIRMWARE_BOARD_HEADERS = ('platform/board/io.h', 'platform/board/baremetal.h')

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
HEADER_EXT = ('.h', '.hpp')
SOURCE_EXT = ('.cpp', '.cc', '.c', '.y', '.l', '.in')
# The include directories every target gets (the top CMakeLists.txt) and those libraries export.
GLOBAL_DIRS = ['.', 'platform/kernel', 'platform/board']


def read_graph(path):
    targets = {}
    for line in open(path, encoding='utf-8'):
        line = line.rstrip('\n')
        if not line:
            continue
        name, kind, src_dir, links, sources, incs = (line.split('\t') + [''] * 6)[:6]
        targets[name] = {
            'kind': kind,
            'dir': src_dir,
            'links': [l for l in links.split(';') if l],
            'sources': [os.path.normpath(os.path.join(src_dir, s)) for s in sources.split(';') if s],
            'incs': [os.path.normpath(i) for i in incs.split(';') if i],
        }
    for t in targets.values():
        t['links'] = [l for l in t['links'] if l in targets]
    return targets


def find_cycle(targets):
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in targets[n]['links']:
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                c = visit(m)
                if c:
                    return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(targets):
        if n not in state:
            c = visit(n)
            if c:
                return c
    return None


def closure(targets, name):
    seen, todo = set(), [name]
    while todo:
        n = todo.pop()
        for m in targets[n]['links']:
            if m not in seen:
                seen.add(m)
                todo.append(m)
    return seen


def main():
    graph_file, root = sys.argv[1], os.path.abspath(sys.argv[2])
    targets = read_graph(graph_file)
    faults = []

    cycle = find_cycle(targets)
    if cycle:
        faults.append('link cycle: ' + ' -> '.join(cycle))

    def under(path, *tops):
        rel = os.path.relpath(path, root)
        return any(rel == t or rel.startswith(t + os.sep) for t in tops)

    libs = {n: t for n, t in targets.items() if t['kind'].endswith('_LIBRARY') and t['kind'] != 'INTERFACE_LIBRARY'
            and all(under(s, 'src', 'platform') for s in t['sources'] if s.startswith(root))}

    # A header belongs to the library that compiles the source of the same name beside it, else to the
    # library that compiles most of the sources in its directory.
    stem_owner, dir_votes = {}, defaultdict(Counter)
    for n, t in libs.items():
        for s in t['sources']:
            stem_owner[os.path.splitext(s)[0]] = n
            dir_votes[os.path.dirname(s)][n] += 1

    def owner(path):
        if path.endswith(SOURCE_EXT):
            return stem_owner.get(os.path.splitext(path)[0])
        o = stem_owner.get(os.path.splitext(path)[0])
        if o:
            return o
        votes = dir_votes.get(os.path.dirname(path))
        return votes.most_common(1)[0][0] if votes else None

    files_of = defaultdict(set)
    for d, votes in dir_votes.items():
        for f in os.listdir(d):
            p = os.path.join(d, f)
            if f.endswith(HEADER_EXT):
                o = owner(p)
                if o:
                    files_of[o].add(p)
    for n, t in libs.items():
        files_of[n].update(s for s in t['sources'] if os.path.isfile(s))

    for n in sorted(libs):
        # The placeholders implement entries that higher libraries' headers declare, and include those
        # headers so that a signature that drifts fails to compile; they link nothing.
        if n == 'stage_stubs':
            continue
        reach = closure(targets, n) | {n}
        dirs = [os.path.join(root, d) for d in GLOBAL_DIRS] + targets[n]['incs']
        for m in closure(targets, n):
            dirs += targets[m]['incs']
        for f in sorted(files_of[n]):
            text = open(f, encoding='utf-8', errors='replace').read()
            for inc in INCLUDE.findall(text):
                cands = [os.path.normpath(os.path.join(os.path.dirname(f), inc))]
                cands += [os.path.normpath(os.path.join(d, inc)) for d in dirs]
                # A header some library exports although this one does not link it.
                cands += [os.path.normpath(os.path.join(d, inc)) for t in targets.values() for d in t['incs']]
                hit = next((c for c in cands if os.path.isfile(c)), None)
                if not hit:
                    continue
                rel_f, rel_hit = os.path.relpath(f, root), os.path.relpath(hit, root)
                if under(f, 'src') and under(hit, 'platform/board') and rel_hit not in FIRMWARE_BOARD_HEADERS:
                    faults.append(f'{rel_f}: includes {rel_hit}: the firmware reaches the board only through io.h '
                                  '(and, without the kernel, baremetal.h)')
                o = owner(hit)
                if o and o not in reach:
                    faults.append(f'{rel_f}: library {n} includes {rel_hit} of library {o}, which it does not link')

    for f in faults:
        print(f)
    if not faults:
        print(f'{len(targets)} targets, no cycle; {len(libs)} libraries include only what they link')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
