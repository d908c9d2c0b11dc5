"""vmalloc areas on the live kernel tables: the one-byte area's vmallocinfo
line, 2 MiB leaves for vmalloc_huge (small pages after "nohugevmalloc"),
vm_map_ram blocks and ranges, vmap, resizing, per-CPU chunk areas."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"BUG:", r"WARNING:", r"vmalloc bug"]

# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    Case("mm_vmalloc_areas", image="zippet-test", append=SERIAL + " ktest=mm_vmalloc", exit=0,
         expect=[r"vmallocinfo: 0x[0-9a-f]{16}-0x[0-9a-f]{16}    8192 \S+ pages=1 vmalloc\n",
                 r"Trying to vfree\(\) nonexistent vm area \(",
                 r"vmalloc_huge: 2M leaves at 0x[0-9a-f]+ and 0x[0-9a-f]+\n",
                 r"vmallocinfo: 0x[0-9a-f]{16}-0x[0-9a-f]{16}  266240 vm_map_ram\n",
                 r"vmalloc error: size \d+, exceeds total pages",
                 r"ktest: mm_vmalloc: ok"],
         forbid=CLEAN),
    Case("mm_vmalloc_nohuge", image="zippet-test", append=SERIAL + " nohugevmalloc ktest=mm_vmalloc", exit=0,
         expect=[r"vmalloc_huge: 1024 small pages at 0x[0-9a-f]+\n", r"ktest: mm_vmalloc: ok"],
         forbid=CLEAN),
]
