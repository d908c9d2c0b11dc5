"""Signals, fork and wait from ring 3 with hand-mapped programs: handlers
and their flags, the alternate stack, timed waits, faults and bad frames,
FPU state across handlers, clone3 sizes, wait statuses, subreapers."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"FAILED", r"Oops", r"BUG:", r"WARNING", r"general protection"]


def signal_case(name, test, expect=(), forbid=CLEAN, **kw):
    return Case(name, image="zippet-test", append=f"{SERIAL} ktest={test}",
                expect=[*expect, rf"ktest: {test}: ok"], forbid=forbid, exit=0, **kw)


CASES = [
    signal_case("user_signal_handlers", "user_signal_handlers"),
    signal_case("user_signal_altstack_and_waits", "user_signal_altstack_and_waits"),
    # The fault reaches the handler; the bad frame logs and kills with SIGSEGV.
    signal_case("user_signal_fault_and_bad_frame", "user_signal_fault_and_bad_frame",
                expect=[r"ktest-sc\[\d+\] bad frame in rt_sigreturn frame:0000000000000008 ip:"]),
    # x87 and XMM under qemu64 (FXSAVE image), AVX's upper halves under max.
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
    # The address space of fork: copy-on-write, do-not-fork and wipe-on-fork areas.
    signal_case("user_fork_address_space_copy", "user_fork_address_space_copy"),
]
