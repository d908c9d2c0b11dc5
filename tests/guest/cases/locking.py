"""Lock torture on one CPU: kernel threads hammer a spinlock, an rwlock, a
mutex, a priority-inheritance mutex, a semaphore, an rwsem, a per-CPU rwsem and wound/wait mutexes in both modes, checking
mutual exclusion, whole writes under readers, and back-off."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"WARNING:", r"BUG:"]

TORTURE = [
    ("lock_torture_spinlock", "spinlock"),
    ("lock_torture_rwlock", "rwlock"),
    ("lock_torture_mutex", "mutex"),
    ("lock_torture_rt_mutex", "rt_mutex"),
    ("lock_torture_semaphore", "semaphore"),
    ("lock_torture_rwsem", "rwsem"),
    ("lock_torture_percpu_rwsem", "percpu_rwsem"),
    ("lock_torture_ww_wait_die", "ww_mutex"),
    ("lock_torture_ww_wound_wait", "ww_mutex"),
]

CASES = [
    Case(name, image="zippet-test", append=SERIAL + " ktest=" + name, exit=0, qemu_args=["-smp", "1"],
         expect=[r"lock torture: %s: 4 threads x 2000 rounds, .* failures 0" % kind, r"ktest: %s: ok" % name],
         forbid=CLEAN, timeout=240)
    for name, kind in TORTURE
]

# The same torture with four CPUs started (representative lock kinds).
CASES += [
    Case(name + "_smp4", image="zippet-test", append=SERIAL + " ktest=" + name, exit=0, qemu_args=["-smp", "4"],
         expect=[r"smpboot: Total of 4 processors activated",
                 r"lock torture: %s: 4 threads x 2000 rounds, .* failures 0" % kind, r"ktest: %s: ok" % name],
         forbid=CLEAN, timeout=240)
    for name, kind in TORTURE if kind in ("spinlock", "mutex", "rwsem", "percpu_rwsem")
]
