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
]
