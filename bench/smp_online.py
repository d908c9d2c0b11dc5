#!/usr/bin/env python3
"""Time from QEMU's start until every CPU is online, for -smp 1, 4 and 8.

Each run boots the product image and waits for the summary line
"smpboot: Total of N processors activated". Two figures per CPU count:

- wall time: host seconds from QEMU's start to the line (multi-threaded
  TCG, one host thread per CPU);
- guest time: the kernel's own timestamp of the line under QEMU's
  instruction counting (-icount shift=0,sleep=off: the virtual clock runs one
  nanosecond per executed guest instruction, and jumps over idle waits), so
  it is the instructions executed up to the line plus the idle waits, and is
  the same from run to run.

Medians of --runs runs are printed side by side.

    bench/smp_online.py [--build build] [--image zippet] [--runs 5]
"""

import re
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from boot_time import image_from_arguments, qemu_command, timed_run  # noqa: E402

CPU_COUNTS = (1, 4, 8)
SUMMARY = re.compile(rb"\[\s*(\d+)\.(\d+)\] smpboot: Total of (\d+) processors activated")


def one_run(image: Path, cpus: int, icount: bool, timeout: float):
    """(wall seconds, guest seconds) to the summary line, or None."""
    cmd = qemu_command(image) + ["-smp", str(cpus)]
    if icount:
        cmd += ["-icount", "shift=0,sleep=off"]
    seen, out = timed_run(cmd, [("online", b"processors activated (")], timeout)
    m = SUMMARY.search(out)
    if "online" not in seen or not m or int(m.group(3)) != cpus:
        return None
    return seen["online"], int(m.group(1)) + int(m.group(2)) / 10 ** len(m.group(2))


def main():
    parsed = image_from_arguments("smp_online")
    if not parsed:
        return 1
    args, image = parsed
    print(f"All CPUs online, {image}, {args.runs} runs, medians:")
    print(f"{'CPUs':>5}{'wall s':>10}{'guest s (icount)':>20}")
    ok = True
    for cpus in CPU_COUNTS:
        wall = [r[0] for r in (one_run(image, cpus, False, args.timeout) for _ in range(args.runs)) if r]
        guest = [r[1] for r in (one_run(image, cpus, True, args.timeout) for _ in range(args.runs)) if r]
        if not wall or not guest:
            print(f"{cpus:>5}{'-':>10}{'-':>20}")
            ok = False
            continue
        print(f"{cpus:>5}{statistics.median(wall):>10.3f}{statistics.median(guest):>20.6f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
