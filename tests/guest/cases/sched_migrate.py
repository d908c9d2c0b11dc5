"""Moving tasks between CPUs: kernel threads follow set_cpus_allowed_ptr
(running, pinned by migrate_disable, or asleep) and refused masks change
nothing (tests/guest/ktest/sched_migrate.cpp); a user program moves itself
and its child to each CPU with sched_setaffinity and runs there at once
(tests/user/affinitytest.c)."""
from guest import Case
from cases.user import PROGRAM_FORBID, program_case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"not properly vacated", r"no longer affine"]
KTESTS = ["sched_migrate_running", "sched_migrate_pinned", "sched_migrate_sleeping", "sched_migrate_refused"]

CASES = [
    Case(f"sched_migrate_{n}cpu", image="zippet-test", qemu_args=["-smp", str(n)],
         append=f"{SERIAL} ktest={','.join(KTESTS)}", exit=0,
         expect=[rf"ktest: {t}: ok" for t in KTESTS], forbid=FORBID, timeout=180)
    for n in (2, 4)
]

# Three rounds of taking CPU 2 down and bringing it back under six busy
# threads, one of them bound to CPU 2.
CASES += [
    Case("sched_migrate_hotplug_4cpu", image="zippet-test", qemu_args=["-smp", "4"],
         append=f"{SERIAL} ktest=sched_migrate_hotplug", exit=0,
         expect=[r"ktest: sched_migrate_hotplug: ok"], forbid=FORBID, timeout=180),
]

CASES += [
    program_case(f"user_affinity_{n}cpu", [r"affinitytest: all passed\n"], args=f"rdinit=/bin/affinitytest {n}",
                 qemu_args=["-smp", str(n)],
                 forbid=PROGRAM_FORBID + FORBID[3:] + [r"checks failed"], timeout=120)
    for n in (1, 4)
]
