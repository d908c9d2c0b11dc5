"""Deferred work in the image: softirqs handing over to the softirq thread,
tasklets, and the workqueue tables run by in-kernel tests."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"WARNING:", r"BUG:"]


def ktest(name, expect=(), forbid=CLEAN, **kw):
    return Case(name, image="zippet-test", append=SERIAL + " ktest=" + name, exit=0,
                qemu_args=["-smp", "1"], expect=list(expect) + [r"ktest: %s: ok" % name], forbid=forbid, **kw)


CASES = [
    ktest("wq_softirq_hand_over", expect=[r"softirq hand-over: 10 inline passes, then the softirq thread"]),
    ktest("wq_tasklet_once"),
]
