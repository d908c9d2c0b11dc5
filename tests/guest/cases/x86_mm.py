"""Early temporary mappings: physical memory read back through the slots on
the running kernel."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

CASES = [
    Case("early_ioremap_selftest", image="zippet-test", memory="256M",
         append=SERIAL + " ktest=early_ioremap early_ioremap_debug", exit=0,
         expect=[r"__early_ioremap\(0x[0-9a-f]+, 00003000\) \[0\] => 00000010 \+ f+400000",
                 r"ktest: early_ioremap: ok"],
         forbid=[r"early ioremap leak"]),
]
