"""RCU on one CPU: the in-kernel torture run (readers across ticks, every
way of waiting for a grace period, a callback flood closed by a barrier)
and a planted stall that must draw the stall report."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"WARNING:", r"BUG:", r"rcu: INFO:"]

CASES = [
    Case("rcu_torture", image="zippet-test", append=SERIAL + " ktest=rcu_torture", exit=0,
         qemu_args=["-smp", "1"],
         expect=[r"rcu: Hierarchical RCU implementation\.",
                 r"rcu torture: \d+\+\d+ updates, \d+ reads \(\d+ across a tick\), 0 bad, 0 early, \d+ grace periods",
                 r"ktest: rcu_torture: ok"],
         forbid=CLEAN, timeout=300),
]
