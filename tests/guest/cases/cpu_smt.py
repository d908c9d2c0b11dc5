"""SMT control on QEMU topologies: the policy file and whether sibling
threads run, "nosmt" keeping secondary threads off until the control file
switches them on, "nosmt=force" refusing that, one thread per core reading
as not supported."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
TOPO = ["-smp", "sockets=1,cores=2,threads=2"]
FORBID = [r"Oops", r"BUG:", r"WARNING", r"UP state .* failed"]


def smt_case(name, qemu_args, params, lines):
    return Case(name, image="zippet-test", qemu_args=qemu_args, append=f"{SERIAL} {params}ktest=cpu_smt",
                expect=lines + [r"ktest: cpu_smt: ok"], forbid=FORBID, exit=0)


CASES = [
    smt_case("cpu_smt_on", TOPO, "", [r"smt: control on active 1 online 4\n"]),
    smt_case("cpu_smt_nosmt", TOPO, "nosmt ",
             [r"SMT: disabled\n", r"smpboot: Total of 2 processors activated",
              r"smt: control off active 0 online 2\n", r"smt: control on active 1 online 4\n"]),
    smt_case("cpu_smt_nosmt_force", TOPO, "nosmt=force ",
             [r"SMT: Force disabled\n", r"smt: control forceoff active 0 online 2\n"]),
    smt_case("cpu_smt_notsupported", ["-smp", "2"], "", [r"smt: control notsupported active 0 online 2\n"]),
]
