"""The processor described to user space, read in the busybox shell: the
vulnerability files, /proc/cpuinfo, and the topology and cache files of
each CPU, under the QEMU models whose answers differ."""
import json
import re
import subprocess
from pathlib import Path

from guest import Case
from cases.tty_shell import CONSOLE, FORBID, expect_all, run, start_shell
from cases.user import program_case

VULN = "/sys/devices/system/cpu/vulnerabilities"
# The files in their order, and what QEMU's AMD-family models get: the two
# Spectre variants only.
NOT_AFFECTED = ["gather_data_sampling", "indirect_target_selection", "itlb_multihit", "l1tf", "mds", "meltdown",
                "mmio_stale_data", "reg_file_data_sampling", "retbleed", "spec_rstack_overflow", "spec_store_bypass",
                "srbds", "tsa", "tsx_async_abort", "vmscape"]
SPECTRE_V1 = "spectre_v1:Mitigation: usercopy/swapgs barriers and __user pointer sanitization"
SPECTRE_V2 = ("spectre_v2:Mitigation: Retpolines; STIBP: disabled; RSB filling; PBRSB-eIBRS: Not affected; "
              "BHI: Not affected")
SPECTRE_V2_OFF = "spectre_v2:Vulnerable; STIBP: disabled; PBRSB-eIBRS: Not affected; BHI: Not affected"
SPECTRE_V1_OFF = ("spectre_v1:Vulnerable: __user pointer sanitization and usercopy barriers only; "
                  "no swapgs barriers")

# One record of /proc/cpuinfo, field by field in order.
RECORD = (r"processor\t: (?P<cpu>\d+)\r?\nvendor_id\t: AuthenticAMD\r?\ncpu family\t: 15\r?\nmodel\t\t: 107\r?\n"
          r"model name\t: QEMU (Virtual|TCG) CPU version 2\.5\+\r?\nstepping\t: 1\r?\n(microcode\t: 0x[0-9a-f]+\r?\n)?"
          r"cpu MHz\t\t: \d+\.\d{3}\r?\n(cache size\t: \d+ KB\r?\n)?"
          r"physical id\t: (?P<pkg>\d+)\r?\nsiblings\t: (?P<sib>\d+)\r?\ncore id\t\t: (?P<core>\d+)\r?\n"
          r"cpu cores\t: (?P<cores>\d+)\r?\napicid\t\t: (?P<apic>\d+)\r?\ninitial apicid\t: (?P=apic)\r?\n"
          r"fpu\t\t: yes\r?\nfpu_exception\t: yes\r?\ncpuid level\t: \d+\r?\nwp\t\t: yes\r?\n"
          r"flags\t\t:(?P<flags>( [a-z0-9_]+)+)\r?\nbugs\t\t:( [a-z0-9_]+)* spectre_v1 spectre_v2\r?\n"
          r"bogomips\t: \d+\.\d\d\r?\n(TLB size\t: \d+ 4K pages\r?\n)?clflush size\t: 64\r?\ncache_alignment\t: 64\r?\n"
          r"address sizes\t: \d+ bits physical, \d+ bits virtual\r?\npower management:\r?\n\r?\n")


def mount_sys(child):
    start_shell(child)
    run(child, "mkdir -p /sys; mount -t sysfs sysfs /sys")


def vulnerabilities(child, v1=SPECTRE_V1, v2=SPECTRE_V2):
    out = run(child, f"cd {VULN} && grep . *; cd /")
    # grep's "file:text" lines only; a kernel message may fall in between.
    lines = [line.strip() for line in out.splitlines() if re.match(r"[a-z_0-9]+:", line)]
    want = sorted([f"{name}:Not affected" for name in NOT_AFFECTED] + [v1, v2])
    return [] if lines == want else [f"vulnerability files: {lines!r}, wanted {want!r}"]


def cpuinfo(child, cpus, want_flags, topology):
    """topology: (package, siblings, core id, cores) of each CPU."""
    out = run(child, "cat /proc/cpuinfo")
    # Kernel messages that fall between the records' lines are left out.
    out = "\n".join(line for line in out.split("\n") if not re.match(r"\[ *\d+\.\d+\] ", line))
    records = list(re.finditer(RECORD, out))
    failures = []
    if len(records) != cpus:
        return [f"cpuinfo: {len(records)} records, wanted {cpus}: {out!r}"]
    for n, r in enumerate(records):
        got = (int(r["pkg"]), int(r["sib"]), int(r["core"]), int(r["cores"]))
        if int(r["cpu"]) != n or got != topology[n]:
            failures.append(f"cpuinfo record {n}: cpu {r['cpu']} {got}, wanted {topology[n]}")
        flags = r["flags"].split()
        if len(set(flags)) != len(flags) or [f for f in want_flags if f not in flags]:
            failures.append(f"cpuinfo record {n}: flags {flags} lack some of {want_flags}")
    return failures


