"""Scheduling domains on QEMU's topologies: the chain of every started CPU
as the in-kernel test builds and prints it (levels, spans, groups) and
checks it against the sibling and cache masks; and the isolated-CPU file
following "isolcpus=" (with the boot CPU kept when every CPU is named)."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"ktest: .*FAIL"]


def chain(cpu, levels):
    """The printed chain of one CPU: (level, span, imbalance, groups) per domain."""
    lines = [rf"CPU{cpu} attaching sched-domain\(s\):\n"]
    for depth, (level, span, imbalance, groups) in enumerate(levels):
        lines.append(rf"domain-{depth}: span={span} level={level} flags=0x[0-9a-f]+ imbalance={imbalance} "
                     r"interval=\d+\.\.\d+\n")
        lines.append(r"groups: " + " ".join(rf"{g}:\{{cap=\d+\}}" for g in groups) + r"\n")
    return lines


def pair(c):
    return f"{c & ~1}-{c | 1}"


def socket(c):
    return "0-3" if c < 4 else "4-7"


def rotate(items, first):
    i = items.index(first)
    return items[i:] + items[:i]


# Two sockets of two cores of two threads: SMT pairs, the socket's cache,
# then the package level over both sockets (two groups of four).
def two_by_two_by_two(c):
    pairs = [pair(p) for p in range(0, 8, 2)]
    own = [pair(p) for p in range(0, 8, 2) if socket(p) == socket(c)]
    return [("SMT", pair(c), 110, rotate([str(c), str(c ^ 1)], str(c))),
            ("MC", socket(c), 117, rotate(own, pair(c))),
            ("PKG", "0-7", 117, rotate(["0-3", "4-7"], socket(c)))]


CASES = [
    Case("sched_domains_2s2c2t", image="zippet-test", qemu_args=["-smp", "sockets=2,cores=2,threads=2"],
         append=f"{SERIAL} ktest=sched_domains",
         expect=[line for c in range(8) for line in chain(c, two_by_two_by_two(c))] + [r"ktest: sched_domains: ok"],
         forbid=FORBID, exit=0),
    # Without SMT the cache level is the lowest and the package level adds nothing.
    Case("sched_domains_4", image="zippet-test", qemu_args=["-smp", "4"], append=f"{SERIAL} ktest=sched_domains",
         expect=[line for c in range(4) for line in chain(c, [("MC", "0-3", 117, rotate(["0", "1", "2", "3"], str(c)))])]
         + [r"ktest: sched_domains: ok"],
         forbid=FORBID, exit=0),
    # CPUs 2 and 3 isolated: no domains for them, the others balance alone.
    Case("sched_domains_isolcpus", image="zippet-test", qemu_args=["-smp", "4"],
         append=f"{SERIAL} isolcpus=2-3 ktest=sched_domains",
         expect=[r"sched domains: CPUs 0-1\n"]
         + chain(0, [("MC", "0-1", 117, ["0", "1"])]) + chain(1, [("MC", "0-1", 117, ["1", "0"])])
         + [r"CPU2 attaching NULL sched-domain\.\n", r"CPU3 attaching NULL sched-domain\.\n",
            r"ktest: sched_domains: ok"],
         forbid=FORBID, exit=0),
    Case("sched_isolcpus_invalid", image="zippet-test", qemu_args=["-smp", "4"],
         append=f"{SERIAL} isolcpus=fo-o,2 ktest=sched_domains",
         expect=[r"isolcpus: Invalid flag fo-o\n", r"sched domains: CPUs 0-3\n", r"ktest: sched_domains: ok"],
         forbid=FORBID, exit=0),
]
