"""The page cache in the image: a file of the in-memory page operations
written and read across page boundaries, truncated smaller and larger, and
mapped into an address space made by the kernel, privately (copy-on-write
off the cache) and shared (stores reach the cache); the same through a file
of a ramfs mount and its own file operations."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

CASES = [
    Case("mm_filemap", image="zippet-test", append=SERIAL + " ktest=mm_filemap", exit=0,
         expect=[r"mm_filemap: read, written, truncated and mapped\n", r"ktest: mm_filemap: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING:", r"ktest: .*FAIL"]),
    Case("mm_filemap_ramfs", image="zippet-test", append=SERIAL + " ktest=mm_filemap_ramfs", exit=0,
         expect=[r"mm_filemap_ramfs: written, read, mapped and truncated\n", r"ktest: mm_filemap_ramfs: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING:", r"ktest: .*FAIL"]),
]
