"""User mode without a program loader: a hand-mapped program in ring 3
making system calls, checked by the test that started it."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"


def user_case(name, tests, expect=(), **kw):
    return Case(name, image="zippet-test", append=f"{SERIAL} ktest={','.join(tests)}",
                expect=[*expect, *[rf"ktest: {t}: ok" for t in tests]],
                forbid=[r"FAILED", r"Oops", r"BUG:", r"WARNING", r"general protection"], exit=0, **kw)


CASES = [
    user_case("user_syscall_round_trip", ["user_syscall_round_trip"],
              expect=[r"user round trip: pid \d+ status 0x2a00\n"]),
    user_case("user_syscall_round_trip_max", ["user_syscall_round_trip"], cpu="max"),
    # x87 and XMM registers of two programs survive each other, the test's
    # kernel FPU use and many switches; FXSAVE under qemu64, XSAVE under max.
    user_case("user_fpu_switches", ["user_fpu_survives_switches"]),
    user_case("user_fpu_switches_max", ["user_fpu_survives_switches"], cpu="max"),
    # Returns from the highest user page go by IRET.
    user_case("user_syscall_iret_return", ["user_syscall_iret_return"]),
    # Ports through the task-state segment's bitmap; system calls 172/173.
    user_case("user_ioperm_ports", ["user_ioperm_ports"]),
    # The start-up lines of the FPU: XSAVE components of the emulated CPU.
    Case("fpu_xsave_lines_max", image="zippet-test", cpu="max", append=SERIAL,
         expect=[r"x86/fpu: Supporting XSAVE feature 0x001: 'x87 floating point registers'\n",
                 r"x86/fpu: Supporting XSAVE feature 0x002: 'SSE registers'\n",
                 r"x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'\n",
                 r"x86/fpu: xstate_offset\[2\]:  576, xstate_sizes\[2\]:  256\n",
                 r"x86/fpu: Enabled xstate features 0x[0-9a-f]+, context size is \d+ bytes, "
                 r"using '(standard|compacted)' format\.\n"],
         forbid=[r"Oops", r"WARNING", r"XSAVE consistency problem"], until=r"Freeing|ktest|sched_clock: Marking"),
    Case("fpu_fxsave_line", image="zippet-test", append=SERIAL,
         expect=[r"x86/fpu: x87 FPU will use FXSAVE\n"], forbid=[r"Oops", r"WARNING"],
         until=r"sched_clock: Marking"),
]
