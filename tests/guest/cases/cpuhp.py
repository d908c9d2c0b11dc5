"""CPU hot-plug on four CPUs: every secondary CPU goes offline and back
through its "online" file, the state list, injected failures on both sides
of the bring-up and on the way down that leave the CPU where it was, the
refusals of the files, the last CPU that cannot go, and states registered
while CPUs run (one CPU's failure undoing the others, multi-instance
states undoing a half-done step)."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"failed to report", r"DEAD callback error", r"state .* failed"]

CASES = [
    Case("cpuhp_states", image="zippet-test", qemu_args=["-smp", "4"], append=f"{SERIAL} ktest=cpuhp",
         expect=[r"cpuhp: 4 CPUs online\n", r"ktest: cpuhp: ok"],
         forbid=FORBID, exit=0),
]
