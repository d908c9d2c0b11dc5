#!/usr/bin/env python3
"""Cross-CPU call round trip beside the same call on one CPU.

Boots the test image with two CPUs and runs the in-kernel "smp_call_bench":
a waiting smp_call_function_single to the other CPU, against two peers on
the calling CPU doing the same work: the same call aimed at the caller
itself (run in place, no queue), and the call record pushed through the
caller's own queue with the call interrupt sent to itself (the remote path's
queue, vector and drain, without a second CPU). Each boot is measured two
ways:

- instructions: "-icount shift=0" (the guest's TSC counts instructions; the
  two CPUs take turns on one host thread, so the remote figure includes the
  instructions the caller spins until the target's turn comes);
- TSC: TCG's multi-threaded mode (one host thread per CPU, the guest's TSC
  runs at the host's rate), so the remote figure is a real round trip
  between two host threads.

Prints medians of --runs boots of each and the ratios remote / peer.

    bench/smp_call.py [--build build] [--runs 5]
"""
import statistics
import sys

import icount_ktest

FIGURES = ("remote", "local", "own_queue")


def main():
    args = icount_ktest.arguments()
    for label, icount in (("instructions (icount)", True), ("TSC ticks (multi-threaded TCG)", False)):
        runs = [icount_ktest.run(args.image, "smp_call_bench", "smpcallbench", cpus=2, icount=icount)
                for _ in range(args.runs)]
        med = {f: statistics.median(r[f] for r in runs) for f in FIGURES}
        print(f"smp_call, {label}, per round trip, median of {args.runs}: remote {med['remote']:.0f}; "
              f"own queue + self interrupt {med['own_queue']:.0f}; local call {med['local']:.0f}; "
              f"remote / own queue = {med['remote'] / med['own_queue']:.2f}; "
              f"remote / local = {med['remote'] / med['local']:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
