#!/usr/bin/env python3
"""Boot time through the firmware stub under OVMF beside the BIOS path.

Both boot the same image with QEMU -kernel (software emulation), taking
turns, and each run is timed from QEMU's start to the kernel's banner. Under
OVMF, QEMU's -kernel makes the firmware start the image as a UEFI application
(the firmware stub); under SeaBIOS it goes through the real-mode setup and
the decompressor. The table shows median, minimum and maximum per path, and
for OVMF also the time to the firmware's first console output.

    bench/efi_boot_time.py [--build build] [--runs 5] [--image zippet]
"""

import statistics
import sys
import tempfile
from pathlib import Path

from boot_time import image_from_arguments, qemu_command, timed_run

BANNER = b"Tarvo version "
FIRMWARE_FIRST = b"\x1b["  # OVMF clears the serial terminal first


def row(label, values):
    if not values:
        return f"{label:<34}{'-':>10}{'-':>10}{'-':>10}"
    return (f"{label:<34}{statistics.median(values):>10.3f}{min(values):>10.3f}"
            f"{max(values):>10.3f}")


def main():
    parsed = image_from_arguments("efi_boot_time")
    if not parsed:
        return 1
    args, image = parsed

    paths = {
        "bios": [("banner", BANNER)],
        "ovmf": [("firmware output", FIRMWARE_FIRST), ("banner", BANNER)],
    }
    results = {(p, name): [] for p, marks in paths.items() for name, _ in marks}
    with tempfile.TemporaryDirectory(prefix="efi-boot-time-") as tmp:
        for i in range(args.runs):
            for path, marks in paths.items():
                seen, out = timed_run(qemu_command(image, path, Path(tmp)), marks, args.timeout)
                for name, _ in marks:
                    if name in seen:
                        results[(path, name)].append(seen[name])
                if len(seen) < len(marks):
                    print(f"run {i + 1} ({path}): banner never seen", file=sys.stderr)
                    print(out.decode("utf-8", "replace")[-2000:], file=sys.stderr)

    print(f"Boot of {image} ({image.stat().st_size} bytes) with QEMU -kernel, {args.runs} runs "
          "each, seconds from QEMU start:")
    print(f"{'path, milestone':<34}{'median':>10}{'min':>10}{'max':>10}")
    print(row("BIOS (setup, decompressor): banner", results[("bios", "banner")]))
    print(row("OVMF: firmware's first output", results[("ovmf", "firmware output")]))
    print(row("OVMF (firmware stub): banner", results[("ovmf", "banner")]))
    return 0 if results[("bios", "banner")] and results[("ovmf", "banner")] else 1


if __name__ == "__main__":
    sys.exit(main())
