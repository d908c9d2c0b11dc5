"""Vendor set-up runs on every CPU as it starts: under a four-CPU first
generation Zen model each CPU is identified with its errata work-arounds,
whose messages are printed once for the machine; the Intel model boots its
four CPUs with none of them."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
# Kernel warnings, not the mitigation report's "WARNING:" notices.
FORBID = [r"Oops", r"BUG:", r"WARNING: CPU", r"UP state .* failed", r"failed to report"]
ZEN1 = [r"AMD Zen1 DIV0 bug detected\. Disable SMT for full protection\.\n",
        r"AMD Zen1 FPDSS bug detected, enabling mitigation\.\n"]

CASES = [
    Case("cpu_vendor_epyc_4", cpu="EPYC", qemu_args=["-smp", "4"], append=SERIAL,
         expect=[*ZEN1, r"smpboot: CPU0: AMD EPYC Processor \(family: 0x17, model: 0x1, stepping: 0x2\)\n",
                 r"smpboot: Total of 4 processors activated"],
         forbid=FORBID + [r"DIV0 bug detected[\s\S]*DIV0 bug detected", r"FPDSS bug detected[\s\S]*FPDSS bug"],
         until=r"smpboot: Total of .*\n"),
    Case("cpu_vendor_skylake_4", cpu="Skylake-Server", qemu_args=["-smp", "4"], append=SERIAL,
         expect=[r"smpboot: CPU0: Intel Xeon Processor \(Skylake\) \(family: 0x6, model: 0x55, stepping: 0x4\)\n",
                 r"smpboot: Total of 4 processors activated"],
         forbid=FORBID + [r"Zen1", r"Zenbleed", r"Spectre v2 broken microcode"],
         until=r"smpboot: Total of .*\n"),
]
