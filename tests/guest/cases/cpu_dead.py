"""A CPU taken offline leaves nothing behind: timers and high-resolution
timers armed on it fire on another CPU no earlier than due, a tasklet and RCU
callbacks queued there run, items of its worker pool (running, queued,
delayed) finish elsewhere; back online, timers, tasklets and items asked for
it run on it again. Its per-CPU counter slot is folded into the total and its
per-CPU page lists are drained. CPUs 1 to 3 go down and up in turn while self-re-arming
timers of both kinds keep firing, and no timer armed on a CPU going is lost."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"UP state .* failed", r"DOWN state .* failed", r"IPI on offline CPU",
          r"Callbacks on offline CPU", r"failed to report"]


def ktest_case(name, tests, expect, timeout=120.0):
    return Case(name, image="zippet-test", qemu_args=["-smp", "4"], append=f"{SERIAL} ktest={','.join(tests)}",
                expect=[r"smpboot: Total of 4 processors activated", *expect]
                + [rf"ktest: {t}: ok" for t in tests],
                forbid=FORBID, exit=0, timeout=timeout)


CASES = [
    ktest_case("cpu_dead_takeover", ["cpu_dead_takeover"],
               [r"cpu dead: timers ran on CPUs [013] and [013], tasklet on [013], \d+ of 64 RCU callbacks"]),
    ktest_case("cpu_dead_workqueue", ["cpu_dead_workqueue"], []),
    ktest_case("cpu_dead_leftovers", ["cpu_dead_leftovers"], [r"cpu dead: [1-9]\d* per-CPU pages of the dead CPU drained"]),
    ktest_case("cpu_dead_loop", ["cpu_dead_loop"], [r"cpu dead: 12 rounds, tickers fired \d+ and \d+ times"],
               timeout=240.0),
]
