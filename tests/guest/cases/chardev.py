"""Character devices and the random generator as user programs see them:
static test programs from the test archive run as the first process."""
from guest import Case

CONSOLE = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"general protection", r"FAILED"]
INIT_EXITED = r"Attempted to kill init! exitcode=0x[0-9a-f]{8}"


def program_case(name, program, expect, args="", **kw):
    return Case(name, image="zippet", append=f"{CONSOLE} rdinit=/bin/{program} {args}".strip(),
                initrd="user-tests.cpio.gz",
                expect=[rf"Run /bin/{program} as init process\n", *expect,
                        r"Attempted to kill init! exitcode=0x00000000"],
                forbid=FORBID, until=INIT_EXITED, timeout=120, **kw)


CASES = [
    # getrandom's flag table, destinations and output.
    program_case("random_getrandom_flags", "randtest", [
        r"check GRND_RANDOM\|GRND_INSECURE is EINVAL: ok\n",
        r"check a request running into a hole returns the 10 bytes that fit: ok\n",
        r"randtest: all passed\n"]),
    # /dev/nvram over the PC's CMOS memory, and its description.
    program_case("nvram_device", "nvramtest", [
        r"check the stored checksum matches the bytes: ok\n", r"nvramtest: all passed\n"]),
    # /dev/hpet on the free comparator of QEMU's HPET (q35 routes it past
    # the legacy lines); the mapping refused by the boot line.
    program_case("hpet_device", "hpettest", [
        r"check about 64 interrupts in a second: ok\n", r"check SIGIO arrives with the interrupts: ok\n",
        r"hpettest: all passed\n"], qemu_args=["-machine", "q35"]),
    program_case("hpet_device_map_refused", "hpettest", [
        r"check mapping refused by hpet_mmap=0: ok\n", r"hpettest: all passed\n"],
        args="hpet_mmap=0 -- map-refused", qemu_args=["-machine", "q35"]),
]

SERIAL = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"


def ktest_case(name, tests, expect=(), append_extra="", **kw):
    return Case(name, image="zippet-test", append=f"{SERIAL} {append_extra} ktest={','.join(tests)}",
                expect=[*expect, *[rf"ktest: {t}: ok" for t in tests]], forbid=FORBID, exit=0,
                timeout=kw.pop("timeout", 120), **kw)


CASES += [
    # The hardware random-source core over test sources.
    # The CMOS byte operations with a broken checksum, and the description.
    ktest_case("nvram_ops_and_report", ["nvram_checksum_guards", "nvram_report"]),
    ktest_case("hwrng_core", ["hwrng_registry_and_files", "hwrng_feeding_thread", "hwrng_entropy_credit"]),
    # The boot line's quality ceiling: above 1024 counts as 1024.
    ktest_case("hwrng_quality_ceiling_2000", ["hwrng_ceiling_above_1024"], append_extra="rng_core.default_quality=2000"),
    ktest_case("hwrng_quality_ceiling_512", ["hwrng_ceiling_512"], append_extra="rng_core.default_quality=512"),
]
