// The tick in one-shot mode: programming the next event for the
// high-resolution timers, the switch from periodic mode, and the tick
// emulated by a per-CPU hrtimer, which advances jiffies by every tick that
// elapsed and takes the jiffies duty over from a stalled owner.
#include "tick_internal.h"
#include "timekeeping_internal.h"

#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/loadavg.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>

namespace tarvo {

static ktime_t jiffies_last_update;

// Ticks the owner missed before its advance counts as a stall.
constexpr u32 TICK_STALL_LIMIT = 5;

int tick_program_next(ktime_t expires, bool force)
{
	clockevent_device* dev = tick_slot_of(smp_processor_id())->device;
	if (expires == KTIME_MAX) {
		clockevent_set_state(dev, CE_ONESHOT_STOPPED);
		dev->next_expiry = KTIME_MAX;
		return 0;
	}
	if (dev->state == CE_ONESHOT_STOPPED)
		clockevent_set_state(dev, CE_ONESHOT);
	return clockevent_program(dev, expires, force);
}

void tick_resume_oneshot()
{
	clockevent_device* dev = tick_slot_of(smp_processor_id())->device;
	clockevent_set_state(dev, CE_ONESHOT);
	(void)clockevent_program(dev, ktime_get(), true);
}

bool tick_oneshot_available()
{
	clockevent_device* dev = tick_slot_of(smp_processor_id())->device;
	if (!dev || !(dev->features & CE_FEAT_ONESHOT))
		return false;
	if (!(dev->features & CE_FEAT_STOPS_IN_IDLE))
		return true;
	return bc_oneshot_available();
}

bool tick_oneshot_active()
{
	unsigned long flags = arch_local_irq_save();
	bool ret = tick_slot_of(smp_processor_id())->mode == TICK_MODE_ONESHOT;
	arch_local_irq_restore(flags);
	return ret;
}

bool tick_oneshot_possible(bool allow)
{
	tick_hrtimer_state* ts = tick_hrtimer_state_of(smp_processor_id());
	if (!(__atomic_fetch_and(&ts->check_clocks, ~1UL, __ATOMIC_SEQ_CST) & 1))
		return false;
	if (ts->flags & TICK_STATE_NOHZ_ACTIVE)
		return false;
	if (!tk_valid_for_hres() || !tick_oneshot_available())
		return false;
	// Without tickless idle there is nothing more to allow.
	return !allow;
}

int tick_switch_to_oneshot(void (*handler)(clockevent_device* dev))
{
	tick_slot* slot = tick_slot_of(smp_processor_id());
	clockevent_device* dev = slot->device;
	if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CE_FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	slot->mode = TICK_MODE_ONESHOT;
	dev->handler = handler;
	clockevent_set_state(dev, CE_ONESHOT);
	bc_switch_to_oneshot();
	return 0;
}

int tick_enter_highres() { return tick_switch_to_oneshot(hrtimer_expire_interrupt); }

// Advances jiffies by every tick that elapsed up to now.
static void tick_advance_jiffies(ktime_t now)
{
	if (now < tick_next_due_acquire())
		return;
	spin_lock(&jiffies_update_lock);
	// Another CPU may have advanced meanwhile.
	ktime_t next_due = tick_next_due_acquire();
	if (now < next_due) {
		spin_unlock(&jiffies_update_lock);
		return;
	}
	write_seqcount_begin(&jiffies_update_seq);
	s64 delta = now - next_due;
	unsigned long ticks = 1;
	if (delta >= TICK_NSEC) {
		s64 incr = delta / TICK_NSEC;
		ticks += static_cast<unsigned long>(incr);
		jiffies_last_update += static_cast<ktime_t>(ticks) * TICK_NSEC;
	} else {
		jiffies_last_update += TICK_NSEC;
	}
	WRITE_ONCE(jiffies, jiffies + ticks);
	tick_next_due_set(jiffies_last_update + TICK_NSEC);
	write_seqcount_end(&jiffies_update_seq);
	loadavg_update_global();
	spin_unlock(&jiffies_update_lock);
	tk_update_wall_time();
}

// The tick that advances jiffies can come late: an emulator on a busy host
// runs its timers tens of milliseconds behind its clock. A timeout counted
// from jiffies that lag the clock would end that much early, so a timed
// sleep first brings them up to the clock. Only once the owner of the
// jiffies duty and this CPU count jiffies from the clock: a periodic tick
// counts them one by one.
void tick_jiffies_catch_up()
{
	unsigned long flags;
	local_irq_save(flags);
	int owner = READ_ONCE(tick_jiffies_owner);
	if (owner >= 0 && tick_slot_of(static_cast<unsigned int>(owner))->mode == TICK_MODE_ONESHOT &&
	    tick_slot_of(smp_processor_id())->mode == TICK_MODE_ONESHOT && READ_ONCE(jiffies_last_update))
		tick_advance_jiffies(ktime_get());
	local_irq_restore(flags);
}

hrtimer_restart tick_hrtimer_handler(hrtimer* timer)
{
	tick_hrtimer_state* ts = container_of(timer, tick_hrtimer_state, sched_timer);
	ktime_t now = ktime_get();
	int cpu = static_cast<int>(smp_processor_id());
	if (READ_ONCE(tick_jiffies_owner) == cpu)
		tick_advance_jiffies(now);

	// A duty owner that stopped ticking: advance for it.
	unsigned long j = READ_ONCE(jiffies);
	if (ts->last_tick_jiffies != j) {
		ts->stalled_ticks = 0;
		ts->last_tick_jiffies = j;
	} else if (++ts->stalled_ticks >= TICK_STALL_LIMIT) {
		tick_advance_jiffies(now);
		ts->stalled_ticks = 0;
		ts->last_tick_jiffies = READ_ONCE(jiffies);
	}

	timer_tick_update(tick_user_tick());
	hrtimer_forward(timer, now, TICK_NSEC);
	return HRTIMER_RESTART;
}

void tick_start_hrtimer_tick(bool hres)
{
	unsigned int cpu = smp_processor_id();
	tick_hrtimer_state* ts = tick_hrtimer_state_of(cpu);
	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	if (hres) {
		ts->flags |= TICK_STATE_HIGHRES;
		ts->sched_timer.function = tick_hrtimer_handler;
	}

	ktime_t expiry;
	spin_lock(&jiffies_update_lock);
	write_seqcount_begin(&jiffies_update_seq);
	if (!jiffies_last_update) {
		// The first high-resolution tick: on a whole tick boundary.
		ktime_t next = tick_next_due_acquire();
		s64 rem = next % TICK_NSEC;
		if (rem)
			next += TICK_NSEC - rem;
		tick_next_due_set(next);
		jiffies_last_update = next;
	}
	expiry = jiffies_last_update;
	write_seqcount_end(&jiffies_update_seq);
	spin_unlock(&jiffies_update_lock);

	hrtimer_set_expires(&ts->sched_timer, expiry);
	if (sched_skew_tick) {
		u64 offset = static_cast<u64>(TICK_NSEC / 2) / num_possible_cpus() * cpu;
		hrtimer_add_expires_ns(&ts->sched_timer, offset);
	}
	hrtimer_forward_now(&ts->sched_timer, TICK_NSEC);
	if (hres)
		hrtimer_start(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer), HRTIMER_MODE_ABS_PINNED_HARD);
	else
		(void)tick_program_next(hrtimer_get_expires(&ts->sched_timer), true);
}

} // namespace tarvo
