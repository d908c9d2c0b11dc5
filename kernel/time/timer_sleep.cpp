// Sleeps measured in milliseconds, on the scheduler's timed sleep.
#include <tarvo/sched_sleep.h>
#include <tarvo/timer.h>

namespace tarvo {

void schedule_timeout_wake(timer_list* timer)
{
	timeout_sleeper* sleeper = container_of(timer, timeout_sleeper, timer);
	(void)wake_up_process(sleeper->task);
}

void msleep(unsigned int msecs)
{
	long timeout = static_cast<long>(__msecs_to_jiffies(msecs));
	while (timeout) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		timeout = schedule_timeout(timeout);
	}
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	long timeout = static_cast<long>(__msecs_to_jiffies(msecs));
	while (timeout && !task_signal_pending(get_current())) {
		set_current_state(TASK_INTERRUPTIBLE);
		timeout = schedule_timeout(timeout);
	}
	return jiffies_to_msecs(static_cast<unsigned long>(timeout));
}

} // namespace tarvo
