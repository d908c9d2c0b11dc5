#!/usr/bin/env python3
"""Anonymous page-fault and fork-copy cost in guest instructions.

Boots the test image under QEMU with "-icount shift=0" (one instruction per
virtual nanosecond, so the guest's TSC counts instructions) and 1 GiB of
memory, and runs the in-kernel "mm_fault_bench": 4096 first writes to the
pages of an anonymous area, each faulting through the lock, the area lookup
and the fault core, set beside taking as many zeroed pages from the page
allocator (the work no fault can avoid); then the fork copy (areas, reverse map, page tables) of
an address space of 256 MiB of such pages. Prints the medians over a few
runs of the instructions per fault and their ratio to the allocation, the faults per second of guest time at
one instruction per nanosecond, and the instructions of the fork copy.

    bench/mm_fault.py [--build build] [--runs 5]
"""
import statistics
import sys
from pathlib import Path

import icount_ktest


def run_once(image: Path):
    return icount_ktest.run(image, "mm_fault_bench", "faultbench", memory="1G", timeout=600)


def main():
    args = icount_ktest.arguments()
    image = args.image
    results = [run_once(image) for _ in range(args.runs)]
    per_fault = statistics.median(r["per_fault"] for r in results)
    fork = statistics.median(r["fork"] for r in results)
    per_page = statistics.median(r["per_fork_page"] for r in results)
    ratio = statistics.median(r["per_fault"] / r["per_zeroed_page"] for r in results)
    fork_mib = results[0]["fork_kib"] / 1024
    print(f"mm_fault: {per_fault:.0f} instructions per anonymous first-write fault "
          f"({1e9 / per_fault:.0f} faults per second of guest time at 1 instruction/ns); "
          f"fault / zeroed page allocation = {ratio:.2f}; "
          f"fork copy of {fork_mib:.0f} MiB: {fork:.0f} instructions ({per_page:.0f} per page); "
          f"median of {args.runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
