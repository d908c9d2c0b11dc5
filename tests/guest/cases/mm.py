"""Physical memory start-up: zone ranges, the memory banner, the page
allocator's boot self-test. The direct mapping's leaf sizes are checked from
QEMU's monitor by tests/guest/mm_monitor.py."""
from pathlib import Path

from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

# QEMU's pc machine: RAM below 640 KiB, from 1 MiB to the PCI hole (at most
# 3 GiB), the rest from 4 GiB.
ZONES_512M = [r"Zone ranges:\n",
              r"  DMA      \[mem 0x0000000000000000-0x0000000000ffffff\]\n",
              r"  DMA32    \[mem 0x0000000001000000-0x000000001ffdffff\]\n",
              r"  Normal   empty\n",
              r"Movable zone start for each node\n",
              r"Early memory node ranges\n",
              r"  node   0: \[mem 0x0000000000000000-0x000000000009efff\]\n",
              r"  node   0: \[mem 0x0000000000100000-0x000000001ffdffff\]\n",
              r"Initmem setup node 0 \[mem 0x0000000000000000-0x000000001ffdffff\]\n",
              r"On node 0, zone DMA: 97 pages in unavailable ranges\n"]

ZONES_6G = [r"Using GB pages for direct mapping\n",
            r"Zone ranges:\n",
            r"  DMA      \[mem 0x0000000000000000-0x0000000000ffffff\]\n",
            r"  DMA32    \[mem 0x0000000001000000-0x00000000ffffffff\]\n",
            r"  Normal   \[mem 0x0000000100000000-0x00000001bfffffff\]\n",
            r"  node   0: \[mem 0x0000000100000000-0x00000001bfffffff\]\n",
            r"Initmem setup node 0 \[mem 0x0000000000000000-0x00000001bfffffff\]\n"]

BANNER = (r"Memory: \d+K/{}K available \(\d+K kernel code, \d+K rwdata, \d+K rodata, \d+K init, \d+K bss, "
          r"\d+K reserved, 0K cma-reserved\)\n")

# These run once start-up calls the memory steps (the architecture set-up's
# direct mapping and zones, step 19's memory core); until then they wait.
WHEN_MEMORY_STARTS = [
    Case("mm_boot_512M", memory="512M", append=SERIAL,
         expect=ZONES_512M + [r"Built 1 zonelists, mobility grouping on.  Total pages: \d+\n",
                              r"mem auto-init: stack:off, heap alloc:off, heap free:off\n",
                              BANNER.format(523772)],
         forbid=[r"Oops", r"BUG:", r"Using GB pages"],
         until=r"Memory: .*\n"),
    Case("mm_boot_6G", memory="6G", cpu="max", append=SERIAL,
         expect=ZONES_6G + [BANNER.format(6290940)],
         forbid=[r"Oops", r"BUG:"],
         until=r"Memory: .*\n", timeout=120),
    Case("mm_boot_nogbpages", memory="6G", cpu="max", append=SERIAL + " nogbpages",
         expect=[r"Zone ranges:\n", BANNER.format(6290940)],
         forbid=[r"Using GB pages", r"Oops"],
         until=r"Memory: .*\n", timeout=120),
    Case("mm_boot_init_on_free", memory="512M", append=SERIAL + " init_on_alloc=1 init_on_free=1",
         expect=[r"mem auto-init: stack:off, heap alloc:on, heap free:on\n",
                 r"mem auto-init: clearing system memory may take some time...\n",
                 BANNER.format(523772)],
         until=r"Memory: .*\n"),
    Case("mm_pages_selftest_512M", image="zippet-test", memory="512M", append=SERIAL + " ktest=mm_pages", exit=0,
         expect=[r"ktest: mm_pages: ok"], forbid=[r"BUG: Bad page"]),
    Case("mm_pages_selftest_6G", image="zippet-test", memory="6G", cpu="max", append=SERIAL + " ktest=mm_pages",
         exit=0, expect=[r"ktest: mm_pages: ok"], timeout=120),
]

# The architecture set-up calls the memory steps once its source names them.
SETUP = Path(__file__).resolve().parents[3] / "arch/x86/kernel/setup.cpp"
CASES = WHEN_MEMORY_STARTS if "kernel_pagetables_build();" in SETUP.read_text() else []
