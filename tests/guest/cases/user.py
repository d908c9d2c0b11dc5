"""User mode: hand-mapped programs in ring 3 making system calls, checked
by the test that started them; then the first user program started from
the initial RAM disk by the program loader."""
import dataclasses
import re
from pathlib import Path

from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"


def user_case(name, tests, expect=(), **kw):
    return Case(name, image="zippet-test", append=f"{SERIAL} ktest={','.join(tests)}",
                expect=[*expect, *[rf"ktest: {t}: ok" for t in tests]],
                forbid=[r"FAILED", r"Oops", r"BUG:", r"WARNING", r"general protection"], exit=0, **kw)


CASES = [
    user_case("user_syscall_round_trip", ["user_syscall_round_trip"],
              expect=[r"user round trip: pid \d+ status 0x2a00\n"]),
    user_case("user_syscall_round_trip_max", ["user_syscall_round_trip"], cpu="max"),
    # x87 and XMM registers of two programs survive each other, the test's
    # kernel FPU use and many switches; FXSAVE under qemu64, XSAVE under max.
    user_case("user_fpu_switches", ["user_fpu_survives_switches"]),
    user_case("user_fpu_switches_max", ["user_fpu_survives_switches"], cpu="max"),
    # Returns from the highest user page go by IRET.
    user_case("user_syscall_iret_return", ["user_syscall_iret_return"]),
    # Ports through the task-state segment's bitmap; system calls 172/173.
    user_case("user_ioperm_ports", ["user_ioperm_ports"]),
    # The start-up lines of the FPU: XSAVE components of the emulated CPU.
    Case("fpu_xsave_lines_max", image="zippet-test", cpu="max", append=SERIAL,
         expect=[r"x86/fpu: Supporting XSAVE feature 0x001: 'x87 floating point registers'\n",
                 r"x86/fpu: Supporting XSAVE feature 0x002: 'SSE registers'\n",
                 r"x86/fpu: Supporting XSAVE feature 0x004: 'AVX registers'\n",
                 r"x86/fpu: xstate_offset\[2\]:  576, xstate_sizes\[2\]:  256\n",
                 r"x86/fpu: Enabled xstate features 0x[0-9a-f]+, context size is \d+ bytes, "
                 r"using '(standard|compacted)' format\.\n"],
         forbid=[r"Oops", r"WARNING", r"XSAVE consistency problem"], until=r"Freeing|ktest|sched_clock: Marking"),
    Case("fpu_fxsave_line", image="zippet-test", append=SERIAL,
         expect=[r"x86/fpu: x87 FPU will use FXSAVE\n"], forbid=[r"Oops", r"WARNING"],
         until=r"sched_clock: Marking"),
]


# ---- The first user program: the initial RAM disk and exec ----------------------
# The test programs (tests/user) in newc archives made by the build; /init
# is the first program, "rdinit=" and "init=" choose others. pid 1's exit
# ends the run with its status in the panic line.
CONSOLE = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"
KILLED_INIT = r"Attempted to kill init! exitcode=0x{:08x}"
PROGRAM_FORBID = [r"Oops", r"BUG:", r"WARNING", r"general protection", r"FAILED", r"Initramfs unpacking failed"]


def program_case(name, expect, args="", initrd="user-tests.cpio.gz", status=0, forbid=PROGRAM_FORBID, **kw):
    until = KILLED_INIT.format(status << 8) if status is not None else kw.pop("until")
    return Case(name, image="zippet", append=f"{CONSOLE} {args}".strip(), initrd=initrd,
                expect=[r"Unpacking initramfs\.\.\.\n", *expect, *( [until] if status is not None else [])],
                forbid=forbid, until=until, **kw)


def damaged_initrd(offset_from_end: int, xor: int):
    """user-tests.cpio.gz with one byte of its gzip trailer changed."""
    def make(build: Path, tmp: Path) -> Path:
        data = bytearray((build / "user-tests.cpio.gz").read_bytes())
        data[len(data) - offset_from_end] ^= xor
        out = tmp / "damaged.cpio.gz"
        out.write_bytes(bytes(data))
        return out
    return make


def anywhere(*patterns):
    """A check that each kernel line appears, wherever among the program's
    output (which may still be queued when the kernel prints)."""
    def check(text, _):
        return [f"not found anywhere: {p!r}" for p in patterns if not re.search(p, text)]
    return check


HELLO = [r"Run /init as init process\n", r"hello from the first user program\n"]
SHOWARGS_CHECKS = [r"check stack pointer 16-byte aligned: ok\n", r"check argc at the stack pointer: ok\n",
                   r"check envp after the argument pointers: ok\n"]
