"""Pipes, FIFOs, fcntl, the generic ioctls and getdents64 (tests/user/pipetest.c),
and select, pselect6, poll and ppoll (tests/user/polltest.c), each a static
program run as the first user process."""
from guest import Case

CONSOLE = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"
END = r"Attempted to kill init! exitcode=0x00000000"


def program(name, prog, **kw):
    return Case(name, image="zippet", append=f"{CONSOLE} rdinit=/bin/{prog}", initrd="user-tests.cpio.gz",
                expect=[rf"{prog}: all passed\n", END],
                forbid=[r"Oops", r"BUG:", r"WARNING", r"general protection", rf"{prog}: .*got"], until=END, **kw)


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    program("fs_pipes_calls", "pipetest"),
    program("fs_pipes_poll", "polltest"),
]
