#include "fake_clock.h"

#include "../../../kernel/time/tick_internal.h"
#include "../../../kernel/time/timekeeping_internal.h"
#include "time_fakes.h"

#include <tarvo/cpumask.h>
#include <tarvo/list.h>
#include <tarvo/percpu.h>
#include <tarvo/tick.h>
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
	// A case that did not shut down leaves `source` registered: take it
	// off the list before it is registered again.
	if (source.list.next && !list_empty(&source.list))
		(void)shutdown();
	tarvo_time_fakes::persistent_time = timespec64{ wall_sec, 0 };
	cycles = 0;
	tk_init();
	(void)clocksource_boot_done();
	source.rating = rating;
	(void)clocksource_register_hz(&source, hz);
}

// The broadcast device has no way off its slot but being replaced by a
// better one; a test that ends lets it go by hand.
static void release_broadcast_device()
{
	unsigned long flags;
	spin_lock_irqsave(&clockevent_lock, flags);
	tick_slot* slot = bc_slot();
	clockevent_device* bc = slot->device;
	if (bc) {
		clockevent_stop(bc);
		bc->state = CE_DETACHED;
		bc->handler = clockevent_noop_handler;
		list_del_init(&bc->list);
		slot->device = nullptr;
	}
	slot->mode = TICK_MODE_PERIODIC;
	spin_unlock_irqrestore(&clockevent_lock, flags);
}

int shutdown()
{
	unsigned int cpu;
	// Every CPU's tick as on CPU removal: the hrtimer tick cancelled, the
	// broadcast masks and wake-up device cleared, the slot's device and
	// the CPU's own devices taken off the kernel's lists.
	for_each_possible_cpu(cpu) {
		(void)tick_cpu_dying_handover(cpu);
		tick_dead_cpu_cleanup(cpu);
	}
	release_broadcast_device();
	// The jiffies duty goes to the first CPU to set up a tick device again.
	tick_jiffies_owner = TICK_OWNER_BOOT;
	tick_next_due_set(0);
	// With no tick in one-shot mode, timekeeping can fall back to jiffies.
	return clocksource_unregister(&source);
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
