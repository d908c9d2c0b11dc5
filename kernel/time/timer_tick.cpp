// The per-CPU work of every tick, in this order: accounting of the tick to
// the current task, the high-resolution timers (and the switch to their
// mode), the timer wheel's softirq when a bucket is due, RCU's check, the
// deferred work of the tick, and the scheduler's tick.
#include "timer_wheel.h"

#include <tarvo/hardirq.h>
#include <tarvo/hrtimer.h>
#include <tarvo/interrupt.h>
#include <tarvo/irq_work.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/rcupdate.h>
#include <tarvo/seams/sched.h>
#include <tarvo/smp.h>

namespace tarvo {

void timer_tick_update(int user_tick)
{
	if (sched_account_tick)
		sched_account_tick(get_current(), user_tick);
	hrtimer_tick_run();
	timer_wheel_base* base = timer_base_of(smp_processor_id());
	if (time_after_eq(READ_ONCE(jiffies), READ_ONCE(base->next_expiry)))
		raise_softirq_irqsave(SOFTIRQ_TIMER);
	rcu_tick_check(user_tick);
	if (in_hardirq())
		irq_work_run_from_tick();
	sched_periodic_tick();
}

} // namespace tarvo
