"""The scheduler's calls from user mode: tests/user/schedtest.c checks
membarrier's command table, its registrations with threads running, and
their loss at exec."""
from cases.user import program_case

SCHEDTEST = [r"Run /bin/schedtest as init process\n", r"schedtest: membarrier: ok\n",
             r"schedtest: membarrier after exec: ok\n"]

CASES = [
    program_case(f"user_sched_calls_{n}cpu", SCHEDTEST, args="rdinit=/bin/schedtest", qemu_args=["-smp", str(n)])
    for n in (1,)
]
