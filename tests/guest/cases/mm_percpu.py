"""Per-CPU allocator: requests past the first chunk, each CPU's copy written
and read back, frees and the release of surplus chunks; the first-chunk
option."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    Case("mm_percpu_chunks", image="zippet-test", append=SERIAL + " ktest=mm_percpu", exit=0,
         expect=[r"ktest: mm_percpu: ok"], forbid=[r"Oops", r"BUG:", r"WARNING:"]),
    Case("mm_percpu_alloc_option", append=SERIAL + " percpu_alloc=bogus",
         expect=[r"percpu: unknown allocator bogus specified\n", r"percpu: Embedded \d+ pages/cpu"],
         until=r"Kernel command line"),
    Case("mm_percpu_alloc_option_without_value", append=SERIAL + " percpu_alloc",
         expect=[r"Malformed early option 'percpu_alloc'\n", r"percpu: Embedded \d+ pages/cpu"],
         forbid=[r"unknown allocator"],
         until=r"Kernel command line"),
    # The first chunk built page by page, asked for on the command line: the
    # per-CPU allocator and everything on it runs from that chunk.
    Case("mm_percpu_page_first_chunk", image="zippet-test", append=SERIAL + " percpu_alloc=page ktest=mm_percpu",
         expect=[r"percpu: \d+ 4K pages/cpu s\d+ r8192 d\d+\n", r"ktest: mm_percpu: ok"],
         forbid=[r"percpu: Embedded", r"Oops", r"BUG:", r"WARNING:"], exit=0),
]
