"""Signals, fork and wait from ring 3 with hand-mapped programs: handlers
and their flags, the alternate stack, timed waits, faults and bad frames,
FPU state across handlers, clone3 sizes, wait statuses, subreapers."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
# A kernel-mode general protection fault; a user one is logged as "traps: name[pid] general ...".
CLEAN = [r"FAILED", r"Oops", r"BUG:", r"WARNING", r"(?<!\] )general protection"]
TRAP_LINE = r"traps: ktest-sk\[\d+\] general protection fault ip:[0-9a-f]+ sp:[0-9a-f]+ error:[0-9a-f]+"


def signal_case(name, test, expect=(), forbid=CLEAN, params="", **kw):
    return Case(name, image="zippet-test", append=f"{SERIAL} {params} ktest={test}",
                expect=[*expect, rf"ktest: {test}: ok"], forbid=forbid, exit=0, **kw)


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    # One CPU only: the child signals its parent after some yields, taking
    # the parent to be asleep in wait4 by then.
    signal_case("user_signal_handlers", "user_signal_handlers", one_cpu=True),
    signal_case("user_signal_altstack_and_waits", "user_signal_altstack_and_waits"),
    # The fault reaches the handler; the bad frame logs and kills with SIGSEGV.
    signal_case("user_signal_fault_and_bad_frame", "user_signal_fault_and_bad_frame",
                expect=[r"ktest-sc\[\d+\] bad frame in rt_sigreturn frame:0000000000000008 ip:"]),
    # x87 and XMM under qemu64 (FXSAVE image), AVX's upper halves under max.
    # With print-fatal-signals set, the fatal SIGSEGV is reported with the registers.
    signal_case("user_signal_fatal_report", "user_signal_fault_and_bad_frame", params="print-fatal-signals=1",
                expect=[r"ktest-sc: potentially unexpected fatal signal 11\.\n", r"RIP: "]),
    signal_case("user_signal_fpu", "user_signal_fpu_survives_handler", expect=[r"signal fpu: xsave 0 avx 0"]),
    signal_case("user_signal_fpu_max", "user_signal_fpu_survives_handler", cpu="max",
                expect=[r"signal fpu: xsave 1 avx 1"]),
    signal_case("user_fork_clone3_wait", "user_fork_clone3_wait"),
    # A stop and continue seen by the parent; then an unhandled fault's report.
    signal_case("user_signal_job_control", "user_signal_job_control",
                expect=[r"ktest-sf\[\d+\]: segfault at 300000000000 ip "]),
    signal_case("user_traps_are_signals", "user_traps_are_signals"),
    signal_case("user_signal_queues_and_vfork", "user_signal_queues_and_vfork"),
    signal_case("user_thread_group_exit", "user_thread_group_exit"),
    signal_case("user_orphaned_stopped_group", "user_orphaned_stopped_group"),
    signal_case("user_task_freezes_on_return", "user_task_freezes_on_return"),
    # Flags and selectors a handler edits; a null code selector faults on the
    # way back to user mode and kills with SIGSEGV (no bad-frame line): the
    # trap line reports it.
    signal_case("user_sigreturn_edited_registers", "user_sigreturn_edited_registers", expect=[TRAP_LINE],
                forbid=[*CLEAN, r"ktest-sk\[\d+\] bad frame"]),
    # With four CPUs: a stopping child and a second thread run beside their
    # parent (the programs whose checks rely on timing stay on one CPU).
    signal_case("user_signal_job_control_smp", "user_signal_job_control", qemu_args=["-smp", "4"],
                expect=[r"ktest-sf\[\d+\]: segfault at 300000000000 ip "]),
    signal_case("user_thread_group_exit_smp", "user_thread_group_exit", qemu_args=["-smp", "4"]),
    # The address space of fork: copy-on-write, do-not-fork and wipe-on-fork areas.
    signal_case("user_fork_address_space_copy", "user_fork_address_space_copy"),
    # Timer entries: overruns, a deferred free, an ignored signal.
    signal_case("signal_timer_entries", "signal_timer_entries"),
]
