"""Object allocators: the per-CPU first chunk and slab start-up lines, and the
boot self-test of kmalloc, caches, per-CPU memory and vmalloc."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

CASES = [
    Case("mm_slab_boot_lines", append=SERIAL,
         expect=[r"percpu: Embedded \d+ pages/cpu s\d+ r8192 d\d+ u\d+\n",
                 r"SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=\d+, Nodes=1\n"],
         forbid=[r"Oops", r"BUG:"],
         until=r"SLUB: HWalign=.*\n"),
    Case("mm_slab_boot_options", append=SERIAL + " slab_max_order=20 slub_min_objects=7",
         expect=[r"SLUB: HWalign=64, Order=0-10, MinObjects=7, CPUs=\d+, Nodes=1\n"],
         until=r"SLUB: HWalign=.*\n"),
    Case("mm_slab_selftest", image="zippet-test", append=SERIAL + " ktest=mm_slab", exit=0,
         expect=[r"ktest: mm_slab: ok"]),
]

