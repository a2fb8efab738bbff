#!/usr/bin/env python3
"""tree_peak.py COMMAND...: runs COMMAND and prints "tree_peak_kib N processes M"
and then "NAME KIB" for each process, to standard error:
the sum over every process of its tree (COMMAND and whatever it starts) of
that process's own peak resident memory (VmHWM), looked at every 5 ms while
it runs. A process's peak only grows, so what a look misses is at most the
growth of its last 5 ms. Exits with COMMAND's status."""
import os
import subprocess
import sys
import time


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            parts = f.read().split(b"\0")
        return " ".join(os.path.basename(p.decode(errors="replace")) for p in parts[:2])
    except OSError:
        return "?"


def main():
    child = subprocess.Popen(sys.argv[1:])
    peaks = {}
    names = {}
    while child.poll() is None:
        todo = [child.pid]
        while todo:
            pid = todo.pop()
            kib = peak_kib(pid)
            if kib:
                peaks[pid] = max(peaks.get(pid, 0), kib)
                names.setdefault(pid, name(pid))
            todo.extend(children(pid))
        time.sleep(0.005)
    print(f"tree_peak_kib {sum(peaks.values())} processes {len(peaks)}", file=sys.stderr)
    for pid, kib in sorted(peaks.items()):
        print(f"{names[pid]} {kib}", file=sys.stderr)
    sys.exit(child.returncode)


main()
