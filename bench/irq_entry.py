#!/usr/bin/env python3
"""Interrupt entry-to-handler cost in guest instructions.

Boots the test image under QEMU with "-icount shift=0" (one instruction per
virtual nanosecond, so the guest's TSC counts instructions) and runs the
in-kernel "x86_irq_bench": self-IPIs to a device vector, each waited for
until its handler ran, beside the same loop calling the handler directly.
Prints, per machine, the median over a few runs of the instructions one
interrupt adds and the ratio of the two loops.

    bench/irq_entry.py [--build build] [--runs 5]
"""
import statistics
import sys
from pathlib import Path

import icount_ktest


def run_once(image: Path, machine: str):
    r = icount_ktest.run(image, "x86_irq_bench", "irqbench", machine=machine, timeout=300)
    return r["per_round"], r["interrupt"] / r["direct"], r["direct"] / r["rounds"]


def main():
    args = icount_ktest.arguments()
    image = args.image
    for machine in ("q35", "pc"):
        results = [run_once(image, machine) for _ in range(args.runs)]
        per_round = statistics.median(r[0] for r in results)
        ratio = statistics.median(r[1] for r in results)
        direct = statistics.median(r[2] for r in results)
        print(f"irq_entry {machine}: {per_round:.0f} instructions per interrupt (self-IPI to handler and back); "
              f"interrupt loop / direct-call loop = {ratio:.1f} (direct call round: {direct:.0f} instructions); "
              f"median of {args.runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
