"""Runs one in-kernel benchmark of the test image under QEMU with
"-icount shift=0" (one instruction per virtual nanosecond, so the guest's
TSC counts instructions) and returns the numbers of its result line.
With icount=False the guest runs in TCG's multi-threaded mode instead (one
host thread per CPU, real parallelism), and its clocks follow the host's.

The benchmarks print one line "<tag>: name=value name=value ..."; this
module boots the image, finds that line and gives its values by name.
"""
import argparse
import re
import subprocess
from pathlib import Path


def run(image: Path, ktest: str, tag: str, machine: str = "q35", cpu: str = "qemu64",
        timeout: int = 600, memory: str = "256M", initrd: Path = None, append: str = None,
        params: str = "", cpus: int = 1, icount: bool = True) -> dict:
    """ktest names the in-kernel benchmark (params are more kernel options);
    with initrd and append (and no ktest) a user program of the RAM disk
    prints the line instead. cpus is QEMU's -smp."""
    cmd = ["qemu-system-x86_64", "-machine", machine, "-cpu", cpu, "-m", memory, "-smp", str(cpus),
           "-display", "none", "-vga", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot",
           *(["-icount", "shift=0"] if icount else ["-accel", "tcg,thread=multi"]),
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", str(image),
           "-append", append or f"earlyprintk=serial,ttyS0,115200 {params} ktest={ktest}".replace("  ", " ")]
    if initrd:
        cmd += ["-initrd", str(initrd)]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout).stdout.decode(
        "utf-8", "replace")
    m = re.search(rf"{re.escape(tag)}: ((?:\w+=\d+ ?)+)", out)
    # A benchmark whose own checks failed measured something else.
    if not m or (ktest and f"ktest: {ktest}: FAILED" in out):
        raise SystemExit(f"{ktest}: no result line, or its checks failed\n" + out[-3000:])
    return {k: int(v) for k, v in (pair.split("=") for pair in m.group(1).split())}


def arguments() -> argparse.Namespace:
    """The options every guest benchmark takes: "--build" (the build directory,
    as a Path) and "--runs"; "image" is the test image in it."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build", type=Path)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    args.image = args.build / "zippet-test"
    return args
