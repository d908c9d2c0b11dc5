"""Runs one in-kernel benchmark of the test image under QEMU with
"-icount shift=0" (one instruction per virtual nanosecond, so the guest's
TSC counts instructions) and returns the numbers of its result line.

The benchmarks print one line "<tag>: name=value name=value ..."; this
module boots the image, finds that line and gives its values by name.
"""
import re
import subprocess
from pathlib import Path


def run(image: Path, ktest: str, tag: str, machine: str = "q35", cpu: str = "qemu64",
        timeout: int = 600) -> dict:
    cmd = ["qemu-system-x86_64", "-machine", machine, "-cpu", cpu, "-m", "256M", "-smp", "1",
           "-display", "none", "-vga", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot",
           "-icount", "shift=0", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", str(image),
           "-append", f"earlyprintk=serial,ttyS0,115200 ktest={ktest}"]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout).stdout.decode(
        "utf-8", "replace")
    m = re.search(rf"{re.escape(tag)}: ((?:\w+=\d+ ?)+)", out)
    if not m:
        raise SystemExit(f"{ktest}: no result line\n" + out[-3000:])
    return {k: int(v) for k, v in (pair.split("=") for pair in m.group(1).split())}
