#!/usr/bin/env python3
"""Softirq raise-to-run cost in guest instructions.

Boots the test image under QEMU with "-icount shift=0" (one instruction per
virtual nanosecond, so the guest's TSC counts instructions) and runs the
in-kernel "wq_softirq_bench": a softirq raised with bottom halves off and
run when they are enabled again, beside the same loop calling the handler
directly. Prints the median over a few runs of the instructions one raise
adds and the ratio of the two loops.

    bench/softirq_run.py [--build build] [--runs 5]
"""
import statistics
import sys
from pathlib import Path

import icount_ktest


def run_once(image: Path):
    r = icount_ktest.run(image, "wq_softirq_bench", "softirqbench", timeout=300)
    return r["per_round"], r["softirq"] / r["direct"], r["direct"] / r["rounds"]


def main():
    args = icount_ktest.arguments()
    image = args.image
    results = [run_once(image) for _ in range(args.runs)]
    per_round = statistics.median(r[0] for r in results)
    ratio = statistics.median(r[1] for r in results)
    direct = statistics.median(r[2] for r in results)
    print(f"softirq_run: {per_round:.0f} instructions per raise-to-run (bottom halves off, raise, enable); "
          f"raise loop / direct-call loop = {ratio:.1f} (direct call round: {direct:.0f} instructions); "
          f"median of {args.runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
