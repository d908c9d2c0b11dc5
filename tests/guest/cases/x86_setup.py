"""The boot CPU's set-up: the per-CPU layout line, the TLB report, the idle
routine, the system-call registers and their entry stub, the die notifier,
the RAM disk's place and the NMI panic option."""
from pathlib import Path

from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"


# QEMU's AMD models report their TLBs in the extended leaves; its Intel
# models list no TLB descriptors in leaf 2.
AMD_ITLB = r"4KB 512, 2MB 255, 4MB 127"
AMD_DTLB = r"4KB 512, 2MB 255, 4MB 127, 1GB 0"


def setup_lines(cpu, itlb=r"4KB 0, 2MB 0, 4MB 0", dtlb=r"4KB 0, 2MB 0, 4MB 0, 1GB 0", vendor=()):
    return Case(f"x86_setup_lines_{cpu}", cpu=cpu, append=SERIAL,
                expect=[r"setup_percpu: NR_CPUS:\d+ nr_cpumask_bits:(\d+) nr_cpu_ids:\1 nr_node_ids:1\n",
                        r"Kernel command line: ",
                        r"Sorting __ex_table\.\.\.\n",
                        *vendor,
                        rf"Last level iTLB entries: {itlb}\n",
                        rf"Last level dTLB entries: {dtlb}\n",
                        r"smpboot: CPU0: "],
                forbid=[r"Oops", r"BUG:", r"WARNING: CPU", r"process: using mwait", r"RAMDISK", r"Secure boot"],
                until=r"smpboot: CPU0: .*\n")


def marked_initrd(build: Path, tmp: Path) -> Path:
    out = tmp / "initrd-marked"
    out.write_bytes(b"tarvo x86 initrd marker" + bytes(300000))
    return out


def ktest(name, test, cpu="qemu64", extra="", expect=(), forbid=(), initrd=None):
    return Case(name, image="zippet-test", cpu=cpu, append=f"{SERIAL} {extra}ktest={test}".replace("  ", " "),
                initrd=initrd, expect=list(expect) + [rf"ktest: {test}: ok"], forbid=list(forbid), exit=0)


def memmap_case(name, value, expect):
    """A "memmap" value that edits the map badly: a clear message, then a
    boot that gets past the memory set-up, never an early exception."""
    return Case(name, append=f"{SERIAL} memmap={value}", expect=list(expect) + [r"smpboot: CPU0: "],
                forbid=[r"PANIC: early exception", r"Kernel BUG", r"Oops", r"BUG:"],
                until=r"smpboot: CPU0: .*\n")


IMAGE_NOT_RAM = r"\.text \.data \.bss are not marked as E820_TYPE_RAM!\n"

