"""Memory pools and wait queues in the kernel: the in-kernel test of the paths
that need no sleep."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

CASES = [
    Case("mm_mempool_selftest", image="zippet-test", append=SERIAL + " ktest=mm_mempool", exit=0,
         expect=[r"ktest: mm_mempool: ok"], forbid=[r"Oops", r"BUG:", r"WARNING:"]),
]
