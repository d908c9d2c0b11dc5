#!/usr/bin/env python3
"""Boot time of the BIOS path under QEMU (software emulation).

Times each run from QEMU's start to three console lines: the decompressor's
first line, the end of decompression and the kernel's banner, and prints the
median of a few runs beside the minimum and maximum.

    bench/boot_time.py [--build build] [--runs 5] [--image zippet]
"""

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"

MARKS = [
    ("decompressor start", b"early console in extract_kernel"),
    ("decompression done", b"Booting the kernel"),
    ("kernel banner", b"Tarvo version "),
]


def qemu_command(image: Path, firmware: str = "bios", tmp: Path = None):
    """QEMU -kernel with the serial console on stdout; OVMF when asked."""
    cmd = ["qemu-system-x86_64", "-machine", "pc", "-cpu", "qemu64", "-m", "256M",
           "-display", "none", "-vga", "none", "-monitor", "none", "-serial", "stdio",
           "-no-reboot", "-kernel", str(image),
           "-append", "earlyprintk=serial,ttyS0,115200"]
    if firmware == "ovmf":
        vars_copy = tmp / "vars.fd"
        shutil.copyfile(OVMF_VARS, vars_copy)
        cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
                "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    return cmd


def timed_run(cmd, marks, timeout):
    """Seconds from start to the first appearance of each (name, text) mark."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    seen, out = {}, b""
    try:
        while len(seen) < len(marks) and time.monotonic() - start < timeout:
            ready, _, _ = select.select([proc.stdout], [], [], 0.05)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
                for name, text in marks:
                    if name not in seen and text in out:
                        seen[name] = time.monotonic() - start
            elif proc.poll() is not None:
                break
    finally:
        proc.kill()
        proc.wait()
    return seen, out


def one_run(image: Path, timeout: float):
    return timed_run(qemu_command(image), MARKS, timeout)


def image_from_arguments(program: str):
    """The command line shared by the boot-time benchmarks: (arguments, image),
    or None when the image has not been built."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--image", default="zippet")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()
    image = Path(args.build) / args.image
    if not image.exists():
        print(f"{program}: {image} not found (build it first)", file=sys.stderr)
        return None
    return args, image


def main():
    parsed = image_from_arguments("boot_time")
    if not parsed:
        return 1
    args, image = parsed

    results = {name: [] for name, _ in MARKS}
    for i in range(args.runs):
        seen, out = one_run(image, args.timeout)
        for name, _ in MARKS:
            if name in seen:
                results[name].append(seen[name])
        if len(seen) < len(MARKS):
            missing = [n for n, _ in MARKS if n not in seen]
            print(f"run {i + 1}: never saw {', '.join(missing)}", file=sys.stderr)
            print(out.decode("utf-8", "replace")[-2000:], file=sys.stderr)

    print(f"BIOS boot of {image} ({image.stat().st_size} bytes), {args.runs} runs, "
          "seconds from QEMU start:")
    print(f"{'milestone':<22}{'median':>10}{'min':>10}{'max':>10}")
    for name, _ in MARKS:
        values = results[name]
        if not values:
            print(f"{name:<22}{'-':>10}{'-':>10}{'-':>10}")
            continue
        print(f"{name:<22}{statistics.median(values):>10.3f}{min(values):>10.3f}"
              f"{max(values):>10.3f}")
    start = results[MARKS[0][0]]
    done = results[MARKS[1][0]]
    if start and done and len(start) == len(done):
        decomp = [d - s for s, d in zip(start, done)]
        print(f"{'decompression alone':<22}{statistics.median(decomp):>10.3f}"
              f"{min(decomp):>10.3f}{max(decomp):>10.3f}")
    return 0 if all(results[name] for name, _ in MARKS) else 1


if __name__ == "__main__":
    sys.exit(main())
