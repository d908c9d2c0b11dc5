"""The x86 memory services on the running kernel: early temporary mappings,
the page-attribute table, I/O remapping of QEMU's edu device, page-attribute
changes of the direct mapping and the fault of a read-only kernel page."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
PAT_LINE = r"x86/PAT: Configuration \[0-7\]: WB  WC  UC- UC  WB  WP  UC- WT  \n"


def ktest(name, expect=(), forbid=(r"WARNING",), **kw):
    return Case(name, image="zippet-test", cpu="max", append=f"{SERIAL} ktest={name}", exit=0,
                expect=list(expect) + [rf"ktest: {name}: ok"], forbid=[r"ktest: .*expected", *forbid], **kw)


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    Case("early_ioremap_selftest", image="zippet-test", memory="256M",
         append=SERIAL + " ktest=early_ioremap early_ioremap_debug", exit=0,
         expect=[r"__early_ioremap\(0x[0-9a-f]+, 00003000\) \[0\] => 00000010 \+ f+400000",
                 r"ktest: early_ioremap: ok"],
         forbid=[r"early ioremap leak"]),
    ktest("x86_mm_pat", expect=[PAT_LINE]),
    # Without PAT the table keeps the power-on layout and a WC request is
    # served uncached-minus.
    Case("x86_mm_nopat", image="zippet-test", cpu="max", append=f"{SERIAL} nopat", exit=None,
         expect=[r"x86/PAT: PAT support disabled via boot option.\n",
                 r"x86/PAT: Configuration \[0-7\]: WB  WT  UC- UC  WB  WT  UC- UC  \n"],
         until=r"x86/PAT: Configuration.*\n"),
    ktest("x86_mm_ioremap_edu", qemu_args=["-device", "edu"],
          expect=[r"x86_mm: edu at 0x[0-9a-f]+ id 0x010000ed\n",
                  r"PAT memtype list:\n",
                  r"PAT: \[mem 0x[0-9a-f]{16}-0x[0-9a-f]{16}\] uncached-minus\n",
                  r"ioremap on RAM at 0x[0-9a-f]{16} - 0x[0-9a-f]{16}\n"],
          forbid=[]),
    ktest("x86_mm_frame_map", qemu_args=["-device", "edu"],
          expect=[r"x86/PAT: \S+:\d+ map pfn expected mapping type write-combining for "
                  r"\[mem 0x[0-9a-f]+-0x[0-9a-f]+\], got uncached-minus\n",
                  r"x86/PAT: \S+:\d+ map pfn RAM range req uncached-minus for \[mem 0x[0-9a-f]+-0x[0-9a-f]+\], "
                  r"got write-back\n"]),
    ktest("x86_mm_reset_perms"),
    ktest("x86_mm_directmap_split",
          expect=[r"DirectMap4k: +(?P<k4>\d+) kB\n", r"DirectMap2M: +\d+ kB\n",
                  r"DirectMap4k: +\d+ kB\n", r"DirectMap2M: +\d+ kB\n"]),
    # QEMU's TCG offers no PCID: every switch takes slot 0 with identifier 0.
    # The slot sequence with PCID (1..5, 0, 1) is checked by the host test.
    # One CPU's slots from its start-up state: on one CPU only.
    ktest("x86_mm_pcid_slots", one_cpu=True,
          expect=[r"x86_mm: pcid off\n"] + [rf"x86_mm: space {i} slot 0 cr3 pcid 0\n" for i in range(7)]),
    # Isolation forced on a processor QEMU reports without the flaw; the
    # user table holds the entry areas (508), the task-state page's entry
    # (the direct mapping's 273) and the entry text's (511).
    Case("x86_mm_pti_tables", image="zippet-test", cpu="max", append=f"{SERIAL} pti=on ktest=x86_mm_pti_tables",
         exit=0,
         expect=[r"Kernel/User page tables isolation: force enabled on command line.\n",
                 r"Kernel/User page tables isolation: enabled\n",
                 r"x86_mm: user top-level entry 273\n", r"x86_mm: user top-level entry 508\n",
                 r"x86_mm: user top-level entry 511\n", r"ktest: x86_mm_pti_tables: ok"],
         forbid=[r"ktest: .*expected", r"WARNING"]),
    Case("x86_mm_pti_auto", image="zippet-test", cpu="max", append=f"{SERIAL} pti=on nopti pti=auto",
         expect=[r"x86/PAT: Configuration"], forbid=[r"Kernel/User page tables isolation"],
         until=r"x86/PAT: Configuration.*\n"),
    Case("x86_mm_readonly_write", image="zippet-test", cpu="max", append=f"{SERIAL} ktest=x86_mm_readonly_write",
         expect=[r"x86_mm: writing read-only page (?P<a>[0-9a-f]+)\n",
                 r"BUG: unable to handle page fault for address: [0-9a-f]{16}\n",
                 r"#PF: supervisor write access in kernel mode\n",
                 r"#PF: error_code\(0x0003\) - permissions violation\n",
                 r"Oops: Oops: 0003 \[#1\] SMP",
                 r"Kernel panic - not syncing: Fatal exception"],
         until=r"Kernel panic - not syncing: .*\n"),
]
