from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200 loglevel=8"

CASES = [
    # The interrupt descriptors are set up at start-up, after the memory core.
    Case("irq_early_setup", append=SERIAL,
         expect=[r"Kernel command line", r"NR_IRQS: 33024, nr_irqs: \d+, preallocated irqs: \d+"],
         forbid=[r"WARNING", r"BUG"],
         until=r"NR_IRQS: .*\n"),
]
