#!/usr/bin/env python3
"""Direct-mapping leaf sizes and the entry areas as QEMU sees them.

Boots the kernel with a monitor on a unix socket, waits for the memory
banner, then reads "info mem" and "info tlb" and checks that the direct
mapping starts at 0xffff888000000000 and uses the leaf sizes the mapping
rules predict for the machine's memory map:

  [0, 2 MiB)          4 KiB pages (the first MiB is mapped whole, the
                      next one is not wholly RAM-aligned with it)
  2 MiB .. 1 GiB      2 MiB leaves (up to the end of the first RAM run)
  whole GiBs          1 GiB leaves when the CPU has them ("-cpu max"),
                      2 MiB leaves otherwise
  the unaligned tail  4 KiB pages

and that the entry-area region at 0xfffffe0000000000 holds the read-only
IDT, then CPU 0's area: read-only GDT alias, writable entry stack,
read-only TSS, and the exception stacks between unmapped guard pages.

Usage: mm_monitor.py --build BUILD_DIR [--memory 6G] [--cpu max]
Exit status 0 when every check holds.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

DIRECT = 0xffff888000000000
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30

# One CPU: the IDT page and the GDT alias (read-only), the entry stack, the
# TSS (read-only), then four exception stacks of two pages behind guards.
ENTRY_AREA_CPU0 = [
    "fffffe0000000000-fffffe0000002000 0000000000002000 -r-",
    "fffffe0000002000-fffffe0000003000 0000000000001000 -rw",
    "fffffe0000003000-fffffe0000008000 0000000000005000 -r-",
    "fffffe0000009000-fffffe000000b000 0000000000002000 -rw",
    "fffffe000000c000-fffffe000000e000 0000000000002000 -rw",
    "fffffe000000f000-fffffe0000011000 0000000000002000 -rw",
    "fffffe0000012000-fffffe0000014000 0000000000002000 -rw",
]


def monitor_text(sock_path, command):
    """The monitor's whole answer to one command."""
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    s.settimeout(30)
    buf = b""
    while not buf.endswith(b"(qemu) "):
        buf += s.recv(65536)
    s.sendall(command.encode() + b"\n")
    out = b""
    while not out.endswith(b"(qemu) "):
        out += s.recv(1 << 20)
    s.close()
    return out.decode(errors="replace")


def monitor(sock_path, command):
    # Drop the echoed command line and the prompt.
    return [l for l in monitor_text(sock_path, command).splitlines() if re.match(r"^[0-9a-f]{16}", l)]


def leaves(tlb_lines):
    """(virtual start, size) of each direct-mapping leaf."""
    rows = []
    for l in tlb_lines:
        va, _, flags = l.replace(":", "").split()
        va = int(va, 16)
        if not DIRECT <= va < DIRECT + (64 << 40):
            continue
        rows.append((va, flags[2] == "P"))
    out = []
    for i, (va, large) in enumerate(rows):
        if not large:
            size = 4 * KIB
        else:
            # QEMU prints one line per leaf: a large leaf is 1 GiB when the
            # next line is a GiB away, else 2 MiB.
            nxt = rows[i + 1][0] if i + 1 < len(rows) else None
            size = GIB if (va - DIRECT) % GIB == 0 and (nxt is None or nxt - va >= GIB) else 2 * MIB
        out.append((va - DIRECT, size))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--memory", default="6G")
    ap.add_argument("--cpu", default="max")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp()
    sock = os.path.join(tmp, "mon.sock")
    serial = os.path.join(tmp, "serial.log")
    qemu = subprocess.Popen(
        ["qemu-system-x86_64", "-machine", "pc", "-cpu", args.cpu, "-m", args.memory, "-display", "none",
         "-vga", "none", "-monitor", f"unix:{sock},server,nowait", "-serial", f"file:{serial}", "-no-reboot",
         "-kernel", os.path.join(args.build, "zippet"),
         # With no root the boot ends in a panic: it must not reboot the machine
         # before the monitor has read the tables.
         "-append", "earlyprintk=serial,ttyS0,115200 panic=0"])
    try:
        deadline = time.time() + 120
        log = ""
        while time.time() < deadline and "Memory: " not in log:
            time.sleep(1)
            log = open(serial, errors="replace").read() if os.path.exists(serial) else ""
        if "Memory: " not in log:
            print("no memory banner", file=sys.stderr)
            return 1
        time.sleep(1)
        mem = monitor(sock, "info mem")
        tlb = monitor(sock, "info tlb")
    finally:
        qemu.kill()
        qemu.wait()
    failures = []
    if not any(l.startswith("ffff888000000000-") for l in mem):
        failures.append("info mem: no range starting at the direct-mapping base")
    first = [l for l in mem if l.startswith("ffff888000000000-")]
    first_end = (int(first[0].split()[0].split("-")[1], 16) - DIRECT) & ~(2 * MIB - 1) if first else 0
    sizes = {}
    for pa, size in leaves(tlb):
        sizes[size] = sizes.get(size, 0) + 1
        if pa < 2 * MIB and size != 4 * KIB:
            failures.append(f"{pa:#x}: {size} leaf in the first 2 MiB")
        if 2 * MIB <= pa < min(GIB, first_end) and size != 2 * MIB:
            failures.append(f"{pa:#x}: expected a 2 MiB leaf")
    entry = [l for l in mem if l.startswith("fffffe")]
    if entry != ENTRY_AREA_CPU0:
        failures.append(f"entry areas: {entry}, expected {ENTRY_AREA_CPU0}")
    gb = "Using GB pages for direct mapping" in log
    if gb and not sizes.get(GIB):
        failures.append("GB pages announced but no 1 GiB leaf")
    if not gb and sizes.get(GIB):
        failures.append("1 GiB leaves without GB pages")
    print("info mem:", *mem, sep="\n  ")
    print("direct-mapping leaves:", {f"{k // KIB}K": v for k, v in sorted(sizes.items())})
    for f in failures[:20]:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
