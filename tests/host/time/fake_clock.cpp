#include "fake_clock.h"

#include "../../../kernel/time/timekeeping_internal.h"
#include "time_fakes.h"

#include <tarvo/timekeeping.h>

namespace fake_clock {

using namespace tarvo;

u64 cycles;

static u64 read_fake(clocksource*) { return cycles; }

clocksource source = {
	.read = read_fake,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "fake",
	.rating = 400,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

void boot(s64 wall_sec, u32 hz, int rating)
{
	static bool booted;
	tarvo_time_fakes::persistent_time = timespec64{ wall_sec, 0 };
	cycles = 0;
	if (booted)
		return;
	booted = true;
	tk_init();
	(void)clocksource_boot_done();
	source.rating = rating;
	(void)clocksource_register_hz(&source, hz);
}

void advance(u64 delta_cycles, u64 cycles_per_tick)
{
	while (delta_cycles) {
		u64 step = delta_cycles < cycles_per_tick ? delta_cycles : cycles_per_tick;
		cycles += step;
		delta_cycles -= step;
		tk_update_wall_time();
	}
}

} // namespace fake_clock
