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
import argparse
import re
import statistics
import subprocess
import sys
from pathlib import Path


def run_once(image: Path, machine: str):
    cmd = ["qemu-system-x86_64", "-machine", machine, "-cpu", "qemu64", "-m", "256M", "-display", "none",
           "-vga", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot", "-icount", "shift=0",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", str(image),
           "-append", "earlyprintk=serial,ttyS0,115200 ktest=x86_irq_bench"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300).stdout.decode(
        "utf-8", "replace")
    m = re.search(r"irqbench: rounds=(\d+) interrupt=(\d+) direct=(\d+) per_round=(\d+)", out)
    if not m:
        raise SystemExit("irq_entry: no result line\n" + out[-3000:])
    rounds, irq, direct, per_round = (int(x) for x in m.groups())
    return per_round, irq / direct, direct / rounds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    image = Path(args.build) / "zippet-test"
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
