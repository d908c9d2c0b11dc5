#!/usr/bin/env python3
"""Signal delivery and process creation in guest instructions.

Boots the test image under QEMU with "-icount shift=0" (the guest's TSC
counts instructions) and runs the in-kernel "user_signal_bench": a ring-3
program timing 1000 signals it sends itself and takes in a handler (frame,
FPU image, sigreturn), 1000 getpid calls as the bare system-call cost, and
100 rounds of creating a child that exits at once and reaping it with wait4.
Prints medians over a few runs: the instructions one delivery adds to a
system call, and one fork+exit+wait round.

    bench/signal_delivery.py [--build build] [--runs 5]
"""
import statistics
import sys

import icount_ktest


def run_once(image, cpu):
    r = icount_ktest.run(image, "user_signal_bench", "signalbench", machine="pc", cpu=cpu, timeout=300)
    return (r["kill"] - r["getpid"]) / r["rounds"], r["fork"] / r["forks"]


def main():
    args = icount_ktest.arguments()
    for cpu in ("qemu64", "max"):
        results = [run_once(args.image, cpu) for _ in range(args.runs)]
        delivery = statistics.median(r[0] for r in results)
        fork = statistics.median(r[1] for r in results)
        print(f"signal_delivery {cpu}: {delivery:.0f} instructions per signal delivered and returned beyond a "
              f"system call; {fork:.0f} instructions per fork+exit+wait; median of {args.runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
