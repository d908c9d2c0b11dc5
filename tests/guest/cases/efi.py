"""Guest tests of the firmware stub under OVMF: Zippet started by the
firmware as a UEFI application, through OVMF's -kernel loader and from a FAT
system partition as \\EFI\\BOOT\\BOOTX64.EFI."""

import struct
import subprocess
import time
import zlib
from pathlib import Path

from guest import Case, Lazy

SERIAL = "earlyprintk=serial,ttyS0,115200"
BANNER = r"Tarvo version 6\.12\.112 \("
STUB_ERROR = r"EFI stub: ERROR"
HALTED = r" -- System halted"


def ramdisk_bytes(size: int, seed: int) -> bytes:
    """Deterministic bytes, different for every seed."""
    out = bytearray()
    state = seed
    while len(out) < size:
        state = (state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        out += struct.pack("<Q", state)
    return bytes(out[:size])


def _ramdisk(size: int, seed: int, name: str):
    def make(build: Path, tmp: Path) -> Path:
        out = tmp / name
        out.write_bytes(ramdisk_bytes(size, seed))
        return out
    return make


def _received(data: bytes, whole=True) -> str:
    """What the efi_initrd in-kernel test prints for a RAM disk of these bytes
    (whole=False: only their size and last 64 KiB are known)."""
    crc = f"{zlib.crc32(data):08x}" if whole else "[0-9a-f]{8}"
    return rf"efi_initrd: {len(data)} bytes, crc32 {crc}, tail crc32 {zlib.crc32(data[-65536:]):08x}"


class _Esp:
    """A FAT system partition made at run time: its image callable makes the
    partition, its qemu_args attach it."""

    def __init__(self, files, extra_args=()):
        self.files = files  # {path on the partition: callable(build) -> bytes}
        self.extra_args = list(extra_args)
        self.disk = None

    def image(self, build: Path, tmp: Path) -> Path:
        self.disk = tmp / "esp.img"
        self.disk.unlink(missing_ok=True)
        subprocess.run(["mkfs.vfat", "-C", str(self.disk), "16384"], check=True,
                       stdout=subprocess.DEVNULL)
        for path, content in self.files.items():
            parts = path.strip("\\").split("\\")
            for i in range(1, len(parts)):
                subprocess.run(["mmd", "-D", "s", "-i", str(self.disk), "::/" + "/".join(parts[:i])],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            src = tmp / ("esp-file-" + parts[-1])
            src.write_bytes(content(build))
            subprocess.run(["mcopy", "-o", "-i", str(self.disk), str(src), "::/" + "/".join(parts)],
                           check=True)
        # OVMF runs a -kernel file before any boot option; one that is no
        # image at all fails to load, and the firmware goes on to the disk.
        decoy = tmp / "not-a-kernel"
        decoy.write_bytes(bytes(4096))
        return decoy

    def __iter__(self):
        return iter(["-drive", f"file={self.disk},format=raw,if=ide,index=0"] + self.extra_args)


class _Tpm:
    """A software TPM (swtpm) for one run: started by the image callable,
    attached through qemu_args; it ends with QEMU's connection."""

    def __init__(self, image):
        self.image = image
        self.sock = None

    def make(self, build: Path, tmp: Path) -> Path:
        state = tmp / "tpm"
        state.mkdir(exist_ok=True)
        self.sock = state / "sock"
        subprocess.Popen(["swtpm", "socket", "--tpm2", "--terminate",
                          "--tpmstate", f"dir={state}", "--ctrl", f"type=unixio,path={self.sock}"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if self.sock.exists():
                break
            time.sleep(0.05)
        return build / self.image

    def __iter__(self):
        return iter(["-chardev", f"socket,id=chrtpm,path={self.sock}",
                     "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"])


_tpm = _Tpm("zippet-test")

INITRD_SIZE = 3 * 1024 * 1024 + 1237

_esp_boot = _Esp({"\\EFI\\BOOT\\BOOTX64.EFI": lambda build: (build / "zippet").read_bytes()})

# Without a default boot file (and without a network to boot from) the
# firmware falls back to its shell, which runs startup.nsh from the partition:
# the shell starts the image with the options on its line.
SHELL_RAMDISK = ramdisk_bytes(100000, 7)
_esp_shell = _Esp({
    "\\EFI\\TARVO\\ZIPPET.EFI": lambda build: (build / "zippet-test").read_bytes(),
    "\\boot\\rd.img": lambda build: SHELL_RAMDISK,
    "\\startup.nsh": lambda build: (
        "fs0:\\EFI\\TARVO\\ZIPPET.EFI initrd=\\boot\\rd.img "
        f"{SERIAL} ktest=efi_initrd efi.test=shell\r\n").encode(),
}, extra_args=["-nic", "none"])

# "initrd=" names files on the image's own device: under OVMF's -kernel loader
# that is the firmware's file system of -kernel, which holds the image as
# "kernel" (its setup header as QEMU's loader filled it in, so only the size
# and the end are known here).
_files = Lazy(lambda build: [
    r"EFI stub: Loaded initrd from command line option",
    BANNER,
    _received((build / "zippet-test").read_bytes() * 2, whole=False),
    r"ktest: efi_initrd: ok"])

CASES = [
    # OVMF's -kernel loader starts the image as an application with -append as its options.
    Case("efi_kernel_banner", firmware="ovmf",
         append=f"{SERIAL} efi.test=kernel",
         expect=[BANNER, r"BIOS-e820: \[mem 0x0000000000000000-", r"Kernel command line: .*efi\.test=kernel"],
         forbid=[STUB_ERROR, HALTED],
         until=r"Kernel command line: .*efi\.test=kernel", timeout=120),

    # The e820 table the kernel logs is the firmware's map, converted: sorted,
    # merged where adjacent, with the firmware's ACPI and reserved ranges; the
    # in-kernel test converts the firmware map it was handed once more.
    Case("efi_kernel_e820", image="zippet-test", firmware="ovmf",
         append=f"{SERIAL} ktest=efi_e820",
         expect=[r"BIOS-e820: \[mem 0x0000000000000000-0x000000000009ffff\] usable",
                 r"BIOS-e820: \[mem 0x[0-9a-f]+-0x[0-9a-f]+\] ACPI data",
                 r"BIOS-e820: \[mem 0x[0-9a-f]+-0x[0-9a-f]+\] ACPI NVS",
                 r"efi_e820: \d+ firmware descriptors, \d+ e820 entries",
                 r"ktest: efi_e820: ok"],
         forbid=[STUB_ERROR, HALTED, r"efi_e820: entry"],
         exit=0, timeout=120),

    # OVMF serves -initrd through a LoadFile2 protocol on the initrd media device path.
    Case("efi_initrd_loadfile2", image="zippet-test", firmware="ovmf",
         initrd=_ramdisk(INITRD_SIZE, 1, "initrd.img"),
         append=f"{SERIAL} ktest=efi_initrd",
         expect=[r"EFI stub: Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path",
                 BANNER,
                 _received(ramdisk_bytes(INITRD_SIZE, 1)),
                 r"ktest: efi_initrd: ok"],
         forbid=[STUB_ERROR, HALTED],
         exit=0, timeout=120),

    # The tables left for the kernel: boot memory map, RAM disk location, and
    # a seed from the firmware's RNG protocol (virtio-rng behind it).
    Case("efi_config_tables", image="zippet-test", firmware="ovmf",
         initrd=_ramdisk(4096, 5, "initrd.img"),
         qemu_args=["-device", "virtio-rng-pci"],
         append=f"{SERIAL} ktest=efi_tables",
         expect=[r"efi_tables: boot memory map present",
                 r"efi_tables: initrd table matches boot_params",
                 r"efi_tables: random seed of 32 bytes",
                 r"ktest: efi_tables: ok"],
         forbid=[STUB_ERROR, HALTED],
         exit=0, timeout=120),

    # With a TPM the RAM disk and the load options are measured into PCR 9,
    # and the firmware's event log, holding both events, is kept for the kernel.
    Case("efi_tpm_measurements", image=_tpm.make, qemu_args=_tpm, firmware="ovmf",
         initrd=_ramdisk(5000, 6, "initrd.img"),
         append=f"{SERIAL} ktest=efi_tables",
         expect=[r"EFI stub: Loaded initrd from TARVO_EFI_INITRD_MEDIA_GUID device path",
                 r"EFI stub: Measured initrd data into PCR 9",
                 r"efi_tables: TPM event log of \d+ bytes, version 2, initrd event yes, load options event yes",
                 r"ktest: efi_tables: ok"],
         forbid=[STUB_ERROR, HALTED, r"Failed to measure"],
         exit=0, timeout=120),

    # A processor with 5-level paging under a firmware that runs 4 levels:
    # the switch is prepared but not needed.
    Case("efi_la57_capable_cpu", firmware="ovmf", cpu="max",
         append=f"{SERIAL} efi.test=la57",
         expect=[BANNER, r"Kernel command line: .*efi\.test=la57"],
         forbid=[STUB_ERROR, HALTED],
         until=r"Kernel command line:.*\n", timeout=120),

    # "noinitrd" wins over the firmware's RAM disk.
    Case("efi_noinitrd", firmware="ovmf",
         initrd=_ramdisk(8192, 4, "initrd.img"),
         append=f"{SERIAL} noinitrd",
         expect=[BANNER, r"Kernel command line: .*noinitrd"],
         forbid=[r"Loaded initrd", STUB_ERROR, HALTED],
         until=r"Kernel command line:.*\n", timeout=120),

    # "initrd=" files, concatenated in command-line order; leading slashes are skipped.
    Case("efi_initrd_files", image=_files.image_then("zippet-test"), firmware="ovmf",
         append=f"{SERIAL} initrd=kernel initrd=/kernel ktest=efi_initrd",
         expect=_files,
         forbid=[STUB_ERROR, HALTED],
         exit=0, timeout=120),

    # The firmware boots \EFI\BOOT\BOOTX64.EFI from the partition by itself:
    # no load options, so the command line is empty.
    Case("efi_esp_bootx64", image=_esp_boot.image, qemu_args=_esp_boot, firmware="ovmf",
         append="",
         expect=[BANNER, r"Kernel command line: *$"],
         forbid=[STUB_ERROR, HALTED],
         until=r"Kernel command line:.*\n", timeout=120),

    # Started from the partition by the firmware's shell, with "initrd=" and
    # the rest of the command line as its load options.
    Case("efi_esp_shell_options", image=_esp_shell.image, qemu_args=_esp_shell, firmware="ovmf",
         append="",
         expect=[r"EFI stub: Loaded initrd from command line option",
                 BANNER,
                 r"Kernel command line: .*initrd=\\boot\\rd\.img .*efi\.test=shell",
                 _received(SHELL_RAMDISK),
                 r"ktest: efi_initrd: ok"],
         forbid=[STUB_ERROR, HALTED],
         exit=0, timeout=150),

    # The stub's own options: an unknown efifb mode is reported and the boot goes on.
    Case("efi_efifb_invalid_mode", firmware="ovmf", qemu_args=["-vga", "std"],
         append=f"{SERIAL} video=efifb:mode=999",
         expect=[r"EFI stub: ERROR: Requested mode is invalid", BANNER],
         forbid=[HALTED],
         until=r"Kernel command line:.*\n", timeout=120),
]
