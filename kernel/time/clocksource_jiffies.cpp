// The jiffies clock source: the fallback that always works, one count per
// tick. The x86 start-up registers a refined copy whose factors come from
// the legacy timer's input clock.
#include "clocksource_internal.h"

#include <tarvo/jiffies.h>

namespace tarvo {

static u64 jiffies_read(clocksource*) { return static_cast<u64>(READ_ONCE(jiffies)); }

clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = static_cast<u32>(TICK_NSEC) << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.max_idle_ns = 0,
	.maxadj = 0,
	.uncertainty_margin = 32 * static_cast<u32>(NSEC_PER_MSEC),
	.max_cycles = 10,
	.max_raw_delta = 0,
	.name = "jiffies",
	.list = { nullptr, nullptr },
	.freq_khz = 0,
	.rating = 1,
};

static clocksource refined_jiffies;

clocksource* clocksource_default_source()
{
	static bool registered;
	if (!registered) {
		registered = true;
		(void)__clocksource_register_scale(&clocksource_jiffies, 1, 0);
	}
	return &clocksource_jiffies;
}

int clocksource_register_refined_jiffies(int cycles_per_second)
{
	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;
	refined_jiffies.list = { nullptr, nullptr };

	// The tick's true length in that input clock, in 24.8 fixed point.
	u64 cps = static_cast<u64>(cycles_per_second);
	u64 cycles_per_tick = (cps + HZ / 2) / HZ;
	u64 shift_hz = ((cps << 8) + cycles_per_tick / 2) / cycles_per_tick;
	u64 nsec_per_tick = ((static_cast<u64>(NSEC_PER_SEC) << 8) + shift_hz / 2) / static_cast<u32>(shift_hz);
	refined_jiffies.mult = static_cast<u32>(nsec_per_tick << JIFFIES_SHIFT);
	return __clocksource_register_scale(&refined_jiffies, 1, 0);
}

} // namespace tarvo
