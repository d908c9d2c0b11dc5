"""DMA pools on a test platform device, and the device's "pools" file."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

CASES = [
    Case("dmapool", image="zippet-test", append=SERIAL + " ktest=dmapool", exit=0,
         expect=[r"platform ktest-dmapool\.0: dma_pool_destroy ktest-busy busy",
                 r"dmapool: pools, blocks, boundaries and the pools file as expected",
                 r"ktest: dmapool: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING:"], timeout=120),
]
