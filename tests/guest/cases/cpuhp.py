"""CPU hot-plug on four CPUs: every secondary CPU goes offline and back
through its "online" file, the state list, injected failures on both sides
of the bring-up and on the way down that leave the CPU where it was, the
refusals of the files, the last CPU that cannot go, and states registered
while CPUs run (one CPU's failure undoing the others, multi-instance
states undoing a half-done step)."""
from guest import Case
from cases.user import program_case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"failed to report", r"DEAD callback error", r"state .* failed"]

CASES = [
    Case("cpuhp_states", image="zippet-test", qemu_args=["-smp", "4"], append=f"{SERIAL} ktest=cpuhp",
         expect=[r"cpuhp: 4 CPUs online\n", r"ktest: cpuhp: ok"],
         forbid=FORBID, exit=0),
    # Suspend and reboot: the freeze, the thaw and the shutdown of the
    # other CPUs; the last leaves hot-plug blocked, so it runs last.
    Case("cpuhp_power", image="zippet-test", qemu_args=["-smp", "4"],
         append=f"{SERIAL} ktest=cpuhp_power,cpuhp_shutdown",
         expect=[r"Hibernated on a CPU that is offline! Bringing CPU up\.\n", r"Disabling non-boot CPUs \.\.\.\n",
                 r"Enabling non-boot CPUs \.\.\.\n", r"CPU1 is up\n",
                 r"CPU3 is up\n", r"ktest: cpuhp_power: ok", r"ktest: cpuhp_shutdown: ok"],
         forbid=FORBID + [r"Error taking", r"Failed to offline"], exit=0),
]

# From user space: each secondary CPU goes offline and back twenty times,
# on an idle machine and with four busy threads (tests/user/cpuhptest.c).
CASES += [
    program_case(f"cpuhp_cycles_{name}",
                 [r"smpboot: CPU 1 is now offline\n", r"smpboot: Booting Node 0 Processor 1 APIC 0x1\n",
                  r"smpboot: CPU 3 is now offline\n", rf"cpuhptest: 20 cycles on 4 CPUs, {hogs} busy threads\n",
                  r"cpuhptest: all passed\n"],
                 args=f"rdinit=/bin/cpuhptest 20 {hogs}", qemu_args=["-smp", "4"],
                 forbid=FORBID + [r"cpuhptest: .*got"], timeout=300.0)
    for name, hogs in (("idle", 0), ("under_load", 4))
]
