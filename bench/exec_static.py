#!/usr/bin/env python3
"""Exec of a static binary in guest instructions.

Boots the product image with the test programs' RAM disk under QEMU with
"-icount shift=0" (the guest's time stamp counter counts instructions) and
runs /bin/execbench as the first program: rounds of fork, execve of that
static binary and wait, beside the same rounds of fork, _exit and wait (the
peer: the same process life without the exec). Prints the medians over a few
runs of the instructions one exec adds and the ratio of the two loops.

    bench/exec_static.py [--build build] [--runs 5]
"""
import statistics
import sys

import icount_ktest

APPEND = "console=ttyS0,115200n8 rdinit=/bin/execbench"


def main():
    args = icount_ktest.arguments()
    image = args.build / "zippet"
    initrd = args.build / "user-tests.cpio.gz"
    results = [icount_ktest.run(image, None, "execbench", machine="pc", initrd=initrd, append=APPEND, timeout=600)
               for _ in range(args.runs)]
    per_exec = statistics.median((r["exec"] - r["fork"]) / r["rounds"] for r in results)
    ratio = statistics.median(r["exec"] / r["fork"] for r in results)
    print(f"exec_static: {per_exec:.0f} instructions per execve of a static binary beyond fork/exit/wait; "
          f"exec loop / fork loop = {ratio:.2f}; median of {args.runs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
