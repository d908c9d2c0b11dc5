"""x86 start-up, CPU identification, exceptions and the oops report."""
import dataclasses
import re
import subprocess
from pathlib import Path

from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"


# The firmware's memory map as each path hands it over: SeaBIOS's table, or
# the UEFI memory map converted by the boot image's firmware stub.
E820_LINES = {
    "bios": [r"BIOS-e820: \[mem 0x0000000000000000-0x000000000009fbff\] usable\n",
             r"BIOS-e820: \[mem 0x0000000000100000-0x000000000ffdffff\] usable\n"],
    "ovmf": [r"BIOS-e820: \[mem 0x0000000000000000-0x000000000009ffff\] usable\n",
             r"BIOS-e820: \[mem 0x0000000000100000-0x[0-9a-f]{16}\] usable\n",
             r"BIOS-e820: \[mem 0x[0-9a-f]{16}-0x[0-9a-f]{16}\] ACPI data\n",
             r"BIOS-e820: \[mem 0x[0-9a-f]{16}-0x[0-9a-f]{16}\] ACPI NVS\n"],
}


def on_firmware(name, firmware):
    return name if firmware == "bios" else f"{name}_uefi"


def boot_lines(cpu, firmware="bios"):
    return Case(on_firmware(f"x86_boot_{cpu}", firmware), cpu=cpu, append=SERIAL, firmware=firmware,
                expect=[r"Command line: earlyprintk=serial,ttyS0,115200\n",
                        r"BIOS-provided physical RAM map:\n"]
                + E820_LINES[firmware]
                + [r"NX \(Execute Disable\) protection: active\n",
                   r"smpboot: CPU0: AMD QEMU (Virtual|TCG) CPU version \S+ "
                   r"\(family: 0xf, model: 0x6b, stepping: 0x1\)\n"],
                forbid=[r"Oops", r"BUG:", r"WARNING"],
                until=r"smpboot: CPU0: .*\n", timeout=60 if firmware == "bios" else 120)


# The flags each QEMU model offers (from QEMU's model definitions), and some
# it must not offer.
QEMU64_FLAGS = ["fpu", "de", "pse", "tsc", "msr", "pae", "mce", "cx8", "apic", "sep", "mtrr", "pge", "mca",
                "cmov", "pat", "pse36", "clflush", "mmx", "fxsr", "sse", "sse2", "syscall", "nx", "lm",
                "pni", "cx16", "hypervisor", "lahf_lm", "svm"]
QEMU64_ABSENT = ["avx", "smep", "smap", "la57", "pku", "fsgsbase", "rdtscp"]
MAX_FLAGS = QEMU64_FLAGS + ["abm", "sse4a", "ssse3", "sse4_1", "sse4_2", "popcnt", "aes", "xsave", "rdrand", "fsgsbase",
                            "bmi1", "smep", "bmi2", "erms", "smap", "clflushopt", "clwb", "umip", "pku",
                            "rdtscp", "xsaveopt", "arat"]
MAX_ABSENT = ["la57", "x2apic", "tsc_deadline_timer", "rdpid"]


def flags_case(cpu, present, absent, firmware="bios"):
    return Case(on_firmware(f"x86_cpu_features_{cpu}", firmware), image="zippet-test", cpu=cpu, firmware=firmware,
                append=f"{SERIAL} ktest=x86_cpu_features", timeout=60 if firmware == "bios" else 120,
                expect=[r"x86 flags:" + "".join(rf"(?=[^\n]* {f}(?= |\n))" for f in present),
                        r"ktest: x86_cpu_features: ok"],
                forbid=[rf"x86 flags:[^\n]* {f}(?= |\n)" for f in absent],
                exit=0)


