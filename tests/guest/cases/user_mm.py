"""The memory calls from user mode: tests/user/mmtest.c run as the first
user program checks mappings, the break, protections and their signals,
remapping, advice, locking, residency, sealing, fork copy-on-write, user
pointers the kernel must refuse and call numbers that do not exist."""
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
