"""The time base: on q35 and pc under SeaBIOS and OVMF the HPET is the boot
tick and a clock source, the TSC is calibrated and becomes the clock
source, the local APIC timer ticks at 100 Hz (jiffies against the CMOS
clock, which QEMU runs on the host's clock) in high-resolution mode, the
wall clock is the CMOS clock's and matches the host's, and sleeps and
timers keep time. Without the HPET the PIT is the boot tick; without the
PIT the HPET still is."""
import re

from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
TESTS = "time_tick_rate,time_high_resolution,time_wall_clock,time_sleeps,time_timers"
FORBID = [r"FAILED", r"Oops", r"BUG:", r"WARNING:", r"timer doesn't work",
          r"Marking clocksource 'tsc' as unstable"]
HPET = [r"ACPI: HPET id: 0x8086a201 base: 0xfed00000",
        r"clocksource: hpet: mask: 0xffffffff max_cycles: 0xffffffff"]
TICK = [r"APIC: Switch to symmetric I/O mode setup", r"\.\.TIMER: vector=0x30 apic1=0 pin1=2"]
# The whole start-up of the time base, in order, as every machine and
# firmware shows it.
MATRIX = ([r"IOAPIC\[0\]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"] + HPET + TICK +
          [r"clocksource: Switched to clocksource tsc-early", r"clocksource: Switched to clocksource tsc\n"])

WALL = re.compile(r"time: at the CMOS clock's second \d+ the wall clock reads (\d+)\.(\d{9})")
# The guest prints its wall clock on a second edge of the CMOS clock, which
# QEMU runs on the host's clock ("-rtc base=utc"), but whose seconds begin
# at the instant QEMU started it: it runs up to a second behind the host.
# OVMF sets it again at start-up to the whole second it read, and the clock
# then counts that second from half a second on: from half a second ahead
# to a second and a half behind. The guest holds its wall clock to the CMOS
# clock within 0.1 s; the line's way through the serial port to this script
# is allowed half a second: a loaded host has been seen to take 0.16 s.
HOST_LAG = {"bios": (-0.1, 1.0 + 0.1 + 0.5), "ovmf": (-0.5 - 0.1, 1.5 + 0.1 + 0.5)}


def wall_clock_matches_host(firmware):
    low, high = HOST_LAG[firmware]

    def check(text, arrival):
        m = WALL.search(text)
        if not m:
            return ["no wall-clock line to compare with the host's clock"]
        lag = arrival(m.start()) - (int(m.group(1)) + int(m.group(2)) / 1e9)
        if not low < lag < high:
            return [f"wall clock {lag:.3f} s behind the host's, outside ({low}, {high})"]
        return []
    return check

def calibrated_without_hpet(text, arrival):
    """The quick PIT pass comes before the tick is set up, the slower
    measurement against the PM timer after it: either will do."""
    found = re.search(r"tsc: (Fast TSC calibration using PIT|using PMTIMER reference calibration"
                      r"|PIT calibration matches PMTIMER)", text)
    return [] if found else ["no TSC calibration against the PIT or the PM timer"]


def time_case(name, machine, firmware="bios", tests=TESTS, expect=None, forbid=None, extra="", checks=()):
    names = tests.split(",")
    return Case(name, image="zippet-test", cpu="max",
                append=f"{SERIAL} {extra} ktest={tests}",
                qemu_args=["-machine", machine, "-smp", "1", "-rtc", "base=utc,clock=host"], firmware=firmware,
                expect=(expect if expect is not None else HPET + TICK) + [rf"ktest: {t}: ok" for t in names],
                forbid=forbid if forbid is not None else FORBID, exit=0,
                host_checks=([wall_clock_matches_host(firmware)] if "time_wall_clock" in names else []) + list(checks),
                timeout=240 if firmware == "ovmf" else 180)


CASES = [
    # The clock source switches to the TSC once it is refined against the
    # HPET, one second after start-up: the tick-rate test outlasts that.
    time_case("time_q35", "q35", expect=MATRIX),
    time_case("time_pc", "pc", expect=MATRIX),
    time_case("time_q35_ovmf", "q35", firmware="ovmf", expect=MATRIX),
    time_case("time_pc_ovmf", "pc", firmware="ovmf", expect=MATRIX),
    # Without the HPET the PIT is the boot tick and the TSC is measured
    # by the quick PIT pass or, when that cannot settle, against the PM timer.
    time_case("time_hpet_off", "pc,hpet=off",
              expect=TICK + [r"clocksource: Switched to clocksource"], checks=[calibrated_without_hpet],
              forbid=FORBID + [r"clocksource: hpet:"]),
    # Without the PIT the HPET still carries the boot tick, and the TSC is
    # measured against the HPET over the time the PIT measurement would
    # have taken: close enough to be refined and kept.
    time_case("time_pit_off", "pc,pit=off",
              expect=HPET + TICK + [r"tsc: using HPET reference calibration"] + MATRIX[-2:]),
]

# Under "-icount shift=0" the TSC counts one per virtual nanosecond, as the
# PIT's count runs: the quick PIT measurement finds 1000 MHz, and sleeps and
# timers keep time on it. (It found 3.906 MHz, a 256th, when it compared the
# count's low byte for its high one, and the guest's clock ran 256 times too
# fast until the watchdog dropped the TSC.)
CASES += [
    Case("time_tsc_quick_pit_icount", image="zippet-test", append=f"{SERIAL} ktest=time_sleeps,time_timers",
         qemu_args=["-smp", "1", "-icount", "shift=0"],
         expect=[r"tsc: Fast TSC calibration using PIT\n", r"tsc: Detected (999\.9[5-9]|1000\.0[0-4])\d* MHz processor\n",
                 r"ktest: time_sleeps: ok", r"ktest: time_timers: ok"],
         forbid=FORBID, exit=0, timeout=120),
]

# A clock stepped from a timer (as the CMOS edge watch does) cannot hold
# the CPUs where they are: the realtime queues are re-examined by a worker,
# and a timer the step made due still fires.
CASES += [
    Case(f"time_clock_set_from_timer_{n}cpu", image="zippet-test", append=f"{SERIAL} ktest=time_clock_set_from_timer",
         qemu_args=["-smp", str(n)], expect=[r"ktest: time_clock_set_from_timer: ok"], forbid=FORBID, exit=0,
         timeout=120)
    for n in (1, 4)
]