def code_line_image(case_ref):
    """Builds the expected "Code:" line of the NULL-dereference oops from
    `objdump -d` of the test image: 42 bytes before the faulting load, the
    load's first byte, 21 bytes after."""
    def make(build: Path, tmp: Path) -> Path:
        image = build / "vantor-test"
        syms = subprocess.run(["nm", str(image)], capture_output=True, text=True, check=True).stdout
        addr = int(re.search(r"^([0-9a-f]+) T x86_ktest_null_load$", syms, re.M).group(1), 16)
        ip = addr + 4  # after push %rbp; mov %rsp,%rbp
        dump = subprocess.run(["objdump", "-d", f"--start-address={ip - 42:#x}", f"--stop-address={ip + 22:#x}",
                               str(image)], capture_output=True, text=True, check=True).stdout
        code = []
        for line in dump.splitlines():
            m = re.match(r"^\s*[0-9a-f]+:\t((?:[0-9a-f]{2} )+)", line)
            if m:
                code += m.group(1).split()
        before, at, after = code[:42], code[42], code[43:64]
        expect = case_ref[0].expect
        if not any(p.startswith("RIP: ") for p in expect):
            at_oops = next(i for i, p in enumerate(expect) if p.startswith("Oops: "))
            expect[at_oops + 1:at_oops + 1] = [
                rf"RIP: 0010:0x{ip:x}\n",
                r"Code: " + " ".join(before) + f" <{at}> " + " ".join(after) + r"\n"]
        return build / "zippet-test"
    return make


def null_deref_case(firmware="bios"):
    case = Case(on_firmware("x86_null_deref", firmware), firmware=firmware,
                append=f"{SERIAL} ktest=x86_null_deref", timeout=60 if firmware == "bios" else 120,
                      expect=[r"BUG: kernel NULL pointer dereference, address: 0000000000000000\n",
                              r"#PF: supervisor read access in kernel mode\n",
                              r"#PF: error_code\(0x0000\) - not-present page\n",
                              r"PGD 0 P4D 0 \n",
                              r"Oops: Oops: 0000 \[#1\] SMP NOPTI\n",
                              r"RSP: 0000:[0-9a-f]{16} EFLAGS: [0-9a-f]{8}\n",
                              r"RAX: [0-9a-f]{16} RBX: [0-9a-f]{16} RCX: [0-9a-f]{16}\n",
                              r"RDX: [0-9a-f]{16} RSI: [0-9a-f]{16} RDI: 0000000000000000\n",
                              r"CR2: 0000000000000000 CR3: [0-9a-f]{16} CR4: [0-9a-f]{16}\n",
                              r"Call Trace:\n",
                              r" <TASK>\n",
                              r"  0x[0-9a-f]+\n",
                              r" </TASK>\n",
                              r"CR2: 0000000000000000\n",
                              r"Kernel panic - not syncing: Fatal exception"],
                      forbid=[r"WARNING: kernel stack"],
                      until=r"Kernel panic - not syncing: Fatal exception.*\n")
    case.image = code_line_image([case])
    return case


NX_LINE = r"kernel tried to execute NX-protected page - exploit attempt\? \(uid: 0\)\n"
SMEP_LINE = r"unable to execute userspace code \(SMEP\?\) \(uid: 0\)\n"


def refused_fetch_case(test, cpu, reason, address, other_reason):
    return Case(test, image="zippet-test", cpu=cpu, append=f"{SERIAL} ktest={test}",
                expect=[reason, rf"BUG: unable to handle page fault for address: {address}\n",
                        r"#PF: supervisor instruction fetch in kernel mode\n",
                        r"#PF: error_code\(0x0011\) - permissions violation\n",
                        r"Oops: Oops: 0011 \[#1\] SMP NOPTI\n",
                        r"Kernel panic - not syncing: Fatal exception"],
                forbid=[other_reason],
                until=r"Kernel panic - not syncing: .*\n")


