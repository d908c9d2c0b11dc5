// The 8253/8254 programmable interval timer's channel 0 as a clock-event
// device ("pit"): the legacy tick when there is no HPET. Every port access
// is followed by the I/O delay, under the 8253 lock.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/rtc.h>
#include <asm/time.h>
#include <tarvo/clockchips.h>

namespace tarvo {

DEFINE_SPINLOCK(i8253_lock);

constexpr u16 PIT_CH0 = 0x40;
constexpr u16 PIT_MODE = 0x43;

static void outb_pit(u8 value, u16 port)
{
	outb(value, port);
	native_io_delay();
}

static int pit_enter_periodic(clockevent_device*)
{
	SpinIrqSaveGuard guard(i8253_lock);
	// Channel 0, low then high byte, rate generator.
	outb_pit(0x34, PIT_MODE);
	outb_pit(PIT_LATCH & 0xff, PIT_CH0);
	outb_pit(PIT_LATCH >> 8, PIT_CH0);
	return 0;
}

static int pit_enter_oneshot(clockevent_device*)
{
	SpinIrqSaveGuard guard(i8253_lock);
	// Channel 0, software-triggered strobe.
	outb_pit(0x38, PIT_MODE);
	return 0;
}

static int pit_enter_shutdown(clockevent_device* evt)
{
	if (evt->state != CE_PERIODIC && evt->state != CE_ONESHOT)
		return 0;
	SpinIrqSaveGuard guard(i8253_lock);
	outb_pit(0x30, PIT_MODE);
	outb_pit(0, PIT_CH0);
	outb_pit(0, PIT_CH0);
	// Some hypervisors keep counting after the first mode write.
	outb_pit(0x30, PIT_MODE);
	return 0;
}

static int pit_program_delta(unsigned long delta, clockevent_device*)
{
	SpinIrqSaveGuard guard(i8253_lock);
	outb_pit(static_cast<u8>(delta & 0xff), PIT_CH0);
	outb_pit(static_cast<u8>(delta >> 8), PIT_CH0);
	return 0;
}

clockevent_device i8253_clockevent = {
	.program_delta = pit_program_delta,
	.next_expiry = KTIME_MAX,
	.features = CE_FEAT_PERIODIC,
	.enter_periodic = pit_enter_periodic,
	.enter_shutdown = pit_enter_shutdown,
	.name = "pit",
	.rating = 0,
	.irq = 0,
};

void pit_timer_register(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= CE_FEAT_ONESHOT;
		i8253_clockevent.enter_oneshot = pit_enter_oneshot;
	}
	i8253_clockevent.cpumask = cpumask_of_cpu(0);
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xf, 0x7fff);
}

bool pit_timer_init()
{
	// With a TSC and a local APIC timer that needs no PIT to calibrate,
	// the PIT is stopped and left alone.
	if (boot_cpu_has(X86_FEATURE_TSC) && !lapic_pit_required()) {
		i8253_clockevent.state = CE_PERIODIC;
		(void)pit_enter_shutdown(&i8253_clockevent);
		i8253_clockevent.state = CE_DETACHED;
		return false;
	}
	pit_timer_register(true);
	global_clock_event = &i8253_clockevent;
	return true;
}

} // namespace tarvo
