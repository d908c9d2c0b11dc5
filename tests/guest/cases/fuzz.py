"""Random system calls from forked children (tests/user/sysfuzz.c) as root
and as uid 1000, on two CPUs, with a short budget. `make fuzz` runs the
same case with a longer budget and a seed of one's choosing:

    make fuzz FUZZ_SEED=7 FUZZ_SECONDS=300

(python3 tests/guest/cases/fuzz.py --build build --seed 7 --seconds 300).
A failure names its seed, identity and child; a kernel report names the
child in its "Comm: fz<child>". `make fuzz FUZZ_SEED=7 FUZZ_ONLY=<child>`
runs that child alone and prints its calls."""
import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from guest import Case  # noqa: E402

CONSOLE = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"
END = r"Attempted to kill init! exitcode=0x00000000"
# The kernel's own reports; the end of the run is the first process's exit.
FORBID = [r"Oops", r"BUG:", r"WARNING:", r"double fault", r"stack guard", r"\[#\d+\]", r"FAILED",
          r"Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)",
          r"soft lockup", r"hung task", r"RCU stall"]


# Forged signal frames first, each with its known outcome: selectors and
# addresses the return to user mode refuses are the program's own faults
# there; only a frame without the strict flag gets a usable stack selector;
# an FPU image with a feature the processor lacks is a bad frame; an x87
# exception left pending is the program's. (QEMU reports a non-canonical
# stack access as a general-protection fault, a processor as a stack fault.)
FRAME = r"sysfuzz: frame {}: "
FRAMES = [
    # A tracer's code selector that IRET refuses: the tracee's fault.
    r"sysfuzz: traced bad cs: set 0, stopped by 11\n",
    FRAME.format("strict bad ss") + r"signal 11 code 128 trap 13 error 0x10 ip ",
    FRAME.format("lax bad ss") + r"returned, ss 0x2b\n",
    FRAME.format("null cs") + r"signal 11 code 128 trap 13 error 0 ip ",
    FRAME.format("data selector as cs") + r"signal 11 code 128 trap 13 error 0x28 ip ",
    FRAME.format("non-canonical ip") + r"signal 11 code 128 trap 13 error 0 ip 0x800000000000\n",
    FRAME.format("non-canonical sp") + r"signal (11 code 128 trap 13|7 code 128 trap 12) error 0 ip ",
    FRAME.format("foreign xstate feature") + r"signal 11 code 128 ",
    FRAME.format("pending x87 exception") + r"returned, ss 0x2b\n",
]


def fuzz_case(name, seed, seconds, children, extra="", timeout=None):
    params = (f"rdinit=/bin/sysfuzz SYSFUZZ_SEED={seed} SYSFUZZ_SECONDS={seconds} "
              f"SYSFUZZ_CHILDREN={children} {extra}").strip()
    return Case(name, image="zippet", initrd="user-tests.cpio.gz", append=f"{CONSOLE} {params}",
                qemu_args=["-smp", "2"], memory="512M", cpu="max",
                expect=[*([] if "SYSFUZZ_ONLY" in extra else FRAMES), rf"sysfuzz: seed {seed} uid 0: ", rf"sysfuzz: seed {seed} uid 1000: ",
                        rf"sysfuzz: seed {seed}: all passed\n", END],
                forbid=FORBID, until=END, timeout=timeout or 2 * seconds + 60)


CASES = [
    # Two CPUs: calls of two children race; the full CPU model brings XSAVE
    # images into the frames. 12 s per identity.
    fuzz_case("fuzz_syscalls", seed=20240601, seconds=12, children=400),
]


def main():
    import guest
    parser = argparse.ArgumentParser(description="a longer run of the system-call fuzzer")
    parser.add_argument("--build", default="build")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=300, help="per identity")
    parser.add_argument("--children", type=int, default=100000, help="per identity")
    parser.add_argument("--only", type=int, help="one child alone, its calls printed")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    extra = f"SYSFUZZ_ONLY={args.only}" if args.only is not None else ""
    case = fuzz_case("fuzz_syscalls_long", args.seed, args.seconds, args.children, extra)
    build = Path(args.build).resolve()
    import tempfile
    with tempfile.TemporaryDirectory(prefix="guest-fuzz-") as tmp:
        text, status, arrival = guest.boot(case, build, Path(tmp), args.verbose)
        failures = guest.check(case, text, status, arrival)
    if failures:
        if not args.verbose:
            print(text[-20000:])
        for f in failures:
            print(f"FAIL seed {args.seed}: {f}")
        return 1
    print(f"PASS seed {args.seed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
