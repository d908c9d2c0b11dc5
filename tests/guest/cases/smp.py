"""Secondary CPUs: every present CPU of the QEMU topology is started through
the trampoline and the INIT/STARTUP sequence, reaches its idle loop, and is
counted in the summary line; a CPU-count limit leaves the others out.
Cross-CPU calls reach every online CPU and run there with interrupts off,
CPUs that are not online refuse, and stop-machine runs its function from
the stoppers with every CPU's interrupts off."""
from guest import Case
from cases.user_mm import FORBID as MM_FORBID, MMTEST
from cases.user import program_case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"failed to report", r"do_boot_cpu failed", r"UP state .* failed"]


def started(name, smp, cpus, threads, cores, masks):
    """Every CPU started and counted; the topology QEMU describes (threads per
    core, cores per package) and each CPU's sibling, package and last-level
    cache masks as the in-kernel test prints and checks them."""
    return Case(name, image="zippet-test", qemu_args=["-smp", smp], append=f"{SERIAL} ktest=smp_topology",
                expect=[rf"CPU topo: Max\. threads per core: +{threads}\n",
                        rf"CPU topo: Num\. cores per package: +{cores}\n",
                        rf"setup_percpu: NR_CPUS:512 nr_cpumask_bits:{cpus} nr_cpu_ids:{cpus} ",
                        r"smpboot: x86: Booting SMP configuration:\n",
                        r"\.\.\.\. node  #0, CPUs:  " + "".join(rf"\s+#{n}" for n in range(1, cpus)),
                        rf"smpboot: Total of {cpus} processors activated \(\d+\.\d\d BogoMIPS\)\n"]
                + [rf"smp topology: CPU{cpu} siblings {sib} package {pkg} llc {llc}\n"
                   for cpu, (sib, pkg, llc) in enumerate(masks)]
                + [r"ktest: smp_topology: ok"],
                forbid=FORBID, exit=0)


CASES = [
    started("smp_boot_4", "4", 4, 1, 4, [(str(c), "0-3", "0-3") for c in range(4)]),
    started("smp_boot_2s2c2t", "sockets=2,cores=2,threads=2", 8, 2, 2,
            [(f"{c & ~1}-{c | 1}", "0-3" if c < 4 else "4-7", "0-3" if c < 4 else "4-7") for c in range(8)]),
    started("smp_boot_8", "8", 8, 1, 8, [(str(c), "0-7", "0-7") for c in range(8)]),
    # The early limit: the firmware's four CPUs were registered before the
    # limit applied (a kernel warning says so), two stay possible and start.
    Case("smp_boot_possible_limit", qemu_args=["-smp", "4"], append=f"{SERIAL} possible_cpus=2",
         expect=[r"CPU topo: Limiting to 2 possible CPUs\n", r"WARNING: ",
                 r"CPU topo: 4 possible CPUs exceed the limit of 2\n",
                 r"CPU topo: Allowing 2 present CPUs plus 0 hotplug CPUs\n",
                 r"smpboot: Total of 2 processors activated"],
         forbid=FORBID[:2] + FORBID[3:], until=r"smpboot: Total of .*\n"),
    # Command-line limits: two CPUs started, or none but the boot CPU.
    Case("smp_boot_maxcpus_2", qemu_args=["-smp", "4"], append=f"{SERIAL} maxcpus=2",
         expect=[r"smp: Bringing up secondary CPUs \.\.\.\n", r"smp: Brought up 1 node, 2 CPUs\n",
                 r"smpboot: Total of 2 processors activated"],
         forbid=FORBID + [r"#2", r"#3"], until=r"smpboot: Total of .*\n"),
    Case("smp_boot_nosmp", qemu_args=["-smp", "4"], append=f"{SERIAL} nosmp",
         expect=[r"CPU topo: Limiting to 1 possible CPUs\n", r"WARNING: ",
                 r"CPU topo: 4 possible CPUs exceed the limit of 1\n", r"smpboot: SMP disabled\n",
                 r"smpboot: Total of 1 processors activated"],
         forbid=FORBID[:2] + FORBID[3:] + [r"Booting SMP configuration"], until=r"smpboot: Total of .*\n"),
    # Without the local APIC the 8259 delivers interrupts to the boot CPU alone.
    Case("smp_boot_nolapic", qemu_args=["-smp", "4"], append=f"{SERIAL} nolapic",
         expect=[r"APIC disabled via kernel command line\n", r"smpboot: SMP disabled\n",
                 r"smpboot: Total of 1 processors activated"],
         forbid=FORBID + [r"Booting SMP configuration"], until=r"smpboot: Total of .*\n"),
    # The first program on four CPUs: the idle tasks of the other CPUs are
    # no children of it (waiting for all children ends with ECHILD). Its
    # exit status says all checks passed: its last line may never leave the
    # serial port when the port's interrupt goes to a CPU the panic stops.
    program_case("smp_user_mm_calls_4", [*MMTEST[:-1], r"check wait4 no children: ok\n"],
                 args="rdinit=/bin/mmtest", qemu_args=["-smp", "4"], forbid=MM_FORBID),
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

# Tasks really run on every CPU: 16 busy processes record the CPU of each
# pass of their loops; every CPU is home to at least half an even share of
# them (tests/user/spreadtest.c), which waits for its output to leave the
# serial port before it exits.
SPREAD_FORBID = FORBID + [r"uneven", r"spreadtest: .*failed"]
CASES += [
    program_case(f"smp_spread_{name}", [rf"spreadtest: processes:( cpu\d+ \d+ tasks \d+%){{{cpus}}} even",
                                        r"spreadtest: all passed\n"],
                 args=f"rdinit=/bin/spreadtest {cpus}", qemu_args=["-smp", smp], forbid=SPREAD_FORBID,
                 timeout=180.0)
    for name, smp, cpus in (("4", "4", 4), ("2s2c2t", "sockets=2,cores=2,threads=2", 8), ("8", "8", 8))
]

# Threads of a process fault while it exits: a fault whose wait for the
# address space's lock the exit cuts short ends with the exit, not with a
# segfault report (shown at the info level, so the console shows it).
CASES += [
    program_case("smp_fault_during_exit", [r"faultkill: all passed\n"], args="loglevel=8 rdinit=/bin/faultkill",
                 qemu_args=["-smp", "4"], forbid=FORBID + [r"segfault at", r"FAILED"], timeout=120.0),
]

# Panic and shutdown stop the other CPUs: busy threads stop counting, the
# one spinning with interrupts off is reached by an NMI once the stop
# interrupt went unanswered; a panic on four CPUs stops the others too.
CASES += [
    Case("smp_stop_others", image="zippet-test", append=f"{SERIAL} ktest=smp_stop_others", exit=0,
         qemu_args=["-smp", "4"],
         expect=[r"Shutting down cpus with NMI\n", r"smp stop: 3 CPUs stopped, one by NMI\n",
                 r"ktest: smp_stop_others: ok"], forbid=FORBID),
]
