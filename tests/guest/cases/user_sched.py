"""The scheduler's calls from user mode: tests/user/schedtest.c checks
membarrier's command table, its registrations with threads running, and
their loss at exec, and the affinity query's sizes and errors."""
from cases.user import program_case

# The program after exec proves its checks by its exit status (1 on a
# failure): its last line may still sit in the serial port's buffer when
# the exit of the first program stops the machine.
SCHEDTEST = [r"Run /bin/schedtest as init process\n", r"schedtest: membarrier: ok\n"]

CASES = [
    program_case(f"user_sched_calls_{n}cpu", SCHEDTEST, args="rdinit=/bin/schedtest", qemu_args=["-smp", str(n)])
    for n in (1, 4)
]
