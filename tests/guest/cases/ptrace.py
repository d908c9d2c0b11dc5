"""Process tracing from a static program run as the first user process
(tests/user/ptracetest.c): trace-me, attach and seize, peek and poke,
registers, single steps, system-call and event stops, hardware breakpoints
with the debug-register rollback, detach, refusals, and the speculation
process-control values."""
from guest import Case

CONSOLE = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"
END = r"Attempted to kill init! exitcode=0x00000000"

def tracing_case(name, last=r"ptracetest: all passed\n", **kw):
    return Case(name, image="zippet", append=f"{CONSOLE} rdinit=/bin/ptracetest", initrd="user-tests.cpio.gz",
                expect=[r"hello from the first user program\n", *([last] if last else []), END],
                forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", r"ptracetest: .*(got|want)"], until=END,
                **kw)


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    tracing_case("ptrace_calls"),
    # Tracer and tracee on different CPUs: a request waits until the
    # stopped tracee is off its CPU, breakpoints move with the tracee. The
    # exit status says all checks passed: the last line may never leave the
    # serial port when the port's interrupt goes to a CPU the panic stops.
    tracing_case("ptrace_calls_smp", last=None, qemu_args=["-smp", "4"]),
]

# Pid file descriptors (tests/user/pidfdtest.c): pidfd_open, pidfd_send_signal,
# polling for the exit, waitid on a pidfd and clone3's pidfd.
CASES += [
    Case("pidfd_calls", image="zippet", append=f"{CONSOLE} rdinit=/bin/pidfdtest", initrd="user-tests.cpio.gz",
         expect=[r"pidfdtest: all passed\n", END],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", r"pidfdtest: .*got"], until=END),
]

# The access check's id-mode rule, with its warning (a kernel test).
SERIAL = "earlyprintk=serial,ttyS0,115200"
CASES += [
    Case("ptrace_access_check", image="zippet-test", append=f"{SERIAL} ktest=ptrace_access_check", exit=0,
         expect=[r"WARNING:", r"denying ptrace access check without PTRACE_MODE_\*CREDS",
                 r"ptrace: access check modes as expected", r"ktest: ptrace_access_check: ok"],
         forbid=[r"Oops", r"BUG:"]),
]
