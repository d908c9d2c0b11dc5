"""The boot CPU's context across sleep, exercised without sleeping: saved,
disturbed and put back; the registers kept for the CPU model (LFENCE's on
qemu64; the AMD family 0x15 register on an Opteron G4; the capability-guarded
ones on max: TCG models none of them but LFENCE's); the sleep notifier
with CPU 0 online."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING:", r"FAILED"]  # any failed check prints FAILED
COMMON = "sleep_notifier_boot_cpu,sleep_context_round_trip,sleep_context_unreadable_msr"


def sleep_case(name, cpu, tests, expect):
    return Case(name, image="zippet-test", cpu=cpu, append=f"{SERIAL} ktest={tests}", exit=0, timeout=120,
                expect=expect + [rf"ktest: {tests.split(',')[-1]}: ok"], forbid=FORBID)


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    # qemu64 is family 0xf: only the LFENCE register is kept.
    sleep_case("sleep_context_qemu64", "qemu64", COMMON,
               [r"sleep context: restored; registers kept: 0xc0011029\n",
                r"sleep context: kept after adding one: 0xc0011029 0x802\n"]),
    sleep_case("sleep_context_opteron", "Opteron_G4,-xsave", COMMON,
               [r"x86/pm: family 0x15 cpu detected, MSR saving is needed during suspending\.",
                r"sleep context: restored; registers kept: 0xc0011004 0xc0011020 0xc0011029\n"]),
    sleep_case("sleep_context_max", "max", COMMON, [r"sleep context: restored; registers kept: 0xc0011029\n"]),
]
