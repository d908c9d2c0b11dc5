"""Secondary CPUs: every present CPU of the QEMU topology is started through
the trampoline and the INIT/STARTUP sequence, reaches its idle loop, and is
counted in the summary line; a CPU-count limit leaves the others out.
Cross-CPU calls reach every online CPU and run there with interrupts off,
CPUs that are not online refuse, and stop-machine runs its function from
the stoppers with every CPU's interrupts off."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"failed to report", r"do_boot_cpu failed", r"UP state .* failed"]


def started(name, smp, cpus, extra=""):
    return Case(name, qemu_args=["-smp", smp], append=f"{SERIAL} {extra}".strip(),
                expect=[rf"setup_percpu: NR_CPUS:512 nr_cpumask_bits:{cpus} nr_cpu_ids:{cpus} ",
                        r"smpboot: x86: Booting SMP configuration:\n",
                        r"\.\.\.\. node  #0, CPUs:  " + "".join(rf"\s+#{n}" for n in range(1, cpus)),
                        rf"smpboot: Total of {cpus} processors activated \(\d+\.\d\d BogoMIPS\)\n"],
                forbid=FORBID, until=r"smpboot: Total of .*\n")


CASES = [
    started("smp_boot_4", "4", 4),
    started("smp_boot_2s2c2t", "sockets=2,cores=2,threads=2", 8),
    started("smp_boot_8", "8", 8),
    # The early limit: the firmware's four CPUs were registered before the
    # limit applied (a kernel warning says so), two stay possible and start.
    Case("smp_boot_possible_limit", qemu_args=["-smp", "4"], append=f"{SERIAL} possible_cpus=2",
         expect=[r"CPU topo: Limiting to 2 possible CPUs\n", r"WARNING: ",
                 r"CPU topo: 4 possible CPUs exceed the limit of 2\n",
                 r"CPU topo: Allowing 2 present CPUs plus 0 hotplug CPUs\n",
                 r"smpboot: Total of 2 processors activated"],
         forbid=FORBID[:2] + FORBID[3:], until=r"smpboot: Total of .*\n"),
    # The in-kernel RCU tests with the secondary CPUs idle: grace periods
    # end without their ticks.
    Case("smp_rcu_ktest_4", image="zippet-test", qemu_args=["-smp", "4"], append=f"{SERIAL} ktest=rcu_torture",
         expect=[r"smpboot: Total of 4 processors activated", r"ktest: rcu_torture: ok"], forbid=FORBID, exit=0,
         timeout=120.0),
]

CALLS_CLEAN = FORBID + [r"IPI on offline CPU"]
CASES += [
    Case(f"smp_calls_{n}cpu", image="zippet-test", append=SERIAL + " ktest=smp_call_every_cpu,smp_stop_machine",
         exit=0, qemu_args=["-smp", str(n)],
         expect=[rf"smp: {n} CPUs called", r"ktest: smp_call_every_cpu: ok",
                 rf"stop_machine: {n} CPUs stopped", r"ktest: smp_stop_machine: ok"],
         forbid=CALLS_CLEAN)
    for n in (1, 4)
]
