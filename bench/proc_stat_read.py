#!/usr/bin/env python3
"""Reading /proc/<pid>/stat and a sysfs attribute in guest instructions.

Boots the test image under QEMU with "-icount shift=0" (one instruction per
virtual nanosecond, so the guest's TSC counts instructions) and runs the
in-kernel "proc_stat_read_bench": 2000 whole reads of a kernel thread's own
"stat" file on a private proc mount, set beside 2000 reads of a ramfs file
holding the same bytes, and 2000 reads of the sysfs attribute of online
processors. Prints the medians over a few runs of the instructions per
read and their ratios to the ramfs read.

    bench/proc_stat_read.py [--build build] [--runs 5]
"""
import statistics
import sys

import icount_ktest


def main():
    args = icount_ktest.arguments()
    results = [icount_ktest.run(args.image, "proc_stat_read_bench", "procstatbench", timeout=600)
               for _ in range(args.runs)]
    per_read = statistics.median(r["per_stat_read"] for r in results)
    ratio = statistics.median(r["per_stat_read"] / r["per_ramfs_read"] for r in results)
    per_attr = statistics.median(r["per_sysfs_read"] for r in results)
    attr_ratio = statistics.median(r["per_sysfs_read"] / r["per_ramfs_read"] for r in results)
    print(f"proc_stat_read: {per_read:.0f} instructions per read of /proc/<pid>/stat; "
          f"proc / ramfs read of the same bytes = {ratio:.2f}; median of {args.runs}")
    print(f"sysfs_attr_read: {per_attr:.0f} instructions per read of a sysfs attribute; "
          f"sysfs / ramfs read = {attr_ratio:.2f}; median of {args.runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
