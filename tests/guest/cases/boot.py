"""Guest tests of the boot image: the BIOS path of QEMU -kernel through the
real-mode setup, the decompressor and the hand-off to the kernel."""

import shutil
import struct
from pathlib import Path

from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
TEST_LOADER = "arch/x86/boot/zippet-testloader"
HALTED = r" -- System halted"


def _payload_span(image: bytes):
    """File offset and length of the compressed payload, found through the setup header."""
    setup_sects = image[0x1F1] or 4
    pm_start = (setup_sects + 1) * 512
    payload_offset, payload_length = struct.unpack_from("<II", image, 0x248)
    return pm_start + payload_offset, payload_length


def _flipped(where):
    """An image= callable: build/zippet with one payload byte inverted."""
    def make(build: Path, tmp: Path) -> Path:
        data = bytearray((build / "zippet").read_bytes())
        start, length = _payload_span(data)
        pos = start + where(length)
        data[pos] ^= 0xFF
        out = tmp / "zippet-flipped"
        out.write_bytes(bytes(data))
        return out
    return make


def _cut(where):
    """An image= (or initrd=) callable: build/zippet cut short at where(image) bytes,
    as a loader that takes any file past the header loads it."""
    def make(build: Path, tmp: Path) -> Path:
        data = (build / "zippet").read_bytes()
        out = tmp / "zippet-cut"
        out.write_bytes(data[:where(data)])
        return out
    return make


def _in_payload(image: bytes) -> int:
    start, length = _payload_span(image)
    return start + length // 2


def _after_payload(image: bytes) -> int:
    start, length = _payload_span(image)
    return start + length + 0x100


def _before_end_mark(image: bytes) -> int:
    return len(image) - 8  # the end mark and the CRC word


def _crc_only(image: bytes) -> int:
    return len(image) - 4


TRUNCATED = [r"The protected-mode part of this image has 0x[0-9a-f]{16} bytes, but its end mark was not loaded\.",
             r"Boot image is truncated", HALTED]


def _initrd(size: int):
    def make(build: Path, tmp: Path) -> Path:
        out = tmp / f"initrd-{size}"
        with open(out, "wb") as f:
            f.truncate(size)
        return out
    return make


# A command line longer than the protocol's 2047 bytes.
LONG_TAIL = "x" * 3000
KEPT = 2047 - len(SERIAL) - 1

