"""The time base: on q35 and pc under SeaBIOS and OVMF the HPET is the boot
tick and a clock source, the TSC is calibrated and becomes the clock
source, the local APIC timer ticks at 100 Hz (jiffies against the CMOS
clock, which QEMU runs on the host's clock) in high-resolution mode, the
wall clock is the CMOS clock's, and sleeps and timers keep time. Without
the HPET the PIT is the boot tick; without the PIT the HPET still is."""
import calendar

from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
# QEMU's CMOS clock starts here; the guest checks its wall clock against it.
RTC_BASE = "2031-05-06T07:08:09"
RTC_BASE_SECONDS = calendar.timegm((2031, 5, 6, 7, 8, 9))
TESTS = "time_tick_rate,time_high_resolution,time_wall_clock,time_sleeps,time_timers"
FORBID = [r"FAILED", r"Oops", r"BUG:", r"WARNING:", r"timer doesn't work",
          r"Marking clocksource 'tsc' as unstable"]
HPET = [r"ACPI: HPET id: 0x8086a201 base: 0xfed00000",
        r"clocksource: hpet: mask: 0xffffffff max_cycles: 0xffffffff"]
TICK = [r"\.\.TIMER: vector=0x30 apic1=0 pin1=2"]
SWITCH = [r"clocksource: Switched to clocksource tsc-early",
          r"clocksource: Switched to clocksource tsc\n"]


def time_case(name, machine, firmware="bios", tests=TESTS, expect=None, forbid=None, extra=""):
    names = tests.split(",")
    return Case(name, image="zippet-test", cpu="max",
                append=f"{SERIAL} ktest_time_rtc_base={RTC_BASE_SECONDS} {extra} ktest={tests}",
                qemu_args=["-machine", machine, "-rtc", f"base={RTC_BASE},clock=host"], firmware=firmware,
                expect=(expect if expect is not None else HPET + TICK) + [rf"ktest: {t}: ok" for t in names],
                forbid=forbid if forbid is not None else FORBID, exit=0,
                timeout=240 if firmware == "ovmf" else 180)


CASES = [
    # The clock source switches to the TSC once it is refined against the
    # HPET, one second after start-up: the tick-rate test outlasts that.
    time_case("time_q35", "q35", expect=HPET + TICK + SWITCH),
    time_case("time_pc", "pc", expect=HPET + TICK + SWITCH),
    time_case("time_q35_ovmf", "q35", firmware="ovmf"),
    time_case("time_pc_ovmf", "pc", firmware="ovmf"),
    # Without the HPET the PIT is the boot tick and the TSC is measured
    # against the PM timer.
    time_case("time_hpet_off", "pc,hpet=off",
              expect=TICK + [r"tsc: using PMTIMER reference calibration|tsc: PIT calibration matches PMTIMER",
                             r"clocksource: Switched to clocksource"],
              forbid=FORBID + [r"clocksource: hpet:"]),
    # Without the PIT the HPET still carries the boot tick; the TSC, measured
    # against the HPET alone, may be found unreliable by the watchdog, in
    # which case the HPET becomes the clock source.
    time_case("time_pit_off", "pc,pit=off", tests="time_tick_rate,time_wall_clock,time_sleeps,time_timers",
              expect=HPET + TICK + [r"clocksource: Switched to clocksource"],
              forbid=[r"FAILED", r"Oops", r"BUG:", r"WARNING:", r"timer doesn't work"]),
]
