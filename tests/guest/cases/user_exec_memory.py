"""Exec of damaged ELF files gives back what it took: tests/user/execleak.c
writes a table of images (file and program headers, interpreters,
overlapping and huge segments), shows how each ends, executes them all for
rounds and compares the free memory and the slab before and after."""
from cases.user import anywhere, program_case

ENOENT, EIO, ENOEXEC, ELIBBAD = 2, 5, 8, 80
SIGBUS, SIGSEGV = 7, 11

# Refused before the point of no return: the error comes back.
REFUSED = {"bad-magic": ENOEXEC, "class32": ENOEXEC, "big-endian": ENOEXEC, "machine-386": ENOEXEC,
           "type-core": ENOEXEC, "phentsize-32": ENOEXEC, "phnum-0": ENOEXEC, "phnum-65535": ENOEXEC,
           "phoff-past-end": ENOEXEC, "truncated": ENOEXEC, "interp-missing": ENOENT,
           "interp-unterminated": ENOEXEC, "interp-short-file": EIO, "interp-text": ELIBBAD,
           "interp-no-phdrs": ELIBBAD}
# Failed after it: the process dies of SIGSEGV (or of its first access).
KILLED = {"interp-huge-segment": SIGSEGV, "interp-then-bad-segment": SIGSEGV, "vaddr-past-top": SIGSEGV,
          "vaddr-zero": SIGSEGV, "filesz-over-memsz": SIGSEGV, "offset-skewed": SIGSEGV,
          "offset-past-eof": SIGBUS, "entry-past-top": SIGSEGV, "entry-unmapped": SIGSEGV, "huge-bss": SIGSEGV,
          "wrapping-bss": SIGSEGV, "many-then-bad": SIGSEGV, "dyn-empty": SIGSEGV}
RUN = ["valid", "interp-valid", "overlapping-segments", "dyn-huge-align"]

OUTCOMES = [*[rf"image {n}: errno {e}\n" for n, e in REFUSED.items()],
            *[rf"image {n}: signal {s}\n" for n, s in KILLED.items()],
            *[rf"image {n}: exit 0\n" for n in RUN]]

CASES = [
    # Hundreds of execs: one CPU is enough to show what stays behind.
    program_case("exec_damaged_images_memory", [
        r"Run /bin/execleak as init process\n", r"execleak: \d+ execs, MemFree \d+ -> \d+ kB, Slab \d+ -> \d+ kB\n",
        r"execleak: memory back: ok\n", r"execleak: all passed\n"],
        args="rdinit=/bin/execleak", timeout=240, one_cpu=True,
        host_checks=[anywhere(*OUTCOMES)]),
]