CASES = [
    setup_lines("qemu64", AMD_ITLB, AMD_DTLB),
    # A type wider than 32 bits is refused, not cut to equal the other one.
    memmap_case("x86_memmap_wide_type", "4K%0x1000-1+0x100000001",
                [r"Malformed early option 'memmap'\n", r"user-defined physical RAM map:\n"]),
    # Maps that cover the kernel image with another type: the image is made
    # RAM again.
    memmap_case("x86_memmap_reserves_image", "32M$16M",
                [r"user: \[mem 0x0000000001000000-0x0000000002ffffff\] reserved\n", IMAGE_NOT_RAM]),
    memmap_case("x86_memmap_reserves_low_memory", "64M$0", [IMAGE_NOT_RAM]),
    memmap_case("x86_memmap_acpi_in_image", "1M#20M",
                [r"user: \[mem 0x0000000001400000-0x00000000014fffff\] ACPI data\n", IMAGE_NOT_RAM]),
    # RAM that is not there is dropped before anything is placed in it.
    memmap_case("x86_memmap_absent_ram", "1G@8G",
                [r"e820: no memory responds in \[mem 0x200000000-0x23fffffff\] given as RAM; not using it\n"]),
    # QEMU's MWAIT has the extensions bit but no C1 sub-states: HLT is kept.
    setup_lines("max", AMD_ITLB, AMD_DTLB),
    # A first-generation Zen model gets its errata work-arounds; the Intel
    # model gets none of them.
    setup_lines("EPYC", AMD_ITLB, AMD_DTLB,
                vendor=[r"AMD Zen1 DIV0 bug detected\. Disable SMT for full protection\.\n",
                        r"AMD Zen1 FPDSS bug detected, enabling mitigation\.\n"]),
    setup_lines("Skylake-Server"),
    ktest("x86_idle_select_qemu64", "x86_idle_select", expect=[r"x86 idle: halt\n"]),
    ktest("x86_idle_select_max", "x86_idle_select", cpu="max", expect=[r"x86 idle: halt\n"]),
    ktest("x86_idle_select_poll", "x86_idle_select", extra="idle=poll ",
          expect=[r"process: using polling idle threads\n", r"x86 idle: none\n"],
          forbid=[r"polling idle and HT enabled"]),
    # Two threads per core: polling idles the sibling's core too, said once.
    Case("x86_idle_select_poll_smt", image="zippet-test", qemu_args=["-smp", "sockets=1,cores=2,threads=2"],
         append=f"{SERIAL} idle=poll ktest=x86_idle_select",
         expect=[r"process: using polling idle threads\n",
                 r"process: WARNING: polling idle and HT enabled, performance may degrade\n",
                 r"x86 idle: none\n", r"ktest: x86_idle_select: ok"],
         forbid=[r"polling idle and HT enabled[\s\S]*polling idle and HT enabled"], exit=0),
    ktest("x86_idle_select_nomwait", "x86_idle_select", cpu="max", extra="idle=nomwait ",
          expect=[r"x86 idle: halt\n"]),
    ktest("x86_idle_mwait_resched", "x86_idle_mwait_resched", cpu="max"),
    # Without the option the CPU preparation chooses by processor: none for
    # AMD family 0xf on, 10 ms for older ones, where the option's 0 stays.
    ktest("x86_cpu_init_udelay_unset", "x86_cpu_init_udelay", expect=[r"x86 cpu_init_delay_us (0x)?0\n"]),
    ktest("x86_cpu_init_udelay_old", "x86_cpu_init_udelay", cpu="qemu64,family=14",
          expect=[r"x86 cpu_init_delay_us 0x2710\n"]),
    ktest("x86_cpu_init_udelay_zero", "x86_cpu_init_udelay", cpu="qemu64,family=14", extra="cpu_init_udelay=0 ",
          expect=[r"x86 cpu_init_delay_us (0x)?0\n"]),
    # CSTAR is written on AMD and left alone on Intel.
    ktest("x86_syscall_msrs_amd", "x86_syscall_msrs", expect=[r"x86 syscall vendor 2 cstar set\n"]),
    ktest("x86_syscall_msrs_intel", "x86_syscall_msrs", cpu="qemu64,vendor=GenuineIntel",
          expect=[r"x86 syscall vendor 0 cstar clear\n"]),
    ktest("x86_cpuinfo_iter", "x86_cpuinfo_iter", cpu="max"),
    ktest("x86_die_notifier", "x86_die_notifier",
          expect=[r"Oops: int3: 0000 \[#1\] SMP NOPTI\n", r"RIP: 0010:"],
          forbid=[r"Kernel panic", r"Oops: int3: 0000 \[#2\]"]),
    # 300023 bytes: the line shows the page-aligned end.
    ktest("x86_initrd_place", "x86_initrd_place", initrd=marked_initrd, extra="retain_initrd initramfs_async=0 ",
          expect=[r"RAMDISK: \[mem 0x[0-9a-f]{5}000-0x[0-9a-f]{5}fff\]\n"],
          forbid=[r"Move RAMDISK", r"Freeing initrd memory"]),
    # "unknown_nmi_panic": the first unclaimed NMI panics instead of going on.
    Case("x86_unknown_nmi_panic", image="zippet-test", append=f"{SERIAL} unknown_nmi_panic ktest=x86_nmi",
         expect=[r"Uhhuh\. NMI received for unknown reason [0-9a-f]{2} on CPU \d+\.\n",
                 r"Kernel panic - not syncing: NMI: Not continuing"],
         forbid=[r"Dazed and confused", r"Unknown kernel command line parameters \"[^\n]*unknown_nmi_panic"],
         until=r"Kernel panic - not syncing: .*\n"),
    # Started by the firmware: the stub's secure-boot reading (OVMF without
    # enrolled keys) and the RAM disk it loaded.
    Case("x86_setup_efi_lines", firmware="ovmf", initrd=marked_initrd, append=SERIAL,
         expect=[r"Secure boot disabled\n", r"RAMDISK: \[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\]\n",
                 r"smpboot: CPU0: "],
         forbid=[r"Move RAMDISK", r"Oops"],
         until=r"smpboot: CPU0: .*\n", timeout=120),
]
