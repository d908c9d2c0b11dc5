// The x86 side of the time start-up: the global tick device, the platform
// check of clock sources, the busy-wait used until the calibrated delay
// loops exist, and the refined jiffies source.
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <tarvo/clocksource.h>
#include <tarvo/delay.h>
#include <tarvo/printk.h>

namespace tarvo {

clockevent_device* global_clock_event;

// User programs read only 64-bit counters directly.
void clocksource_arch_init(clocksource* cs)
{
	if (cs->vdso_clock_mode == VDSO_CLOCKMODE_NONE)
		return;
	if (cs->mask != CLOCKSOURCE_MASK(64)) {
		pr_warn("clocksource %s registered with invalid mask %016llx for VDSO. Disabling VDSO support.\n",
			cs->name, static_cast<unsigned long long>(cs->mask));
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}
}

// Until the calibrated delay loops exist: the TSC once its rate is known,
// else the I/O-delay port, about a microsecond per access on ISA timing.
void delay_spin_ns(u64 nsecs)
{
	if (tsc_khz) {
		u64 cycles = nsecs * tsc_khz / 1000000 + 1;
		u64 start = rdtsc();
		while (rdtsc() - start < cycles)
			cpu_relax();
		return;
	}
	for (u64 us = nsecs / 1000 + 1; us; us--)
		outb(0, 0x80);
}

void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}

// The legacy timer's input clock gives the tick a true length.
void time_register_refined_jiffies() { (void)clocksource_register_refined_jiffies(PIT_TICK_RATE); }

} // namespace tarvo
