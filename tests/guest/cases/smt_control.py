"""SMT switched off and on at run time: secondary threads leave and come
back through CPU hot-plug and every file that describes them follows;
"forceoff" cannot be undone; with "nosmt" each secondary thread starts
once and is taken down again; first threads are never touched."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
ONE_SOCKET = ["-smp", "sockets=1,cores=2,threads=2"]
TWO_SOCKETS = ["-smp", "sockets=2,cores=2,threads=2"]
FORBID = [r"Oops", r"BUG:", r"WARNING", r"smt_control: cpu\d+ "]
# The refused first start of a secondary thread under "nosmt" is expected.
NO_FAILED_STEPS = [r"UP state .* failed"]


def step(name, online, siblings, llc, active):
    return rf"smt_control: {name}: control {name} active {active} online {online} siblings {siblings} llc {llc}\n"


def control_case(name, qemu_args, params, lines):
    forbid = FORBID if "nosmt" in params else FORBID + NO_FAILED_STEPS
    return Case(name, image="zippet-test", qemu_args=qemu_args, append=f"{SERIAL} {params}ktest=smt_control",
                expect=lines + [r"ktest: smt_control: ok"], forbid=forbid, exit=0, timeout=120.0)


# CPU 0's last-level cache is its package's.
def off_on_forceoff(all_cpus, primaries):
    return [step("off", primaries, "0", "0,2", 0), step("on", all_cpus, "0-1", "0-3", 1),
            step("forceoff", primaries, "0", "0,2", 0)]


CASES = [
    control_case("smt_control_one_socket", ONE_SOCKET, "",
                 [rf"smt_control: boot: control on active 1 online 0-3 siblings 0-1 llc 0-3\n"]
                 + off_on_forceoff("0-3", "0,2")),
    control_case("smt_control_two_sockets", TWO_SOCKETS, "",
                 [rf"smt_control: boot: control on active 1 online 0-7 siblings 0-1 llc 0-3\n"]
                 + off_on_forceoff("0-7", "0,2,4,6")),
    # Each secondary thread boots once (the processor sets it up), is
    # refused and taken down; the control file brings it back.
    control_case("smt_control_nosmt", ONE_SOCKET, "nosmt ",
                 [r"SMT: disabled\n", r"smt_control: boot: control off active 0 online 0,2 siblings 0 llc 0,2\n"]
                 + off_on_forceoff("0-3", "0,2")),
    control_case("smt_control_nosmt_force", ONE_SOCKET, "nosmt=force ",
                 [r"SMT: Force disabled\n",
                  r"smt_control: boot: control forceoff active 0 online 0,2 siblings 0 llc 0,2\n"]),
]
