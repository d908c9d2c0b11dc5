"""An address space made by the kernel: anonymous areas faulted in through the
fault core on real frames, a fork copy with copy-on-write, protection and
locking changes, refusals of kernel addresses, wrapping lengths and the entry
area, and the teardown; and the fault and fork-copy benchmark run once so
that it keeps working (its figures come from bench/mm_fault.py)."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    Case("mm_aspace", image="zippet-test", append=SERIAL + " ktest=mm_aspace", exit=0,
         expect=[r"mm_aspace: 0x7ffff7fef000 faulted, copied and torn down\n", r"ktest: mm_aspace: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING:", r"ktest: .*FAIL"]),
    Case("mm_fault_bench", image="zippet-test", append=SERIAL + " ktest=mm_fault_bench", exit=0,
         expect=[r"faultbench: faults=4096 instructions=\d+ per_fault=\d+ per_zeroed_page=\d+ fork_kib=\d+ fork=\d+",
                 r"ktest: mm_fault_bench: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING:", r"ktest: .*FAIL"]),
]
