"""Per-CPU allocator: requests past the first chunk, each CPU's copy written
and read back, frees and the release of surplus chunks."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

CASES = [
    Case("mm_percpu_chunks", image="zippet-test", append=SERIAL + " ktest=mm_percpu", exit=0,
         expect=[r"ktest: mm_percpu: ok"], forbid=[r"Oops", r"BUG:", r"WARNING:"]),
]
