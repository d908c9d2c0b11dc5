// A broadcast device emulated by an hrtimer, for systems with no hardware
// device that keeps running in deep idle. The CPU whose queue holds the
// timer must itself stay out of deep idle (the broadcast control refuses).
#include "tick_internal.h"

#include <tarvo/hrtimer.h>

namespace tarvo {

static hrtimer bctimer;

static int bc_hrtimer_shutdown(clockevent_device*)
{
	// Not from the timer's own callback: that would wait for itself.
	(void)hrtimer_try_to_cancel(&bctimer);
	return 0;
}

static int bc_hrtimer_program(ktime_t expires, clockevent_device* bc)
{
	hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
	bc->bound_cpu = static_cast<int>(bctimer.base->cpu_base->cpu);
	return 0;
}

static clockevent_device ce_broadcast_hrtimer = {
	.program_time = bc_hrtimer_program,
	.next_expiry = KTIME_MAX,
	.max_delta_ns = ~0ULL,
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.features = CE_FEAT_ONESHOT | CE_FEAT_KTIME | CE_FEAT_HRTIMER,
	.enter_shutdown = bc_hrtimer_shutdown,
	.min_delta_cycles = 1,
	.max_delta_cycles = ~0UL,
	.name = "bc_hrtimer",
	.rating = 0,
	.irq = -1,
	.bound_cpu = -1,
};

static hrtimer_restart bc_hrtimer_fire(hrtimer*)
{
	ce_broadcast_hrtimer.handler(&ce_broadcast_hrtimer);
	return HRTIMER_NORESTART;
}

int bc_hrtimer_setup()
{
	hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	bctimer.function = bc_hrtimer_fire;
	ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
	clockevents_register_device(&ce_broadcast_hrtimer);
	return 0;
}

} // namespace tarvo