CASES = [
    boot_lines("qemu64"),
    boot_lines("max"),
    # An Intel vendor string takes the Intel paths (CPUID-limit release,
    # execute-disable check) and not the AMD K8 errata.
    Case("x86_boot_intel_vendor", cpu="qemu64,vendor=GenuineIntel", append=SERIAL,
         expect=[r"smpboot: CPU0: Intel QEMU Virtual CPU version \S+ \(family: 0xf, model: 0x6b, stepping: 0x1\)\n"],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"unknown, using generic init"],
         until=r"smpboot: CPU0: .*\n"),
    Case("x86_pv_ops_native", image="zippet-test", append=f"{SERIAL} ktest=x86_pv_ops_native",
         expect=[r"ktest: x86_pv_ops_native: ok"], exit=0),
    flags_case("qemu64", QEMU64_FLAGS, QEMU64_ABSENT),
    flags_case("max", MAX_FLAGS, MAX_ABSENT),
    null_deref_case(),
    Case("x86_null_deref_max", image="zippet-test", cpu="max", append=f"{SERIAL} ktest=x86_null_deref",
         expect=[r"BUG: kernel NULL pointer dereference, address: 0000000000000000\n",
                 r"#PF: supervisor read access in kernel mode\n",
                 r"Oops: Oops: 0000 \[#1\] SMP NOPTI\n",
                 r"Code: (?:[0-9a-f]{2} ){42}<8b> (?:[0-9a-f]{2} ){20}[0-9a-f]{2}\n",
                 r"Kernel panic - not syncing: Fatal exception"],
         until=r"Kernel panic - not syncing: Fatal exception.*\n"),
    # Under "quiet" the oops still shows in full: registers, code and trace.
    Case("x86_oops_quiet", image="zippet-test", append=f"{SERIAL} quiet ktest=x86_null_deref",
         expect=[r"BUG: kernel NULL pointer dereference, address: 0000000000000000\n",
                 r"Oops: Oops: 0000 \[#1\] SMP NOPTI\n",
                 r"RIP: 0010:", r"Code: (?:[0-9a-f]{2} ){42}<8b> ", r"RAX: [0-9a-f]{16} ",
                 r"CR2: 0000000000000000 CR3: ", r"Call Trace:\n",
                 r"CR2: 0000000000000000\n",
                 r"Kernel panic - not syncing: Fatal exception"],
         forbid=[r"Kernel command line"],
         until=r"Kernel panic - not syncing: Fatal exception.*\n"),
    # Instruction fetches the page tables refuse: a page that is not
    # executable, and user memory under supervisor-mode execution prevention.
    refused_fetch_case("x86_exec_nx", "qemu64", NX_LINE, r"ffff888[0-9a-f]{9}", SMEP_LINE),
    refused_fetch_case("x86_exec_user_smep", "max", SMEP_LINE, r"0000100000000000", NX_LINE),
    Case("x86_warn_resumes", image="zippet-test", append=f"{SERIAL} ktest=x86_warn_resumes",
         expect=[r"WARNING", r"ktest: x86_warn_resumes: ok"], exit=0),
    Case("x86_ud2_warning", image="zippet-test", append=f"{SERIAL} ktest=x86_ud2_warning",
         expect=[r"WARNING: CPU: \d+ PID: 1 at ", r"RIP: 0010:", r"ktest: x86_ud2_warning: ok"],
         forbid=[r"Oops", r"invalid opcode"], exit=0),
    Case("x86_uaccess_fault", image="zippet-test", append=f"{SERIAL} ktest=x86_uaccess_fault",
         expect=[r"ktest: x86_uaccess_fault: ok"], forbid=[r"Oops"], exit=0),
    Case("x86_uaccess_fault_smap", image="zippet-test", cpu="max", append=f"{SERIAL} ktest=x86_uaccess_fault",
         expect=[r"ktest: x86_uaccess_fault: ok"], forbid=[r"Oops"], exit=0),
    Case("x86_nofault_and_msr", image="zippet-test", append=f"{SERIAL} ktest=x86_nofault_and_msr",
         expect=[r"ktest: x86_nofault_and_msr: ok"], forbid=[r"Oops", r"unchecked MSR"], exit=0),
    Case("x86_ist_stacks", image="zippet-test", append=f"{SERIAL} ktest=x86_ist_stacks",
         expect=[r"ktest: x86_ist_stacks: ok"], exit=0, smp4=True),
    Case("x86_pciserial", image="zippet-test", append=f"{SERIAL} ktest=x86_pciserial",
         qemu_args=["-chardev", "null,id=pcs", "-device", "pci-serial,chardev=pcs"],
         expect=[r"ktest: x86_pciserial: ok"], exit=0),
    # Outside Xen the Xen console is not registered, and nothing faults.
    Case("x86_earlyprintk_xen_outside_xen", image="zippet-test", append="earlyprintk=xen ktest=x86_warn_resumes",
         exit=0),
    Case("x86_nmi", image="zippet-test", append=f"{SERIAL} ktest=x86_nmi",
         expect=[r"Uhhuh\. NMI received for unknown reason [0-9a-f]{2} on CPU \d+\.\n",
                 r"Dazed and confused, but trying to continue\n",
                 r"ktest: x86_nmi: ok"],
         forbid=[r"Oops"], exit=0, smp4=True),
    # QEMU's monitor "nmi" command: the boot CPU takes the NMI, or every CPU
    # with "apic_extnmi=all" (the ktest counts each CPU's unknown NMIs). The
    # reports share a rate limit that is only ever tried, so CPUs taking
    # the NMI at the same moment may print fewer lines than there are CPUs;
    # every line names a CPU that was to take it.
    *[Case(f"x86_nmi_monitor_4cpu{suffix}", image="zippet-test", qemu_args=["-smp", "4"],
           append=f"{SERIAL} {extra} ktest=x86_nmi_from_monitor".replace("  ", " "),
           monitor=(r"x86_nmi_from_monitor: waiting for the monitor's NMI", "nmi"),
           expect=[r"Uhhuh\. NMI received for unknown reason [0-9a-f]{2} on CPU \d\.\n",
                   r"ktest: x86_nmi_from_monitor: ok"],
           host_checks=[lambda text, _, want=want: [] if set(re.findall(
               r"Uhhuh\. NMI received for unknown reason [0-9a-f]{2} on CPU (\d)\.", text)) <= set(want)
               else [f"a CPU outside {want} reports the unknown NMI"]],
           forbid=[r"Oops"], exit=0)
      for suffix, extra, want in (("", "", ["0"]), ("_extnmi_all", "apic_extnmi=all", ["0", "1", "2", "3"]))],
    Case("x86_idle_halt_option", image="zippet-test", append=f"{SERIAL} idle=halt ktest=x86_idle_halt_option",
         expect=[r"ktest: x86_idle_halt_option: ok"], exit=0),
    Case("x86_idle_poll_option", image="zippet-test", append=f"{SERIAL} idle=poll ktest=x86_warn_resumes",
         expect=[r"process: using polling idle threads\n"], exit=0),
    Case("x86_gp_noncanonical", image="zippet-test", append=f"{SERIAL} ktest=x86_gp_noncanonical",
         expect=[r"Oops: general protection fault, probably for non-canonical address 0xdead000000001000: "
                 r"0000 \[#1\] SMP NOPTI\n",
                 r"RIP: 0010:", r"Call Trace:\n", r"Kernel panic - not syncing: Fatal exception"],
         until=r"Kernel panic - not syncing: .*\n"),
    Case("x86_cr4_pinning", image="zippet-test", cpu="max", append=f"{SERIAL} ktest=x86_cr4_pinning",
         expect=[r"pinned CR4 bits changed: 0x100000!\?", r"ktest: x86_cr4_pinning: ok"], exit=0),
    Case("x86_clearcpuid", image="zippet-test", cpu="max",
         append=f"{SERIAL} clearcpuid=154,pcid,9999,bogus nopcid ktest=x86_warn_resumes",
         expect=[r"Clearing CPUID bits: xsave pcid \(unknown: bogus\)\n"],
         forbid=[r"nopcid: PCID feature disabled"], exit=0),
    Case("x86_stack_overflow", image="zippet-test", append=f"{SERIAL} ktest=x86_stack_overflow",
         expect=[r"BUG: TASK stack guard page was hit at \S+ \(stack is \S+\.\.\S+\)\n",
                 r"Oops: stack guard page: 0000 \[#1\] SMP NOPTI\n",
                 r"Kernel panic - not syncing: "],
         forbid=[r"WARNING: kernel stack"],
         until=r"Kernel panic - not syncing: .*\n"),
]


def uefi(case):
    return dataclasses.replace(case, name=on_firmware(case.name, "ovmf"), firmware="ovmf", timeout=120)


# The same start-up and fault reports with the image started by UEFI firmware
# (OVMF): its own memory map, page tables and descriptor tables precede ours.
CASES += [boot_lines("qemu64", "ovmf"), boot_lines("max", "ovmf"),
          flags_case("qemu64", QEMU64_FLAGS, QEMU64_ABSENT, "ovmf"), flags_case("max", MAX_FLAGS, MAX_ABSENT, "ovmf"),
          null_deref_case("ovmf")]
CASES += [uefi(case) for case in CASES
          if case.name in ("x86_warn_resumes", "x86_uaccess_fault_smap", "x86_stack_overflow", "x86_ist_stacks",
                           "x86_nmi", "x86_gp_noncanonical")]
