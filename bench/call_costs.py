#!/usr/bin/env python3
"""Costs of common system calls in guest instructions, at 1, 2 and 4 CPUs.

Boots the product image with the test programs' RAM disk under QEMU with
"-icount shift=0" (the guest's time stamp counter counts instructions) and
runs /bin/callcost as the first program: loops of open+close, stat,
fork+_exit+wait, mmap+munmap of 4 KiB and a pipe ping-pong round trip between
two processes. With several CPUs the CPUs take turns on one host thread and
virtual time also runs while every CPU waits, so a figure above the one-CPU
figure by more than the extra instructions is time spent waiting. Prints the
median over --runs boots of each figure per round, one row per CPU count,
and each row's ratio to the one-CPU row.

    bench/call_costs.py [--build build] [--runs 3] [--cpus 1,2,4]
"""
import argparse
import statistics
import sys
from pathlib import Path

import icount_ktest

APPEND = "console=ttyS0,115200n8 rdinit=/bin/callcost"
FIGURES = ("open", "stat", "fork", "mmap", "pipe")
HEADS = ("open+close", "stat", "fork+exit+wait", "mmap+munmap 4K", "pipe round trip")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build", type=Path)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="1,2,4")
    args = ap.parse_args()
    image = args.build / "zippet"
    initrd = args.build / "user-tests.cpio.gz"
    rows = {}
    for cpus in (int(c) for c in args.cpus.split(",")):
        runs = [icount_ktest.run(image, None, "callcost", machine="pc", initrd=initrd, append=APPEND,
                                 cpus=cpus, timeout=900) for _ in range(args.runs)]
        rows[cpus] = {f: statistics.median(r[f] / r["rounds"] for r in runs) for f in FIGURES}
    print(f"call_costs: guest instructions (-icount virtual time) per round, median of {args.runs} boots")
    print(f"| CPUs | {' | '.join(HEADS)} |")
    print(f"|---:|{'---:|' * len(HEADS)}")
    first = min(rows)
    for cpus, row in rows.items():
        cells = [f"{row[f]:,.0f}" + (f" ({row[f] / rows[first][f]:.1f}x)" if cpus != first else "")
                 for f in FIGURES]
        print(f"| {cpus} | {' | '.join(cells)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
