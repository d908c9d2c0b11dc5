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
    # Sleepable readers hold their objects across sleeps while the writer
    # retires the replaced ones; a static and a dynamic domain.
    Case("rcu_torture_srcu", image="zippet-test", append=SERIAL + " ktest=rcu_torture_srcu", exit=0,
         qemu_args=["-smp", "1"],
         expect=[r"rcu: Hierarchical SRCU implementation\.",
                 r"srcu torture \(static\): \d+ updates, \d+ reads \(\d+ asleep\), 0 bad, 0 early",
                 r"srcu torture \(dynamic\): \d+ updates, \d+ reads \(\d+ asleep\), 0 bad, 0 early",
                 r"ktest: rcu_torture_srcu: ok"],
         forbid=CLEAN, timeout=300),
]

# Batched freeing: a cache emptied through the batches, vmalloc memory
# through the head-less form.
CASES.append(
    Case("rcu_kvfree", image="zippet-test", append=SERIAL + " ktest=rcu_kvfree", exit=0,
         qemu_args=["-smp", "1"],
         expect=[r"rcu kvfree: 600 slab objects, 3 vmalloc objects freed in \d+ jiffies",
                 r"ktest: rcu_kvfree: ok"],
         forbid=CLEAN + [r"still has objects"], timeout=120))

# Tuning from the command line: scan delays go through their setters and
# are clamped, the kthread priority is limited, and the notices say so;
# grace periods still complete under the changed settings.
CASES.append(
    Case("rcu_params", image="zippet-test",
         append=SERIAL + " rcutree.jiffies_till_first_fqs=500 rcutree.jiffies_till_next_fqs=0"
                         " rcutree.kthread_prio=200 rcutree.qovld=-1 rcutree.blimit=20"
                         " rcupdate.rcu_cpu_stall_timeout=2 ktest=rcu_kvfree",
         exit=0, qemu_args=["-smp", "1"],
         expect=[r"rcu: \tBoot-time adjustment of callback invocation limit to 20\.",
                 r"rcu: \tBoot-time adjustment of callback overload level to -1\.",
                 r"rcu: \tBoot-time adjustment of first FQS scan delay to 100 jiffies\.",
                 r"rcu: \tBoot-time adjustment of subsequent FQS scan delay to 1 jiffies\.",
                 r"RCU CPU stall warnings timeout set to 2 \(rcu_cpu_stall_timeout\)\.",
                 r"rcu: sanitize_kthread_prio: Limited prio to 99 from 200",
                 r"ktest: rcu_kvfree: ok"],
         forbid=CLEAN, timeout=120))

# The grace period stalls on the only CPU: the report names it, counts the
# ticks it spent in this grace period and shows its context-tracking state.
CASES.append(
    Case("rcu_stall_planted", image="zippet-test",
         append=SERIAL + " rcupdate.rcu_cpu_stall_timeout=3 ktest=rcu_stall_planted", exit=0,
         qemu_args=["-smp", "1"],
         expect=[r"RCU CPU stall warnings timeout set to 3 \(rcu_cpu_stall_timeout\)\.",
                 r"rcu: INFO: rcu_sched self-detected stall on CPU",
                 r"rcu: \t0-\.\.\.[.!]: \(\d+ ticks this GP\) idle=[0-9a-f]{4}/1/0x[0-9a-f]+ softirq=\d+/\d+ fqs=\d+",
                 r"rcu: \t\(t=\d+ jiffies g=\d+ q=\d+ ncpus=1\)",
                 r"Call Trace:",
                 r"rcu stall: planted for \d+ jiffies, timeout 300",
                 r"ktest: rcu_stall_planted: ok"],
         forbid=[r"Oops", r"WARNING:", r"BUG:", r"Kernel panic"], timeout=120))

# Tasks-trace RCU: readers sleep inside their sections while a writer waits
# for grace periods and queues callbacks; a reader held across a long sleep
# keeps a synchronous grace period open until it leaves.
CASES.append(
    Case("rcu_tasks_trace", image="zippet-test", append=SERIAL + " ktest=rcu_tasks_trace", exit=0,
         qemu_args=["-smp", "1"],
         expect=[r"rcu: \tTracing variant of Tasks RCU enabled\.",
                 r"rcu_init_tasks_generic: Setting shift to \d+ and lim to 1",
                 r"rcu tasks trace torture: 120 updates, \d+ reads \(\d+ asleep, \d+ nested\), 0 bad, 0 early, \d+ grace periods",
                 r"rcu tasks trace: held reader released the grace period",
                 r"rcu_tasks_trace: RTGS_\w+\(\d+\) since \d+ g:\d+ i:0/0 k",
                 r"rcu_tasks_trace: Tasks RCU g\d+ gp_start",
                 r"ktest: rcu_tasks_trace: ok"],
         forbid=CLEAN + [r"rcu_tasks_trace detected stalls"], timeout=300))

# A reader asleep inside its section past a shortened stall timeout: the
# age notice, then the report naming it as blocked, inside, asked to report.
CASES.append(
    Case("rcu_tasks_trace_stall", image="zippet-test",
         append=SERIAL + " ktest=rcu_tasks_trace_stall rcupdate.rcu_task_stall_info=20 rcupdate.rcu_task_stall_timeout=60",
         exit=0, qemu_args=["-smp", "1"],
         expect=[r"rcu tasks trace stall: reader P(\d+) inside",
                 r"rcu_tasks_wait_gp: rcu_tasks_trace grace period number \d+ \(since boot\) is \d+ jiffies old\.",
                 r"INFO: rcu_tasks_trace detected stalls on tasks:",
                 r"P\d+: \.\.\.B nesting: 1N  cpu: 0",
                 r"ktest: rcu_tasks_trace_stall: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING:"], timeout=120))
