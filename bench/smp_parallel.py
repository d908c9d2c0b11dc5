#!/usr/bin/env python3
"""Speed-up of a parallel kernel-thread workload at 1, 2 and 4 CPUs.

Boots the test image in TCG's multi-threaded mode (one host thread per
guest CPU, so guest CPUs really run at once) with -smp N and runs the
in-kernel "smp_parallel_bench": the same fixed work (SipHash over a buffer,
in units) split over one kernel thread bound to each CPU, timed by the
guest's clock from the start signal to the last thread's end. The XOR of
all unit hashes must be the same at every CPU count (the same work was
done). Prints the median time of --runs boots per count and

    speed-up = time at 1 CPU / time at N CPUs   (efficiency = speed-up / N)

The host's load average is printed beside: the host threads compete with
whatever else the host runs.

    bench/smp_parallel.py [--build build] [--runs 5]
"""
import os
import statistics
import sys

import icount_ktest

CPU_COUNTS = (1, 2, 4)


def main():
    args = icount_ktest.arguments()
    times = {}
    hashes = set()
    for cpus in CPU_COUNTS:
        runs = [icount_ktest.run(args.image, "smp_parallel_bench", "smpparbench", cpus=cpus, icount=False)
                for _ in range(args.runs)]
        hashes |= {(r["hash"], r["units"]) for r in runs}
        times[cpus] = statistics.median(r["ns"] for r in runs)
    if len(hashes) != 1:
        print(f"smp_parallel: the runs did different work: {sorted(hashes)}", file=sys.stderr)
        return 1
    print(f"smp_parallel: fixed work split over one kernel thread per CPU, multi-threaded TCG, "
          f"median of {args.runs} boots (host load average {os.getloadavg()[0]:.1f}):")
    print(f"{'CPUs':>5}{'ms':>10}{'speed-up':>10}{'efficiency':>12}")
    for cpus in CPU_COUNTS:
        speed_up = times[1] / times[cpus]
        print(f"{cpus:>5}{times[cpus] / 1e6:>10.1f}{speed_up:>10.2f}{speed_up / cpus:>12.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
