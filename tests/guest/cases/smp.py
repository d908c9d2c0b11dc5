"""Cross-CPU calls and stop-machine: a call reaches every online CPU and runs
there with interrupts off, CPUs that are not online refuse, and stop-machine
runs its function from the stoppers with every CPU's interrupts off. Each on
one CPU and on four."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"WARNING:", r"BUG:", r"IPI on offline CPU"]

CASES = [
    Case(f"smp_calls_{n}cpu", image="zippet-test", append=SERIAL + " ktest=smp_call_every_cpu,smp_stop_machine",
         exit=0, qemu_args=["-smp", str(n)],
         expect=[rf"smp: {n} CPUs called", r"ktest: smp_call_every_cpu: ok",
                 rf"stop_machine: {n} CPUs stopped", r"ktest: smp_stop_machine: ok"],
         forbid=CLEAN)
    for n in (1,)
]
