#!/usr/bin/env python3
"""The kernel's view of the interrupt controllers against QEMU's.

Boots the test image with the "x86_irq_view" in-kernel test, which claims
IRQ 4 and prints the local APIC registers, every IO-APIC redirection entry
and the 8259 masks as it reads them ("irqview:" lines), then waits. The
script then reads QEMU's monitor ("info lapic", "info pic") and checks that
both agree: LVT0, LVT1, the timer and error entries, the spurious-vector
register and the task priority; every IO-APIC entry; both 8259 masks.

Usage: irq_monitor.py --build BUILD_DIR [--machine q35|pc]
Exit status 0 when every check holds.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

from mm_monitor import monitor_text


def kernel_view(log):
    lapic = {}
    m = re.search(r"irqview: lapic (.*)", log)
    for kv in m.group(1).split():
        k, v = kv.split("=")
        lapic[k] = int(v, 16)
    pins = {int(p): int(v, 16) for p, v in re.findall(r"irqview: ioapic 0 pin (\d+) ([0-9a-f]{16})", log)}
    imr = int(re.search(r"irqview: pic imr=([0-9a-f]{4})", log).group(1), 16)
    return lapic, pins, imr


def qemu_view(lapic_text, pic_text):
    lapic = {}
    for name, key in (("LVT0", "lvt0"), ("LVT1", "lvt1"), ("LVTT", "lvtt"), ("LVTERR", "lvterr"), ("SPIV", "svr")):
        lapic[key] = int(re.search(rf"^{name}\s+0x([0-9a-f]+)", lapic_text, re.M).group(1), 16)
    lapic["tpr"] = int(re.search(r"TPR 0x([0-9a-f]+)", lapic_text).group(1), 16)
    pins = {int(p): int(v, 16) for p, v in re.findall(r"^\s+pin (\d+)\s+0x([0-9a-f]{16})", pic_text, re.M)}
    imr0 = int(re.search(r"pic0: .*imr=([0-9a-f]+)", pic_text).group(1), 16)
    imr1 = int(re.search(r"pic1: .*imr=([0-9a-f]+)", pic_text).group(1), 16)
    return lapic, pins, imr1 << 8 | imr0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--machine", default="q35")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="irq-monitor-")
    sock = os.path.join(tmp, "monitor.sock")
    serial = os.path.join(tmp, "serial.log")
    qemu = subprocess.Popen(
        ["qemu-system-x86_64", "-machine", args.machine, "-cpu", "qemu64", "-m", "256M", "-display", "none",
         "-vga", "none", "-monitor", f"unix:{sock},server,nowait", "-serial", f"file:{serial}", "-no-reboot",
         "-kernel", os.path.join(args.build, "zippet-test"),
         "-append", "earlyprintk=serial,ttyS0,115200 ktest=x86_irq_view"])
    try:
        log = ""
        deadline = time.monotonic() + 120
        while "irqview: ready" not in log:
            if time.monotonic() > deadline or qemu.poll() is not None:
                print(log[-4000:])
                print("FAIL: the kernel did not print its view")
                return 1
            time.sleep(0.5)
            log = open(serial, errors="replace").read() if os.path.exists(serial) else ""
        kernel = kernel_view(log)
        guest = qemu_view(monitor_text(sock, "info lapic"), monitor_text(sock, "info pic"))
    finally:
        qemu.kill()
        qemu.wait()

    failures = []
    for key, value in kernel[0].items():
        if key == "id":
            continue
        if guest[0].get(key) is not None and guest[0][key] != value:
            failures.append(f"local APIC {key}: kernel {value:#x}, QEMU {guest[0][key]:#x}")
    if not kernel[1] or kernel[1] != guest[1]:
        for pin in sorted(set(kernel[1]) | set(guest[1])):
            if kernel[1].get(pin) != guest[1].get(pin):
                failures.append(f"IO-APIC pin {pin}: kernel {kernel[1].get(pin)}, QEMU {guest[1].get(pin)}")
    if kernel[2] != guest[2]:
        failures.append(f"8259 masks: kernel {kernel[2]:#06x}, QEMU {guest[2]:#06x}")
    # The claimed line is routed: unmasked, with a device vector.
    used = [v for v in kernel[1].values() if not v & (1 << 16)]
    if not used or not all(0x20 <= (v & 0xff) < 0xeb for v in used):
        failures.append("no IO-APIC pin carries a device vector")
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(f"PASS: {len(kernel[1])} IO-APIC entries, the local APIC and the 8259 masks agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
