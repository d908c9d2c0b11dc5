"""The memory calls from user mode: tests/user/mmtest.c run as the first
user program checks mappings, the break, protections and their signals,
remapping, advice, locking, residency, sealing, fork copy-on-write, user
pointers the kernel must refuse, call numbers that do not exist, stack
growth, duplicates of a shared mapping and writes through /proc/self/mem."""
from cases.user import PROGRAM_FORBID, program_case

MMTEST = [r"Run /bin/mmtest as init process\n",
          r"check write fault si_code SEGV_ACCERR: ok\n", r"check unmapped fault si_code SEGV_MAPERR: ok\n",
          r"check parent keeps its page after the child wrote: ok\n",
          # The child that dies of its fault has its line logged.
          r"mmtest\[\d+\]: segfault at dead000 ip [0-9a-f]+ sp [0-9a-f]+ error 6",
          r"mmtest: all passed\n"]

# A fault the task's handler catches is not logged (pid 1 aside).
FORBID = [*PROGRAM_FORBID, r"segfault at beef000"]

# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    program_case("user_mm_calls", MMTEST, args="rdinit=/bin/mmtest", forbid=FORBID),
    program_case("user_mm_calls_max", MMTEST, args="rdinit=/bin/mmtest", cpu="max", forbid=FORBID),
]

# Readers spinning on a page on other CPUs fault once it is unmapped: the
# unmap reached their translation caches.
TLBTEST = [r"Run /bin/tlbtest as init process\n"]
CASES += [
    program_case("user_tlb_shootdown", [*TLBTEST, r"tlbtest: 3 readers on 1 CPUs faulted after the unmap\n"],
                 args="rdinit=/bin/tlbtest", qemu_args=["-smp", "1"]),
    # The readers really run on other CPUs than the unmapping thread (the
    # line may drain after the first program's exit stops the machine).
    program_case("user_tlb_shootdown_4cpu", [*TLBTEST, r"tlbtest: 3 readers on [2-4] CPUs faulted after the unmap"],
                 args="rdinit=/bin/tlbtest", qemu_args=["-smp", "4"], status=None,
                 until=r"faulted after the unmap"),
]

# Memory exhausted in a small guest: full pipes and a ramfs file make their
# writers fail with ENOMEM or a short count, a process touching more memory
# than there is dies, and new programs still run afterwards. Run once: the
# exhaustion is the same on any number of CPUs and slow to emulate.
CASES += [
    program_case("user_out_of_memory", [r"Out of memory: Killed process \d+ \(oomtest\)", r"oomtest: all passed\n"],
                 args="rdinit=/bin/oomtest", memory="128M", timeout=180, one_cpu=True,
                 forbid=[*PROGRAM_FORBID, r"oomtest: .*(got|failed|ended)"]),
]
