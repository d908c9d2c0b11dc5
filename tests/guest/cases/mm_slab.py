"""Object allocators: the per-CPU first chunk and slab start-up lines, and the
boot self-test of kmalloc, caches, per-CPU memory and vmalloc."""
from cases.tty_shell import MOUNT_SYS, steps_session
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

# Several CPUs matter here: each case runs again on four.
SMP4 = True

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
    Case("mm_slab_sysfs", image="zippet-test", append=SERIAL + " ktest=mm_slab_sysfs", exit=0,
         expect=[r"mm_slab_sysfs: a cache's directory, links and attributes as expected",
                 r"ktest: mm_slab_sysfs: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING:"]),
    Case("mm_slab_flush_smp2", image="zippet-test", append=SERIAL + " ktest=mm_slab_flush_smp", exit=0,
         qemu_args=["-smp", "2"], expect=[r"mm_slab_flush_smp: [1-9]\d* rounds on CPU [01], 0 errors",
                                          r"ktest: mm_slab_flush_smp: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING:", r"general protection"], timeout=180),
]


# ---- /sys/kernel/slab read by the busybox shell ------------------------------------------
SLAB_READS = [
    ("ls -ld /sys/kernel/slab/kmem_cache /sys/kernel/slab/kmem_cache_node",
     [r"^dr.* /sys/kernel/slab/kmem_cache\r?$", r"^dr.* /sys/kernel/slab/kmem_cache_node\r?$"]),
    ("ls /sys/kernel/slab/kmalloc-64",
     [r"\bslab_size\b", r"\bobjs_per_slab\b", r"\bcpu_partial\b", r"\bslabs_cpu_partial\b",
      r"\bdestroy_by_rcu\b", r"\busersize\b"]),
    ("ls -l /sys/kernel/slab/kmalloc-64/slab_size /sys/kernel/slab/kmalloc-64/shrink",
     [r"^-r-------- .*/slab_size\r?$", r"^-rw------- .*/shrink\r?$"]),
    ("cd /sys/kernel/slab/kmalloc-64 && cat slab_size object_size objs_per_slab order; cd /",
     [r"^64\r?\n64\r?\n64\r?\n0\r?$"]),
    ("cat /sys/kernel/slab/kmalloc-rcl-64/reclaim_account /sys/kernel/slab/dma-kmalloc-64/cache_dma",
     [r"^1\r?\n1\r?$"]),
    ("grep . /sys/kernel/slab/kmalloc-128/slabs_cpu_partial", [r"^\d+\(\d+\)( C\d+=\d+\(\d+\))*\r?$"]),
    ("echo 0 > /sys/kernel/slab/kmalloc-64/shrink; echo rc=$?", [r"Invalid argument", r"^rc=1\r?$"]),
    ("echo 1 > /sys/kernel/slab/kmalloc-64/shrink; echo rc=$?", [r"^rc=0\r?$"]),
    ("echo 9 > /sys/kernel/slab/kmalloc-64/min_partial; cat /sys/kernel/slab/kmalloc-64/min_partial",
     [r"^9\r?$"]),
]


CASES += [
    Case("mm_slab_shell_reads", image="zippet", initrd="initramfs-shell.cpio.gz",
         append=SERIAL + " console=ttyS0 loglevel=5", forbid=[r"Oops", r"BUG:", r"WARNING"], timeout=120,
         session=steps_session(SLAB_READS, prepare=[MOUNT_SYS])),
]

