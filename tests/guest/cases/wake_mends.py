"""Frees and wake-ups that must work on one CPU and on four: vfree from a
hard interrupt is deferred and done soon after; a thread waiting for a
child that another thread of its process forked is woken by its exit or
stop."""
from guest import Case

from cases.user import program_case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"BUG:", r"WARNING:", r"vmalloc bug", r"nonexistent vm area"]
CPUS = (1, 4)

CASES = [
    *[Case(f"mm_vmalloc_free_in_interrupt_smp{n}", image="zippet-test",
           append=SERIAL + " ktest=mm_vmalloc_free_in_interrupt", exit=0, qemu_args=["-smp", str(n)],
           expect=[r"vfree in interrupt: 200 areas freed by \d+ timer interrupts",
                   r"ktest: mm_vmalloc_free_in_interrupt: ok"],
           forbid=CLEAN)
      for n in CPUS],
    *[program_case(f"wait_child_of_other_thread_smp{n}", [r"waitwake: all passed\n"], args="rdinit=/bin/waitwake",
                   qemu_args=["-smp", str(n)], timeout=180)
      for n in CPUS],
]
