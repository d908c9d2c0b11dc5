#!/usr/bin/env python3
"""Time from QEMU's start until every CPU is online, for -smp 1, 4 and 8.

Each run boots the product image and waits for the summary line
"smpboot: Total of N processors activated". Two figures per CPU count:

- wall time: host seconds from QEMU's start to the line (TCG's
  multi-threaded mode, asked for explicitly: one host thread per CPU);
- guest instructions: the kernel's own timestamp of the line under QEMU's
  instruction counting (-icount shift=0,sleep=off: the virtual clock runs one
  nanosecond per executed guest instruction, and jumps over idle waits), so
  it is the instructions executed up to the line (all CPUs, which take
  turns) plus the length of the idle waits in nanoseconds, and is the same
  from run to run.

Medians of --runs runs are printed side by side, with the ratio of each
count's figures to those of one CPU.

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
    cmd += ["-icount", "shift=0,sleep=off"] if icount else ["-accel", "tcg,thread=multi"]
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
    print(f"All CPUs online, {image}, {args.runs} runs, medians "
          "(guest: millions of instructions under icount, idle waits counted as their nanoseconds):")
    print(f"{'CPUs':>5}{'wall s':>10}{'x 1 CPU':>9}{'guest M':>12}{'x 1 CPU':>9}")
    ok = True
    first = None
    for cpus in CPU_COUNTS:
        wall = [r[0] for r in (one_run(image, cpus, False, args.timeout) for _ in range(args.runs)) if r]
        guest = [r[1] for r in (one_run(image, cpus, True, args.timeout) for _ in range(args.runs)) if r]
        if len(wall) < args.runs or len(guest) < args.runs:
            print(f"{cpus:>5}: {args.runs - len(wall)} wall and {args.runs - len(guest)} guest runs "
                  "never brought every CPU online", file=sys.stderr)
            ok = False
        if not wall or not guest:
            print(f"{cpus:>5}{'-':>10}{'-':>9}{'-':>12}{'-':>9}")
            continue
        w, g = statistics.median(wall), statistics.median(guest) * 1e3
        first = first or (w, g)
        print(f"{cpus:>5}{w:>10.3f}{w / first[0]:>9.2f}{g:>12.1f}{g / first[1]:>9.2f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
