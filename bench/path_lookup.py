#!/usr/bin/env python3
"""Path lookup of a 10-component path in guest instructions.

Boots the test image under QEMU with "-icount shift=0" (one instruction per
virtual nanosecond, so the guest's TSC counts instructions) and runs the
in-kernel "fs_names_lookup_bench": 10000 walks of "/lb/d1/.../d9", every
component a cached directory, set beside the 10 dentry-cache lookups by
parent and name that any walk of that path has to make. Prints the medians
over a few runs of the instructions per walk and their ratio to the lookups.

    bench/path_lookup.py [--build build] [--runs 5]
"""
import statistics
import sys

import icount_ktest


def main():
    args = icount_ktest.arguments()
    results = [icount_ktest.run(args.image, "fs_names_lookup_bench", "lookupbench", timeout=600)
               for _ in range(args.runs)]
    per_walk = statistics.median(r["per_walk"] for r in results)
    ratio = statistics.median(r["per_walk"] / r["per_dcache_lookups"] for r in results)
    print(f"path_lookup: {per_walk:.0f} instructions per walk of a 10-component path; "
          f"walk / 10 dentry-cache lookups = {ratio:.2f}; median of {args.runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
