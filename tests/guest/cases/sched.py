"""The scheduler on one CPU: the in-kernel tests of the idle task, kernel
threads handing the CPU back and forth, timed sleeps, the fair share of a
nice 0 and a nice 5 thread, and scheduling in atomic context."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"WARNING:", r"BUG:", r"bad: scheduling"]

CASES = [
    # The deprecated option only draws its warning.
    Case("sched_idle_task", image="zippet-test",
         append=SERIAL + " sched_thermal_decay_shift=3 ktest=sched_idle_task", exit=0,
         qemu_args=["-smp", "1"],
         expect=[r"Ignoring the deprecated sched_thermal_decay_shift= option", r"ktest: sched_idle_task: ok"],
         forbid=CLEAN),
    Case("sched_ping_pong", image="zippet-test", append=SERIAL + " ktest=sched_ping_pong", exit=0,
         qemu_args=["-smp", "1"], expect=[r"sched ping-pong: 10000 round trips", r"ktest: sched_ping_pong: ok"],
         forbid=CLEAN, timeout=240),
    Case("sched_timeout", image="zippet-test",
         append=SERIAL + " ktest=sched_timeout_ten_ticks,sched_timeout_woken_early", exit=0,
         qemu_args=["-smp", "1"], expect=[r"ktest: sched_timeout_ten_ticks: ok", r"ktest: sched_timeout_woken_early: ok"],
         forbid=CLEAN),
    # Run by instruction count: the share is measured on the guest's clock,
    # which on a busy host otherwise charges host preemptions to whichever
    # thread was running.
    Case("sched_fair_share_nice", image="zippet-test", append=SERIAL + " ktest=sched_fair_share_nice", exit=0,
         qemu_args=["-smp", "1", "-icount", "shift=4,sleep=off"], expect=[r"sched fair share: .* ratio \d+\.\d+",
                                          r"ktest: sched_fair_share_nice: ok"],
         forbid=CLEAN, timeout=240),
    Case("sched_wait_inactive", image="zippet-test", append=SERIAL + " ktest=sched_wait_inactive", exit=0,
         qemu_args=["-smp", "1"],
         expect=[r"task:sleeper\s+state:D stack:0\s+pid:\d+", r"ktest: sched_wait_inactive: ok"],
         forbid=CLEAN + [r"task:init\s+state:R", r"task:swapper/0"]),
    # The report names the sleeper and the preemption count it held; the
    # switch goes on and the run queue stays whole.
    Case("sched_while_atomic", image="zippet-test", append=SERIAL + " ktest=sched_while_atomic", exit=0,
         qemu_args=["-smp", "1"],
         expect=[r"BUG: scheduling while atomic: init/1/0x00000001", r"Call Trace:",
                 r"ktest: sched_while_atomic: ok"],
         forbid=[r"Oops", r"bad: scheduling", r"corrupted preempt_count"]),
]
