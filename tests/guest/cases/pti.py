"""Page-table isolation: user programs run with the kernel's table loaded
only while the kernel runs. The rows check the user table and its use from
ring 3, then rerun user cases with "pti=on", under "-cpu max" and qemu64.
QEMU's TCG has no process-context identifiers: the entry code's identifier
steps are checked by the host tests (tests/host/x86_mm/entry_cr3_steps.S)."""
import dataclasses

from guest import Case
from cases import user, user_signal, x86
from cases.user import program_case
from cases.user_mm import FORBID as MM_FORBID, MMTEST

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"FAILED", r"Oops", r"BUG:", r"WARNING", r"general protection"]
FORCED = [r"Kernel/User page tables isolation: force enabled on command line.\n",
          r"Kernel/User page tables isolation: enabled\n"]


def ktest_case(name, tests, cpu, params="pti=on", forbid=CLEAN, **kw):
    """tests: (ktest name, the lines it prints before its verdict) pairs."""
    lines = [line for test, printed in tests for line in [*printed, rf"ktest: {test}: ok"]]
    isolated = params.split()[-1] == "pti=on"
    return Case(name, image="zippet-test", cpu=cpu, append=f"{SERIAL} {params} ktest={','.join(t for t, _ in tests)}",
                expect=[*(FORCED if isolated else []), *lines],
                forbid=[*forbid, *([] if isolated else [r"isolation"])], exit=0, **kw)


USER_TABLE = ("pti_process_user_table",
              [r"pti: user table of a new space: [1-9]\d* kernel leaves, 0 outside the entry areas\n"])
READS = ("pti_ring3_runs_on_user_table", [r"pti: kernel-only page from ring 3: status 0x2a00\n"])
RING3_FAULTS = ("pti_ring3_runs_on_user_table", [r"ktest-pti\[\d+\]: segfault at 380000000000 ip [0-9a-f]+ "
                                                 r"sp [0-9a-f]+ error 4", r"pti: kernel-only page from ring 3: status 0xb\n"])

DEBUG_TRAPS = ("pti_debug_trap_in_user_mode", [r"pti: debug traps in ring 3: 100\n"])
NMIS = ("pti_nmi_in_user_mode", [r"pti: NMIs in ring 3: (some|one CPU|not beside the sender)\n"])


def isolated_program(name, expect, args, **kw):
    case = program_case(name, expect, args=f"pti=on {args}", **kw)
    case.expect = [*FORCED, *case.expect]
    return case


def isolated(module, name, cpu=None):
    """An existing case of `module` again, with isolation forced on."""
    case = next(c for c in module.CASES if c.name == name)
    return dataclasses.replace(case, name=f"pti_{name}" + (f"_{cpu}" if cpu else ""), append=f"{case.append} pti=on",
                               expect=[*FORCED, *case.expect], cpu=cpu or case.cpu)


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    # A new address space's user table, and ring 3 on it: a page only the
    # kernel's table maps faults there.
    ktest_case("pti_process_tables_max", [USER_TABLE, RING3_FAULTS], "max"),
    ktest_case("pti_process_tables", [USER_TABLE, RING3_FAULTS], "qemu64"),
    # Without global pages or no-execute: nothing global to leave out, no
    # no-execute bit for the kernel's copies.
    ktest_case("pti_process_tables_no_pge_nx", [USER_TABLE, RING3_FAULTS], "qemu64,-pge,-nx"),
    # Without isolation the same page reads from ring 3. "nopti" and "pti="
    # only set the mode: the last one on the line decides.
    ktest_case("pti_off_ring3_reads_kernel_table", [READS], "max", params="pti=off"),
    ktest_case("pti_nopti_last", [READS], "max", params="pti=on nopti"),
    ktest_case("pti_on_last", [RING3_FAULTS], "max", params="nopti pti=on"),
    # Entries on their own stacks from ring 3: debug traps of a watched
    # store; NMIs from another CPU (once there is one, and the program runs
    # beside the sender).
    ktest_case("pti_paranoid_from_user_max", [DEBUG_TRAPS, NMIS], "max", qemu_args=["-smp", "2"]),
    ktest_case("pti_paranoid_from_user", [DEBUG_TRAPS, NMIS], "qemu64", qemu_args=["-smp", "2"]),
    # The memory calls, fork copy-on-write and their faults.
    isolated_program("pti_mm_calls_max", MMTEST, "rdinit=/bin/mmtest", cpu="max", forbid=MM_FORBID),
    isolated_program("pti_mm_calls", MMTEST, "rdinit=/bin/mmtest", forbid=MM_FORBID),
]

# User cases again with isolation: system calls and both returns, traps and
# signals, sigreturn's edited frames, fork and its copy, ports through the
# task-state segment's bitmap, FPU state, several CPUs, and 400 rounds of
# fork, exec and exit giving back every table pair.
CASES += [
    isolated(user, "user_syscall_round_trip_max"),
    isolated(user, "user_syscall_iret_return"),
    isolated(user, "user_ioperm_ports"),
    isolated(user, "user_fpu_switches_max"),
    isolated(user_signal, "user_signal_handlers"),
    isolated(user_signal, "user_signal_handlers", cpu="max"),
    isolated(user_signal, "user_traps_are_signals", cpu="max"),
    isolated(user_signal, "user_sigreturn_edited_registers", cpu="max"),
    isolated(user_signal, "user_fork_clone3_wait", cpu="max"),
    isolated(user_signal, "user_fork_address_space_copy", cpu="max"),
    isolated(user_signal, "user_signal_job_control_smp", cpu="max"),
    isolated(user_signal, "user_thread_group_exit_smp", cpu="max"),
    isolated(user, "exec_fork_rounds_return_memory", cpu="max"),
    # NMIs in the kernel, with its table loaded.
    isolated(x86, "x86_nmi"),
]
