"""Identity, limit, session and process-control calls from a static
program run as the first user process (tests/user/idtest.c)."""
from guest import Case

CONSOLE = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"
END = r"Attempted to kill init! exitcode=0x00000000"

CASES = [
    Case("user_ident_calls", image="zippet", append=f"{CONSOLE} rdinit=/bin/idtest", initrd="user-tests.cpio.gz",
         expect=[r"idtest: all passed\n", END],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", r"idtest: .*(got|failed)"], until=END),
]

# The per-user process limit: an ordinary user forks until EAGAIN and gets
# every process back once they are reaped; root and the capable are exempt;
# a set-uid call into a user at the limit holds back the next exec. Run
# once: the limit is per user, not per CPU.
CASES += [
    Case("user_nproc_limit", image="zippet", append=f"{CONSOLE} rdinit=/bin/nproctest", initrd="user-tests.cpio.gz",
         expect=[r"nproctest: all passed\n", END],
         forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", r"nproctest: .*(got|failed)"], until=END,
         one_cpu=True),
]
