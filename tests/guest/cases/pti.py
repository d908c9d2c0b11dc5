"""Page-table isolation: user programs run with the kernel's table loaded
only while the kernel runs. Each row reruns a user case with "pti=on", under
"-cpu max" (process-context identifiers and their invalidation instruction)
and under qemu64 (neither)."""
from guest import Case
from cases.user import PROGRAM_FORBID, program_case
from cases.user_mm import FORBID as MM_FORBID, MMTEST

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"FAILED", r"Oops", r"BUG:", r"WARNING", r"general protection"]
FORCED = [r"Kernel/User page tables isolation: force enabled on command line.\n",
          r"Kernel/User page tables isolation: enabled\n"]


def ktest_case(name, tests, cpu, params="pti=on", forbid=CLEAN, **kw):
    """tests: (ktest name, the lines it prints before its verdict) pairs."""
    lines = [line for test, printed in tests for line in [*printed, rf"ktest: {test}: ok"]]
    return Case(name, image="zippet-test", cpu=cpu, append=f"{SERIAL} {params} ktest={','.join(t for t, _ in tests)}",
                expect=[*(FORCED if params == "pti=on" else []), *lines], forbid=forbid, exit=0, **kw)


USER_TABLE = ("pti_process_user_table",
              [r"pti: user table of a new space: [1-9]\d* kernel leaves, 0 outside the entry areas\n"])
RING3_FAULTS = ("pti_ring3_runs_on_user_table", [r"ktest-pti\[\d+\]: segfault at 380000000000 ip [0-9a-f]+ "
                                                 r"sp [0-9a-f]+ error 4", r"pti: kernel-only page from ring 3: status 0xb\n"])


def isolated_program(name, expect, args, **kw):
    case = program_case(name, expect, args=f"pti=on {args}", **kw)
    case.expect = [*FORCED, *case.expect]
    return case


CASES = [
    # A new address space's user table, and ring 3 on it: a page only the
    # kernel's table maps faults there.
    ktest_case("pti_process_tables_max", [USER_TABLE, RING3_FAULTS], "max"),
    ktest_case("pti_process_tables", [USER_TABLE, RING3_FAULTS], "qemu64"),
    # Without isolation the same page reads from ring 3.
    ktest_case("pti_off_ring3_reads_kernel_table",
               [("pti_ring3_runs_on_user_table", [r"pti: kernel-only page from ring 3: status 0x2a00\n"])], "max",
               params="pti=off", forbid=[*CLEAN, r"isolation"]),
    # The memory calls, fork copy-on-write and their faults.
    isolated_program("pti_mm_calls_max", MMTEST, "rdinit=/bin/mmtest", cpu="max", forbid=MM_FORBID),
    isolated_program("pti_mm_calls", MMTEST, "rdinit=/bin/mmtest", forbid=MM_FORBID),
]