AUXV_ORDER = r"auxv: 51 16 6 17 3 4 5 7 8 9 11 12 13 14 23 25 26 31 15 0\n"
# The vector's values against the program's own headers, entry point and
# ids, then the break; AT_BASE names the loader or is 0 without one.
def vector_checks(loader: bool):
    base = "AT_BASE is the loader's ELF header" if loader else "AT_BASE is 0 without a loader"
    return [rf"check {c}: ok\n" for c in (
        "AT_PHDR is the program headers", "AT_PHNUM is e_phnum", "AT_ENTRY is the entry point",
        "AT_RANDOM is 16 bytes below the platform name", "AT_UID AT_EUID AT_GID AT_EGID are the ids", base,
        "break within 1 GiB above its start")]



CASES += [
    # /init writes one line to the console (descriptor 1) and exits 0.
    program_case("first_program_hello", HELLO),
    # The same program linked dynamically: the build machine's loader maps
    # the C library from the RAM disk before main runs.
    program_case("dynamic_program_hello", HELLO, initrd="user-dynamic.cpio.gz"),
    # The same archive compressed each way the unpacker knows, and plain.
    program_case("first_program_bzip2", HELLO, initrd="user-tests.cpio.bz2"),
    program_case("first_program_xz", HELLO, initrd="user-tests.cpio.xz"),
    program_case("first_program_plain", HELLO, initrd="user-tests.cpio"),
    # argc, argv, the environment (defaults first, then the unclaimed
    # name=value word) and the auxiliary vector in its order.
    program_case("exec_args_env_auxv", [
        r"Run /bin/showargs as init process\n", *SHOWARGS_CHECKS, r"argc=3\n", r"argv\[0\]=/bin/showargs\n",
        r"argv\[1\]=a1\n", r"argv\[2\]=b2\n", r"envp\[0\]=HOME=/\n", r"envp\[1\]=TERM=tarvo\n",
        r"envp\[2\]=FOO=bar\n", AUXV_ORDER, r"check AT_PAGESZ is 4096: ok\n", r"check AT_RANDOM above the tables: ok\n",
        r"execfn=/bin/showargs\n", r"check AT_PLATFORM is x86_64: ok\n", *vector_checks(loader=False)],
        args="rdinit=/bin/showargs a1 b2 FOO=bar"),
    # "#!" with an argument of several words: interpreter, the argument
    # whole, the script's path.
    program_case("exec_script_argument", [
        r"Run /script as init process\n", r"argc=3\n", r"argv\[0\]=/bin/showargs\n", r"argv\[1\]=-x  y z\n",
        r"argv\[2\]=/script\n", r"execfn=/script\n"], args="rdinit=/script"),
    # Failures before the point of no return come back to the caller;
    # then a chain of five scripts runs its program.
    program_case("exec_errors_and_chains", [
        r"bss-zero: 1\n", r"data-private: 1\n",
        r"vfork-parent-resumed: 1\n", r"vfork-child-killed: 9\n", r"arg-131073: -7\n", r"pointers-800000: -7\n", r"missing: -2\n", r"not-a-program: -8\n",
        r"chain-of-six: -40\n", r"bad-argv-pointer: -14\n", r"open-for-writing: -26\n",
        r"running-open-for-writing: -26\n", r"exited-open-for-writing: 0\n",
        *[rf"{kind}-{field}-differs: 1\n" for kind in ("static", "static-pie") for field in ("brk", "stack", "random")],
        r"execveat-flag-2: -22\n", r"empty-path-execfn-names-the-descriptor: 1\n", r"empty-path-comm: showargs\n",
        r"cloexec-script: -2\n", r"noexec-mount: -13\n", r"printable-text: -8\n", r"interpreter-short: -5\n",
        r"interpreter-not-elf: -80\n", r"interpreter-4097: -8\n", r"phnum-74: -8\n",
        r"null-argv-argc: 1\n", r"null-argv-argv0: \n", r"execstack-status: 0\n",
        r"fpu-reset-at-exec: 0\n",
        *SHOWARGS_CHECKS, r"argc=7\n", r"argv\[0\]=/bin/showargs\n", r"argv\[1\]=/chainA5\n",
        r"argv\[5\]=/chainA1\n", r"argv\[6\]=second\n", r"execfn=/chainA1\n",
        r"fd3=closed fd4=open\n"], args="rdinit=/bin/exectest",
        host_checks=[anywhere(r"process 'exectest' launched '/bin/showargs' with NULL argv: empty string added\n",
                              r"process '/hello-execstack' started with executable stack\n")]),
    # A static position-independent program: placed by the free-range
    # search (no interpreter), its tables as for any other.
    program_case("exec_static_pie", [
        r"Run /bin/showargs-pie as init process\n", *SHOWARGS_CHECKS, AUXV_ORDER, *vector_checks(loader=False),
        r"main at 0x[1-7][0-9a-f]{11}\n"], args="rdinit=/bin/showargs-pie"),
    # A position-independent program with the build machine's loader:
    # placed at its base plus fewer than 2^28 random pages, the loader's
    # address in AT_BASE.
    program_case("exec_pie_with_interpreter", [
        r"Run /bin/showargs-dynamic as init process\n", *SHOWARGS_CHECKS, AUXV_ORDER, *vector_checks(loader=True),
        r"check program placed above 0x555555554aaa by fewer than 2\^28 pages: ok\n",
        r"layout: image=5[56][0-9a-f]{10} "], initrd="user-dynamic.cpio.gz", args="rdinit=/bin/showargs-dynamic"),
    # The clock and time-of-day calls.
    program_case("clock_and_time_calls", [r"clocktest: all passed\n"], args="rdinit=/bin/clocktest"),
    # Exec from a process with several threads leaves one thread with the
    # process id; exec against exit_group ends one way or the other; shared
    # handler and descriptor tables are made private; what set-id and
    # unreadable programs start with.
    program_case("exec_from_threads", [r"execthreads: exec against exit_group: \d+ exec, \d+ exit_group\n",
                                       r"execthreads: all passed\n"], args="rdinit=/bin/execthreads", timeout=240, smp4=True),
    # Address spaces come back: 400 rounds of fork, exec and exit leave the
    # free memory where it was.
    program_case("exec_fork_rounds_return_memory", [
        r"forkexec: free \d+ KiB before, \d+ KiB after 400 rounds\n",
        r"forkexec: committed \d+ KiB before, \d+ KiB after\n", r"forkexec: memory returned\n"],
        args="rdinit=/bin/forkexec", timeout=240, smp4=True),
    # Every pid number a wait reports comes back to the caller, 512 too
    # (it once also meant "sleep again", and the wait slept for ever).
    program_case("exec_fork_rounds_past_pid_512", [
        r"forkexec: all 600 rounds done, the last child was pid (51[3-9]|5[2-9]\d|[6-9]\d\d|[1-9]\d{3,})\n"],
        args="rdinit=/bin/forkexec rounds 600", timeout=120, smp4=True),
    # The unpacked tree, as statx and getdents64 see it, against the
    # archive's own "cpio -tv" listing.
    program_case("initramfs_tree_matches_listing", [
        r"Run /bin/lstree as init process\n", r"tree: \d+ listed, \d+ found by getdents64, 0 mismatches\n"],
        args="rdinit=/bin/lstree"),
    # rdinit= names a file that exists but does not run: init= is next.
    program_case("first_program_init_choice", [
        r"Run /bad-init as init process\n", r"Failed to execute /bad-init \(error -8\)\n",
        r"Run /bin/showargs as init process\n", r"argv\[0\]=/bin/showargs\n"],
        args="rdinit=/bad-init init=/bin/showargs"),
    program_case("first_program_requested_init_fails", [r"Failed to execute /bad-init \(error -8\)\n"],
                 args="rdinit=/bad-init init=/nowhere", status=None,
                 until=r"Kernel panic - not syncing: Requested init /nowhere failed \(error -2\)\."),
    # Nothing in the usual places either.
    program_case("first_program_none_works", [
        r"Failed to execute /bad-init \(error -8\)\n", r"Run /sbin/init as init process\n",
        r"Run /bin/sh as init process\n"], args="rdinit=/bad-init", status=None,
        until=r"Kernel panic - not syncing: No working init found\.  Try passing init= option to kernel\. "
              r"See the Tarvo guide to the init program for guidance\."),
    # No usable rdinit program: the root is mounted, and there is no
    # block device to mount it from.
    program_case("first_program_root_mount_fails", [], args="rdinit=/nothing", status=None,
                 until=r"Kernel panic - not syncing: VFS: Unable to mount root fs on \"/dev/root\" or "
                       r"unknown-block\(0,0\)"),
    # A damaged gzip trailer is reported; what was unpacked stays, and
    # /init runs.
    program_case("initramfs_bad_crc_keeps_files", [r"Initramfs unpacking failed: crc error\n", *HELLO],
                 initrd=damaged_initrd(8, 0x01), forbid=PROGRAM_FORBID[:-1]),
]

# The exec checks again with XSAVE (the FPU's initial area of a new
# program in that format).
CASES += [dataclasses.replace(next(c for c in CASES if c.name == "exec_errors_and_chains"),
                              name="exec_errors_and_chains_max", cpu="max")]

# `make run`'s archive: busybox as /bin/sh, a scripted /init, then the
# interactive shell reading a typed line from the console; a child's exit
# status comes back through fork, exec and wait.
CASES += [
    program_case("shell_runs_commands", [
        r"Tarvo: /init running under busybox sh \(pid 1\)\n", r"shell-ok 42", r"status=3", r"bin +dev +init"],
        initrd="initramfs-shell.cpio.gz", status=0, timeout=120,
        feed=(r"# ", b"echo shell-ok $((6*7)); sh -c 'exit 3'; echo status=$?; ls /; exit 0\r")),
]
