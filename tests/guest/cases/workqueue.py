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

CASES += [
    # The underflow row warns once; nothing else may.
    ktest("wq_queue_cancel_table", expect=[r"workqueue: work disable count underflowed"],
          forbid=[r"Oops", r"BUG:"]),
    ktest("wq_delayed"),
    ktest("wq_max_active_one_and_ordered",
          expect=[r"workqueue: max_active 1000 requested for ktest_big is out of range, clamping between 1 and 512",
                  r"workqueue: name exceeds WQ_NAME_LEN. Truncating to: ktest_a_name_of_forty_character(?!s)"]),
    ktest("wq_seventeen_flushers", expect=[r"wq flushers: 2 on the overflow list"]),
    ktest("wq_rescuer", expect=[r"wq rescuer: ran the item with worker creation failing"], forbid=[r"Oops", r"BUG:"]),
    ktest("wq_cpu_intensive"),
    ktest("wq_dump_format",
          expect=[r"Showing busy workqueues and worker pools:",
                  r"workqueue ktest_dump: flags=0x0",
                  r"  pwq 0: cpus=0 flags=0x0 nice=0 active=1 refcnt=4",
                  r"    in-flight: \d+:(counted_fn|0x[0-9a-f]+)",
                  r"    inactive: 2\*(counted_fn|0x[0-9a-f]+)",
                  r"pool 0: cpus=0 flags=0x0 nice=0 hung=\ds workers=\d+ idle: \d+"]),
]

CASES += [ktest("wq_kthread_worker")]

CASES += [
    ktest("wq_freezer_loop", expect=[r"Freezing user space processes",
                                     r"Freezing user space processes completed \(elapsed \d+\.\d{3} seconds\)",
                                     r"Freezing remaining freezable tasks completed",
                                     r"Restarting kernel threads ... done\."]),
    ktest("wq_freezer_refusing",
          expect=[r"Freezing remaining freezable tasks failed after \d+\.\d{3} seconds "
                  r"\(1 tasks refusing to freeze, wq_busy=1\):",
                  r"Showing freezable workqueues that are still busy:",
                  r"workqueue events_freezable: flags=0x4",
                  r"task:ktest_refuser"],
          forbid=[r"Oops", r"BUG:"]),
]

CASES += [ktest("wq_extable_text")]

CASES += [ktest("wq_umh")]

CASES += [ktest("wq_softirq_bench", expect=[r"softirqbench: rounds=5000 softirq=\d+ direct=\d+ per_round=\d+"])]

# The refused creation warns once.
CASES += [ktest("wq_bottom_half", forbid=[r"Oops", r"BUG:"])]

# A few tables again with four CPUs started.
CASES += [
    Case(name + "_smp4", image="zippet-test", append=SERIAL + " ktest=" + name, exit=0, qemu_args=["-smp", "4"],
         expect=[r"smpboot: Total of 4 processors activated", r"ktest: %s: ok" % name], forbid=forbid)
    for name, forbid in (("wq_delayed", CLEAN), ("wq_seventeen_flushers", CLEAN),
                         ("wq_queue_cancel_table", [r"Oops", r"BUG:"]))
]
