"""Per-CPU entry areas: the descriptor tables, TSS and exception stacks as
the processor sees them, and the sealed interrupt descriptor table."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
TESTS = ["x86_entry_area_registers", "x86_entry_area_read_only", "x86_entry_area_guards",
         "x86_idt_sealed_refuses_gates"]


def entry_case(name, extra="", **kw):
    return Case(name, image="zippet-test", append=f"{SERIAL} {extra} ktest={','.join(TESTS)}",
                expect=[rf"ktest: {t}: ok" for t in TESTS],
                forbid=[r"FAILED", r"Oops", r"BUG:"], exit=0, **kw)


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    entry_case("x86_entry_area"),  # AMD vendor: no debug store
    entry_case("x86_entry_area_intel", cpu="qemu64,vendor=GenuineIntel"),
    entry_case("x86_entry_area_max", cpu="max"),
    entry_case("x86_entry_area_ovmf", firmware="ovmf", timeout=120),
    # Without global pages and NX the entries carry only what the processor
    # supports.
    entry_case("x86_entry_area_no_pge", cpu="qemu64,-pge,-nx"),
    # A first chunk built page by page: the aliases map scattered frames.
    entry_case("x86_entry_area_page_first_chunk", extra="percpu_alloc=page"),
]
