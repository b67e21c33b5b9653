#!/usr/bin/env python3
"""Checks the include lines of the tree against its ladder of folders.

  check_includes.py [ROOT]

A file of a folder may include headers of its own folder and of folders below it in LADDER; client/
stands on top of them all. Within client/, the graph of which file includes which (a .cpp counted
with its .h, as one unit) must have no circle. Prints each include that runs back up and each circle,
and exits 1 when there is one.
"""

import os
import re
import sys

LADDER = ["platform", "winsock", "codec", "message", "dde", "state", "mime", "record", "net", "smtp",
          "ddelink", "app", "client"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".cpp")


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def upward(root):
    faults = []
    for folder in LADDER:
        step = LADDER.index(folder)
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                for target in includes(path):
                    top = target.split("/")[0]
                    if top in LADDER and LADDER.index(top) > step:
                        faults.append(f"{os.path.relpath(path, root)} includes {target} (up the ladder)")
    return faults


def unit(name):
    return re.sub(r"\.(h|cpp)$", "", name)


def circles(root, folder="client"):
    edges = {}
    base = os.path.join(root, folder)
    for name in sorted(os.listdir(base)):
        if not name.endswith(SOURCES) or name.endswith("_test.cpp"):
            continue
        here = unit(name)
        for target in includes(os.path.join(base, name)):
            if target.startswith(folder + "/") and unit(target[len(folder) + 1:]) != here:
                edges.setdefault(here, set()).add(unit(target[len(folder) + 1:]))
    found, state = [], {}

    def visit(node, trail):
        state[node] = "open"
        for next_node in sorted(edges.get(node, ())):
            if state.get(next_node) == "open":
                loop = trail[trail.index(next_node):] + [next_node]
                found.append(" -> ".join(f"{folder}/{n}" for n in loop))
            elif next_node not in state:
                visit(next_node, trail + [next_node])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = upward(root) + [f"circle: {c}" for c in circles(root)]
    for fault in faults:
        print(fault)
    print("includes: " + ("%d faults" % len(faults) if faults else "no include runs up the ladder, no circle in client/"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
