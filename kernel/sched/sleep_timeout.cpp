// Timed sleeps: schedule_timeout on the timer wheel, the high-resolution
// sleeps on an hrtimer with slack, and short delays in microseconds. The
// caller sets its state first (except in the wrappers that set it); any
// other wake-up ends the sleep early. The timers live on the caller's
// stack and are gone before these return.
#include <asm/dumpstack.h>
#include <tarvo/errno.h>
#include <tarvo/hrtimer.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/tick.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>

namespace tarvo {

struct sleep_timer {
	timer_list timer;
	task_struct* task;
};

static void sleep_timer_fire(timer_list* t)
{
	sleep_timer* s = timer_container_of(s, t, timer);
	wake_up_process(s->task);
}

long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	// A huge timeout would wrap past jiffies and end at once: keep the
	// expiry within the wheel's reach, which is as good as unlimited.
	unsigned long limit = MAX_JIFFY_OFFSET;
	// Counted from jiffies as the clock has them, not as a late tick left them.
	tick_jiffies_catch_up();
	unsigned long now = READ_ONCE(jiffies);
	unsigned long expire = now + (static_cast<unsigned long>(timeout) > limit ? limit : static_cast<unsigned long>(timeout));

	sleep_timer s;
	s.task = get_current();
	timer_setup(&s.timer, sleep_timer_fire, 0);
	(void)mod_timer(&s.timer, expire);
	schedule();
	(void)timer_delete_sync(&s.timer);

	long left = static_cast<long>(expire - READ_ONCE(jiffies));
	return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_idle(long timeout)
{
	__set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

int schedule_hrtimeout_range_clock(const ktime_t* expires, u64 slack, hrtimer_mode mode, clockid_t clock)
{
	if (expires && *expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		return -EINTR;
	}
	hrtimer_wait_record t;
	hrtimer_init_sleeper(&t, clock, mode);
	t.task = get_current();
	hrtimer_set_expires_range_ns(&t.timer, *expires, slack);
	hrtimer_sleeper_start_expires(&t, mode);
	if (READ_ONCE(t.task))
		schedule();
	(void)hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return READ_ONCE(t.task) ? -EINTR : 0;
}

int schedule_hrtimeout_range(const ktime_t* expires, u64 slack, hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, slack, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(const ktime_t* expires, hrtimer_mode mode) { return schedule_hrtimeout_range(expires, 0, mode); }

void usleep_range_state(unsigned long min_us, unsigned long max_us, unsigned int state)
{
	u64 delta = (max_us - min_us) * NSEC_PER_USEC;
	ktime_t expires = ktime_add_safe(ktime_get(), static_cast<ktime_t>(min_us * NSEC_PER_USEC));
	for (;;) {
		__set_current_state(state);
		// Early wake-ups never cut the delay below its minimum.
		if (!schedule_hrtimeout_range(&expires, delta, HRTIMER_MODE_ABS))
			break;
	}
}

} // namespace tarvo
