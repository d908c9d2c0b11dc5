#!/usr/bin/env python3
"""Instructions executed by start-up under QEMU (software emulation).

Boots the product image with QEMU's instruction counting (-icount shift=0,
so the virtual clock is the count of executed guest instructions) and reads
that count through QMP at two points:

- the kernel's entry: a breakpoint (through QEMU's gdb stub) at the entry of
  the kernel ELF image, reached when the boot image jumps to it;
- the end of start-up: a second breakpoint where the first process, its
  initcalls done, starts the first user program (the count of everything
  up to running it).

It prints the count from reset to the kernel's entry (firmware, set-up and
decompressor), from the entry to the end (the kernel's start-up) and the
total, with the last console line. The count is deterministic for a given
image; --runs repeats the boot and reports the median anyway.

    bench/startup_instructions.py [--build build] [--image zippet] [--runs 1]
"""

import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

APPEND = "earlyprintk=serial,ttyS0,115200"
END_SYMBOL = "tarvo::start_first_program()"


# --- The kernel's entry ----------------------------------------------------

def elf_entry_physical(path: Path) -> int:
    """The physical address of the ELF entry point (through the load
    segment that holds it)."""
    data = path.read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise SystemExit(f"{path}: not an ELF64 file")
    entry, phoff = struct.unpack_from("<QQ", data, 24)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    for i in range(phnum):
        p_type, _, _, vaddr, paddr, filesz, memsz, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == 1 and vaddr <= entry < vaddr + memsz:
            return paddr + (entry - vaddr)
    return entry


def symbol_address(path: Path, name: str) -> int:
    """The address of a function of the kernel image, by its demangled name."""
    out = subprocess.run(["nm", "-C", str(path)], stdout=subprocess.PIPE, check=True).stdout.decode()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit(f"{path}: no symbol {name}")


# --- QMP and the gdb remote protocol -----------------------------------------

class Qmp:
    def __init__(self, path: str):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.file = self.sock.makefile("rw")
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        while True:
            message = json.loads(self.file.readline())
            if "event" not in message:
                return message

    def command(self, name: str, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        reply = self._read()
        if "error" in reply:
            raise RuntimeError(f"QMP {name}: {reply['error']}")
        return reply["return"]

    def icount(self) -> int:
        return self.command("query-replay")["icount"]


class Gdb:
    """Just enough of the gdb remote protocol: breakpoints and continue."""

    def __init__(self, path: str):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.buffer = b""

    def _byte(self) -> int:
        if not self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("gdb stub closed")
            self.buffer = chunk
        b, self.buffer = self.buffer[0], self.buffer[1:]
        return b

    def send(self, payload: str):
        checksum = sum(payload.encode()) & 0xFF
        self.sock.sendall(f"${payload}#{checksum:02x}".encode())
        while self._byte() != ord("+"):
            pass

    def receive(self) -> str:
        while self._byte() != ord("$"):
            pass
        payload = bytearray()
        while (b := self._byte()) != ord("#"):
            payload.append(b)
        self._byte(), self._byte()
        self.sock.sendall(b"+")
        return payload.decode()

    def request(self, payload: str) -> str:
        self.send(payload)
        return self.receive()


# --- One boot --------------------------------------------------------------

def boot(image: Path, entry: int, end: int, append: str, memory: str, timeout: float):
    """(count at the kernel's entry, count at the end, console text)."""
    with tempfile.TemporaryDirectory(prefix="startup-insns-") as tmp:
        qmp_path, gdb_path, serial = f"{tmp}/qmp", f"{tmp}/gdb", Path(tmp) / "serial"
        cmd = ["qemu-system-x86_64", "-machine", "pc", "-cpu", "qemu64", "-m", memory,
               "-display", "none", "-vga", "none", "-monitor", "none",
               "-serial", f"file:{serial}", "-no-reboot", "-icount", "shift=0",
               "-kernel", str(image), "-append", append, "-S",
               "-qmp", f"unix:{qmp_path},server=on,wait=off",
               "-chardev", f"socket,id=gdb,path={gdb_path},server=on,wait=off",
               "-gdb", "chardev:gdb"]
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while not (os.path.exists(qmp_path) and os.path.exists(gdb_path)):
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("QEMU did not start: " + proc.stderr.read().decode())
                time.sleep(0.05)
            qmp = Qmp(qmp_path)
            gdb = Gdb(gdb_path)
            if gdb.request(f"Z0,{entry:x},1") != "OK":
                raise SystemExit("the gdb stub refused the breakpoint")
            gdb.sock.settimeout(timeout)
            gdb.request("c")  # returns with the stop at the entry
            at_entry = qmp.icount()
            gdb.request(f"z0,{entry:x},1")
            if gdb.request(f"Z0,{end:x},1") != "OK":
                raise SystemExit("the gdb stub refused the breakpoint")
            try:
                gdb.request("c")  # returns with the stop at the end
            except socket.timeout:
                raise SystemExit("start-up did not come to an end in time")
            last = qmp.icount()
            text = serial.read_bytes().decode("utf-8", "replace")
            return at_entry, last, text
        finally:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--image", default="zippet")
    ap.add_argument("--kernel", default="vantor", help="the ELF image the boot image carries")
    ap.add_argument("--append", default=APPEND)
    ap.add_argument("--memory", default="256M")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=300.0)
    args = ap.parse_args()
    image, kernel = Path(args.build) / args.image, Path(args.build) / args.kernel
    for path in (image, kernel):
        if not path.exists():
            print(f"startup_instructions: {path} not found (build it first)", file=sys.stderr)
            return 1
    entry = elf_entry_physical(kernel)
    end = symbol_address(kernel, END_SYMBOL)

    before, kernel_counts, totals, text = [], [], [], ""
    for _ in range(args.runs):
        at_entry, at_end, text = boot(image, entry, end, args.append, args.memory, args.timeout)
        before.append(at_entry)
        kernel_counts.append(at_end - at_entry)
        totals.append(at_end)
    lines = [line for line in text.splitlines() if line.strip()]
    print(f"Start-up of {image} under QEMU ({args.memory}, -icount shift=0), "
          f"instructions, median of {args.runs}:")
    print(f"  reset to the kernel's entry (firmware, set-up, decompressor): "
          f"{int(statistics.median(before)):>14,}")
    print(f"  kernel: entry to the end of the initcalls:                   "
          f"{int(statistics.median(kernel_counts)):>14,}")
    print(f"  total:                                                       "
          f"{int(statistics.median(totals)):>14,}")
    print(f"  last console line: {lines[-1] if lines else '(none)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
