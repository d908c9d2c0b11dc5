#!/usr/bin/env python3
"""Context-switch cost: a ping-pong round trip between two kernel threads in
guest instructions, beside two host threads on a std::condition_variable.

Boots the test image under QEMU with "-icount shift=0" (one instruction per
virtual nanosecond, so the guest's TSC counts instructions) and runs the
in-kernel "sched_switch_bench": two threads hand the CPU back and forth
through completions. The host peer is bench_sched's CondvarPingPong (a
futex-backed condition variable, one round trip per iteration). Prints the
median over a few runs of each, and their ratio (guest instructions, which
are virtual nanoseconds here, over host nanoseconds).

    bench/sched_switch.py [--build build] [--runs 5]
"""
import json
import statistics
import subprocess
import sys
from pathlib import Path

import icount_ktest


def guest_once(image: Path) -> int:
    return icount_ktest.run(image, "sched_switch_bench", "schedbench")["per_round"]


def host_once(program: Path) -> float:
    out = subprocess.run([str(program), "--benchmark_filter=CondvarPingPong", "--benchmark_format=json"],
                         stdout=subprocess.PIPE, check=True, timeout=600).stdout
    runs = json.loads(out)["benchmarks"]
    return float(runs[0]["real_time"])


def main():
    args = icount_ktest.arguments()
    build = args.build
    guest = statistics.median(guest_once(build / "zippet-test") for _ in range(args.runs))
    host = statistics.median(host_once(build / "bench" / "bench_sched") for _ in range(args.runs))
    print(f"sched_switch: guest round trip {guest:.0f} instructions; host condition-variable round trip "
          f"{host:.0f} ns; guest/host = {guest / host:.2f}; median of {args.runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
