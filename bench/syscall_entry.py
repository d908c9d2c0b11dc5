#!/usr/bin/env python3
"""System-call round trip (getpid) in guest instructions.

Boots the test image under QEMU with "-icount shift=0" (one instruction per
virtual nanosecond, so the guest's TSC counts instructions) and runs the
in-kernel "user_getpid_bench": a ring-3 program timing 10000 getpid calls
and 10000 calls of a user function doing the same register work. Prints the
median over a few runs of the instructions one getpid round trip takes and
the ratio of the two loops; then the same with page-table isolation on
(both table switches of every call counted, not the TLB refills they cause,
which -icount does not see).

    bench/syscall_entry.py [--build build] [--runs 5]
"""
import statistics
import sys
from pathlib import Path

import icount_ktest


def run_once(image: Path, cpu: str, params: str = ""):
    r = icount_ktest.run(image, "user_getpid_bench", "getpidbench", machine="pc", cpu=cpu, timeout=300,
                         params=params)
    return (r["syscall"] - r["call"]) / r["rounds"], r["syscall"] / r["call"]


def main():
    args = icount_ktest.arguments()
    image = args.image
    for cpu, params in (("qemu64", ""), ("max", ""), ("qemu64", "pti=on"), ("max", "pti=on")):
        results = [run_once(image, cpu, params) for _ in range(args.runs)]
        per_call = statistics.median(r[0] for r in results)
        ratio = statistics.median(r[1] for r in results)
        label = f"{cpu} {params}".strip()
        print(f"syscall_entry {label}: {per_call:.0f} instructions per getpid round trip beyond a user call; "
              f"getpid loop / user-call loop = {ratio:.1f}; median of {args.runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
