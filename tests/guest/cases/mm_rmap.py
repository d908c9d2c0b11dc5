"""The reverse map and batched unmapping on real frames, in an address space
made by the kernel: fork shares every page with the child and the reverse
walk finds both entries; a copy-on-write copy is found in the child alone;
munmap of 4096 pages asks for a single TLB flush."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    Case("mm_rmap", image="zippet-test", append=SERIAL + " ktest=mm_rmap", exit=0,
         expect=[r"mm_rmap: fork shared 8 pages with the child, the copy-on-write copy is the child's alone\n",
                 r"mm_rmap: munmap of 4096 pages asked for 1 TLB flush\n", r"ktest: mm_rmap: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING:", r"ktest: .*FAIL"]),
]