CASES = [
    # The decompressor reports its steps, then the kernel its banner and command line.
    Case("boot_decompress_and_banner",
         append=f"{SERIAL} boot.test=1",
         expect=[r"early console in setup code|No EFI environment detected\.",
                 r"early console in extract_kernel",
                 r"output: 0x0000000001000000",
                 r"Decompressing Tarvo\.\.\. Parsing ELF\.\.\. done\.",
                 r"Booting the kernel \(entry_offset: 0x[0-9a-f]{16}\)\.",
                 r"Tarvo version 6\.12\.112 \(",
                 r"Kernel command line: .*boot\.test=1"],
         forbid=[HALTED, r"Spurious early NMIs"],
         until=r"Kernel command line: .*\n"),
    # The "debug" word turns on the setup's first line.
    Case("boot_setup_debug_line",
         append=f"{SERIAL} debug",
         expect=[r"early console in setup code", r"early console in extract_kernel"],
         until=r"early console in extract_kernel"),
    # The console option with a port and a rate works like earlyprintk.
    Case("boot_console_uart_option",
         append="console=uart8250,io,0x3f8,115200n8",
         expect=[r"early console in extract_kernel", r"Booting the kernel"],
         until=r"Booting the kernel"),
    Case("boot_payload_wrong_magic",
         image=_flipped(lambda length: 0),
         expect=[r"Input is not in the XZ format \(wrong magic bytes\)", HALTED],
         forbid=[r"Booting the kernel"],
         until=HALTED, timeout=120),
    Case("boot_payload_corrupt",
         image=_flipped(lambda length: length // 2),
         expect=[r"XZ-compressed data is corrupt", HALTED],
         forbid=[r"Booting the kernel"],
         until=HALTED, timeout=120),
    # Longer than the protocol allows: the setup and the decompressor still find
    # their options, and the kernel takes the line over (it prints what fits
    # in one log record).
    Case("boot_long_command_line",
         append=f"{SERIAL} {LONG_TAIL}",
         expect=[r"early console in extract_kernel",
                 r"Booting the kernel",
                 rf"Kernel command line: {SERIAL} x{{900,{KEPT}}}\n"],
         forbid=[HALTED, r"Unexpected page-fault"],
         until=r"Kernel command line: .*\n"),
    # An initrd that QEMU puts at the top of a small RAM lands in the decompression window.
    Case("boot_initrd_in_window_refused",
         memory="64M", initrd=_initrd(47 << 20),
         expect=[r"Decompression window overlaps the initial RAM disk", HALTED],
         forbid=[r"Decompressing Tarvo"],
         until=HALTED),
    # The 64-bit entry, as a 64-bit loader uses it: the test loader (a multiboot
    # program) enters it on its own identity tables with the image as module.
    Case("boot_entry64_4level",
         image=TEST_LOADER, initrd="zippet",
         append=f"{SERIAL} boot.entry=64",
         expect=[r"test loader: entering entry64 at 0x[0-9a-f]+ with 4-level paging",
                 r"trampoline_32bit: 0x0000000000000000",
                 r"Booting the kernel",
                 r"Tarvo version 6\.12\.112 \(",
                 r"Kernel command line: .*boot\.entry=64"],
         forbid=[HALTED],
         until=r"Kernel command line: .*\n"),
    # Entered with 5-level paging: back to 4 levels through the trampoline
    # below 1 MiB. Run from 8 MiB, the first touch of low memory (the BIOS
    # data area, for the RSDP) goes through the page-fault handler.
    Case("boot_entry64_la57_relocated",
         image=TEST_LOADER, initrd="zippet", cpu="max",
         append=f"{SERIAL} la57 relocate",
         expect=[r"test loader: entering entry64 at 0x0*804200 with 5-level paging",
                 r"trampoline_32bit: 0x00000000000[0-9a-f]{5}",
                 r"Booting the kernel",
                 r"Tarvo version 6\.12\.112 \("],
         forbid=[HALTED, r"trampoline_32bit: 0x0000000000000000", r"Unexpected page-fault"],
         until=r"Tarvo version .*\n"),
    # A mode number no card knows brings up the menu, which times out after 30
    # clock seconds and keeps the current mode; the boot then goes on.
    Case("boot_undefined_video_mode",
         append=f"{SERIAL} vga=0x1234", qemu_args=["-vga", "std"],
         expect=[r"Undefined video mode number: 1234",
                 r"Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec",
                 r"early console in extract_kernel",
                 r"Booting the kernel"],
         until=r"Booting the kernel", timeout=180),
    # The real-mode processor check without SSE: the AMD fix-up re-reads the
    # features (QEMU keeps them off) and must keep the long-mode level, so
    # both vendors get the missing-features report.
    *[Case(f"boot_cpu_without_sse_{vendor}",
           cpu=f"qemu64,-sse,-sse2,vendor={cpuid}",
           expect=[r"This kernel requires the following features not present on the CPU:\n"
                   r"sse sse2 \n",
                   r"Unable to boot - please use a kernel appropriate for your CPU\."],
           forbid=[r"only detected an i\d86 CPU", r"early console in extract_kernel"],
           until=r"appropriate for your CPU\.", timeout=30)
      for vendor, cpuid in (("amd", "AuthenticAMD"), ("intel", "GenuineIntel"))],
    # A file cut short stops with a message on the early console instead of
    # running or decompressing what lies after the cut: on the BIOS path, on
    # the 64-bit entry, and on the EFI handover entry that OVMF falls back to
    # when the firmware will not load the short file as an application.
    *[Case(f"boot_truncated_{name}", image=_cut(where), expect=TRUNCATED,
           forbid=[r"Decompressing Tarvo"], until=HALTED)
      for name, where in (("in_payload", _in_payload), ("after_payload", _after_payload),
                          ("before_end_mark", _before_end_mark))],
    Case("boot_truncated_entry64",
         image=TEST_LOADER, initrd=_cut(_after_payload),
         append=f"{SERIAL} boot.entry=64",
         expect=[r"test loader: entering entry64", *TRUNCATED],
         forbid=[r"Decompressing Tarvo"], until=HALTED),
    Case("boot_truncated_efi_handover",
         image=_cut(_in_payload), firmware="ovmf",
         expect=TRUNCATED, forbid=[r"Decompressing Tarvo"], until=HALTED, timeout=120),
    # Only the CRC word missing: nothing the boot reads is lost (no part of
    # the system checks the CRC), so the image boots.
    Case("boot_truncated_crc_only_boots",
         image=_cut(_crc_only),
         expect=[r"Booting the kernel", r"Tarvo version 6\.12\.112 \("],
         forbid=[HALTED], until=r"Tarvo version .*\n"),
    # The same initrd with room above the window boots.
    Case("boot_initrd_above_window",
         memory="256M", initrd=_initrd(47 << 20),
         expect=[r"Booting the kernel", r"Kernel command line: "],
         forbid=[HALTED],
         until=r"Kernel command line: .*\n"),
]