# The cpuinfo names of the capability bits, by bit number, from the kernel's
# table: bits of words 3, 7, 8 and 11 are the kernel's own, not CPUID's.
CAPFLAGS = Path(__file__).resolve().parents[3] / "arch/x86/kernel/cpu/capflags.cpp"
OWN_WORDS = {3, 7, 8, 11}
# QEMU's names where they differ from the cpuinfo names.
QEMU_ALIASES = {"sse3": "pni", "xd": "nx", "i64": "lm", "cr8legacy": "cr8_legacy", "pclmuldq": "pclmulqdq"}
# Not compared: set by QEMU from the -smp topology (ht, cmp_legacy),
# switched off by the kernel (la57: five-level paging is not used), or set
# by the AMD set-up on every AMD processor (3dnowprefetch).
UNCOMPARED = {"ht", "cmp_legacy", "la57", "3dnowprefetch"}


def cpuid_flag_names():
    text = CAPFLAGS.read_text()
    table = text[text.index("x86_cap_flags[NFEATURE_BITS]"):text.index("x86_bug_flags")]
    names = re.findall(r'"([^"]*)"', table)
    return {name for bit, name in enumerate(names) if name and bit // 32 not in OWN_WORDS}


def qemu_model_flags(model):
    """The features QEMU gives a CPU model, asked of QEMU itself."""
    commands = "".join(json.dumps(c) + "\n" for c in [
        {"execute": "qmp_capabilities"},
        {"execute": "query-cpu-model-expansion", "arguments": {"type": "full", "model": {"name": model}}},
        {"execute": "quit"}])
    out = subprocess.run(["qemu-system-x86_64", "-machine", "none", "-nodefaults", "-display", "none", "-qmp", "stdio"],
                         input=commands, capture_output=True, text=True, timeout=60).stdout
    props = next(json.loads(line)["return"]["model"]["props"] for line in out.splitlines() if '"model"' in line)
    names = {QEMU_ALIASES.get(k, k.replace("-", "_").replace(".", "_")) for k, v in props.items() if v is True}
    return names & cpuid_flag_names()


def flags_match_qemu(child, model):
    """The CPUID-given flags of cpuinfo equal QEMU's list for the model."""
    out = run(child, "grep -m1 ^flags /proc/cpuinfo")
    shown = set(out.split(":", 1)[1].split()) & cpuid_flag_names()
    want = qemu_model_flags(model)
    extra, missing = (shown - want) - UNCOMPARED, (want - shown) - UNCOMPARED
    return [] if not extra and not missing else [f"cpuinfo flags against QEMU's {model}: extra {sorted(extra)}, "
                                                 f"missing {sorted(missing)}"]


QEMU64_FLAGS = ["fpu", "tsc", "msr", "pae", "apic", "sep", "mtrr", "pge", "cmov", "clflush", "mmx", "fxsr", "sse",
                "sse2", "syscall", "nx", "lm", "pni", "cx16", "hypervisor", "lahf_lm", "svm"]
MAX_FLAGS = QEMU64_FLAGS + ["ssse3", "sse4_1", "sse4_2", "popcnt", "aes", "xsave", "avx", "avx2", "smep", "smap",
                            "fsgsbase", "rdrand", "umip", "pku"]


def qemu64_session(child):
    mount_sys(child)
    failures = expect_all(run(child, "cat /proc/sys/kernel/split_lock_mitigate"), [r"^1\r?$"], "split_lock_mitigate")
    failures += expect_all(run(child, "dmesg | grep -E 'Spectre V[12] :'"),
                           [r"Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization",
                            r"Spectre V2 : Mitigation: Retpolines\r?$",
                            r"Spectre V2 : Spectre v2 / SpectreRSB: Filling RSB on context switch and VMEXIT"],
                           "mitigation messages")
    return (failures + flags_match_qemu(child, "qemu64") + vulnerabilities(child) + cpuinfo(child, 1, QEMU64_FLAGS, [(0, 1, 0, 1)])
            + topology_and_caches(child, 1, lambda cpu: [0], 1))


def max_session(child):
    mount_sys(child)
    # Two packages of two cores of two threads: APIC IDs 0-7 in order.
    topo = [(cpu // 4, 4, (cpu // 2) % 2, 2) for cpu in range(8)]
    return (flags_match_qemu(child, "max") + vulnerabilities(child) + cpuinfo(child, 8, MAX_FLAGS, topo)
            + topology_and_caches(child, 8, lambda cpu: list(range(cpu & ~3, (cpu & ~3) + 4)), 2)
            + small_reads(child))


CPU = "/sys/devices/system/cpu"
# QEMU's AMD-family models describe their caches in the older size leaves:
# 64K level-1 data and instruction caches, a 512K level 2 of one CPU each,
# and a 16M level 3 shared by the package.
CACHES = [("Data", 1, "64K", 2, 512), ("Instruction", 1, "64K", 2, 512), ("Unified", 2, "512K", 16, 512),
          ("Unified", 3, "16384K", 16, 16384)]


def topology_and_caches(child, cpus, package_of, threads):
    """package_of(cpu): the CPUs of its package as a list; threads: per core."""
    failures = []
    for cpu in range(cpus):
        pkg = package_of(cpu)
        first = cpu - cpu % threads
        core = f"{first}-{first + threads - 1}" if threads > 1 else str(cpu)
        out = run(child, f"cd {CPU}/cpu{cpu}/topology && grep . *; cd /")
        want = [rf"^physical_package_id:{cpu // len(pkg)}\r?$", rf"^core_id:{(cpu % len(pkg)) // threads}\r?$",
                r"^die_id:0\r?$", rf"^thread_siblings_list:{core}\r?$", rf"^core_cpus_list:{core}\r?$",
                rf"^package_cpus_list:{pkg[0]}-{pkg[-1]}\r?$" if len(pkg) > 1 else rf"^package_cpus_list:{cpu}\r?$",
                rf"^core_siblings:{sum(1 << c for c in pkg):0{(cpus + 3) // 4}x}\r?$", r"^die_cpus_list:"]
        failures += expect_all(out, want, f"cpu{cpu} topology")
        if "ppin" in out:
            failures.append(f"cpu{cpu}: a ppin file without an inventory number")
        for index, (kind, level, size, ways, sets) in enumerate(CACHES):
            shared = (f"{pkg[0]}-{pkg[-1]}" if len(pkg) > 1 else str(cpu)) if level == 3 else str(cpu)
            out = run(child, f"cd {CPU}/cpu{cpu}/cache/index{index} && grep . *; cd /")
            failures += expect_all(out, [rf"^type:{kind}\r?$", rf"^level:{level}\r?$", rf"^size:{size}\r?$",
                                         rf"^ways_of_associativity:{ways}\r?$", rf"^number_of_sets:{sets}\r?$",
                                         r"^coherency_line_size:64\r?$", rf"^shared_cpu_list:{shared}\r?$",
                                         r"^physical_line_partition:1\r?$", r"^id:\d+\r?$"],
                                   f"cpu{cpu} cache index{index}")
    return failures


def small_reads(child):
    """The mask files read a byte at a time give the whole text, without
    the terminating null byte."""
    out = run(child, f"dd if={CPU}/cpu5/topology/package_cpus_list bs=1 2>/dev/null; "
                     f"dd if={CPU}/cpu5/topology/package_cpus bs=1 2>/dev/null | wc -c")
    return expect_all(out, [r"^4-7\r?$", r"^3\r?$"], "byte reads")


# SeaBIOS leaves write-back as the default type and one uncachable range
# over the top 2G of the 32-bit space (the PCI hole).
SEABIOS_MTRR = r"^reg00: base=0x080000000 \( 2048MB\), size= 2048MB, count=1: uncachable\r?$"
WC = r"^reg01: base=0x0f0000000 \( 3840MB\), size=    1MB, count={}: write-combining\r?$"
# (command, patterns its output must contain, patterns it must not)
MTRR_STEPS = [
    ("cat /proc/mtrr", [SEABIOS_MTRR], [r"reg01"]),
    # A write-combining range inside the uncachable one takes the next
    # register; the same range again counts a second use.
    ("echo 'base=0xf0000000 size=0x100000 type=write-combining' > /proc/mtrr && cat /proc/mtrr",
     [SEABIOS_MTRR, WC.format(1)], []),
    ("echo 'base=0xf0000000   size=0x100000  type=  write-combining' > /proc/mtrr && cat /proc/mtrr",
     [WC.format(2)], []),
    # Not whole pages, an unknown type, a partial overlap, another shape.
    ("echo 'base=0xf0000000 size=0x1800 type=write-back' > /proc/mtrr", [r"Invalid argument"], []),
    ("echo 'base=0xf0000000 size=0x100000 type=fast' > /proc/mtrr", [r"Invalid argument"], []),
    ("echo 'base=0xf0080000 size=0x100000 type=write-combining' > /proc/mtrr", [r"Invalid argument"], []),
    ("echo 'size=0x1000 base=0x0' > /proc/mtrr", [r"Invalid argument"], []),
    # Each disable gives back one use; the last one frees the register.
    ("echo disable=1 > /proc/mtrr && cat /proc/mtrr", [WC.format(1)], []),
    ("echo disable=1 > /proc/mtrr && cat /proc/mtrr", [SEABIOS_MTRR], [r"reg01"]),
    ("echo disable=1 > /proc/mtrr", [r"Invalid argument"], []),
    ("dmesg | grep -A3 'MTRR default type'",
     [r"MTRR default type: write-back", r"MTRR fixed ranges enabled:", r"^\[[ .0-9]+\]   00000-9FFFF write-back"], []),
]


def mtrr_session(child):
    start_shell(child)
    failures = []
    for command, present, absent in MTRR_STEPS:
        out = run(child, command)
        failures += expect_all(out, present, command)
        failures += [f"{command}: {p!r} in {out!r}" for p in absent if re.search(p, out, re.M)]
    return failures


def off_session(child):
    mount_sys(child)
    return vulnerabilities(child, SPECTRE_V1_OFF, SPECTRE_V2_OFF)


def shell(name, session, cpu="qemu64", qemu_args=(), append="", one_cpu=False):
    return Case(name, image="zippet", append=f"{CONSOLE} {append}".strip(), initrd="initramfs-shell.cpio.gz",
                forbid=FORBID, cpu=cpu, qemu_args=list(qemu_args), timeout=180, session=session, one_cpu=one_cpu)


SERIAL = "earlyprintk=serial,ttyS0,115200"

CASES = [
    # A CPU's cache records through its going and coming back.
    Case("cpufiles_cacheinfo_down_up", image="zippet-test", qemu_args=["-smp", "2"],
         append=f"{SERIAL} ktest=cacheinfo_cpu_down_up,topology_files_down_up", exit=0, timeout=120,
         expect=[r"cacheinfo: a CPU's last-level share went and came back\n", r"ktest: cacheinfo_cpu_down_up: ok",
                 r"ktest: topology_files_down_up: ok"],
         forbid=[r"Oops", r"WARNING", r"BUG:", r"FAILED"]),
    # A range written on every CPU, read back on each.
    Case("cpufiles_mtrr_all_cpus", image="zippet-test", qemu_args=["-smp", "4"], append=f"{SERIAL} ktest=mtrr_all_cpus",
         exit=0, timeout=120, expect=[r"ktest: mtrr_all_cpus: ok"], forbid=[r"Oops", r"WARNING", r"BUG:", r"FAILED"]),
    # The core-priority switch of the scheduler.
    Case("cpufiles_itmt_switch", image="zippet-test", append=f"{SERIAL} ktest=itmt_switch", exit=0, timeout=120,
         expect=[r"ktest: itmt_switch: ok"],
         forbid=[r"Oops", r"WARNING", r"BUG:", r"FAILED"]),
    # The files of one CPU alone; cpufiles_max_2s2c2t reads those of eight.
    shell("cpufiles_qemu64", qemu64_session, one_cpu=True),
    shell("cpufiles_max_2s2c2t", max_session, cpu="max", qemu_args=["-smp", "sockets=2,cores=2,threads=2"]),
    # Ranges change on every CPU at once.
    shell("cpufiles_mtrr", mtrr_session, qemu_args=["-smp", "2"], append="mtrr=debug"),
    # The binary commands: tests/user/mtrrtest.c as the first program.
    program_case("cpufiles_mtrr_ioctl", [r"mtrrtest: all passed\n"], args="rdinit=/bin/mtrrtest",
                 qemu_args=["-smp", "2"]),
    # User-mode instruction prevention (QEMU's max model has it): the five
    # instructions get their fixed results.
    program_case("cpufiles_umip_emulation", [r"umiptest: all passed\n"], args="rdinit=/bin/umiptest", cpu="max"),
    shell("cpufiles_mitigations_off", off_session, append="mitigations=off"),
]
