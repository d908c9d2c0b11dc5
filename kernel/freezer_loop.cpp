// The transition's freezing loop: ask every task to freeze, back off while
// some have not, give up at the time-out or on a wake-up event, and report
// which tasks (and freezable workqueues) refused.
#include <tarvo/errno.h>
#include <tarvo/freezer.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/seams/device.h>
#include <tarvo/timekeeping.h>
#include <tarvo/workqueue.h>

namespace tarvo {

unsigned int freeze_timeout_msecs = 20000;

struct freeze_round {
	task_struct* self;
	unsigned int todo;
};

static void ask_to_freeze(task_struct* p, void* arg)
{
	auto* round = static_cast<freeze_round*>(arg);
	if (p == round->self || is_idle_task(p) || !freezing_slow_path(p))
		return;
	(void)freeze_request(p);
	if (!task_is_frozen(p))
		round->todo++;
}

static void show_refusing(task_struct* p, void* arg)
{
	if (p != arg && !is_idle_task(p) && freezing_slow_path(p) && !task_is_frozen(p))
		sched_show_task(p);
}

int freeze_tasks_loop(bool user_only)
{
	const char* what = user_only ? "user space processes" : "remaining freezable tasks";
	pr_info("Freezing %s\n", what);
	ktime_t start = ktime_get_boottime();
	unsigned long end_time = jiffies + msecs_to_jiffies(freeze_timeout_msecs);
	if (!user_only)
		wq_freeze_begin();

	freeze_round round{ get_current(), 0 };
	bool wq_busy = false;
	bool wakeup = false;
	unsigned long sleep_usecs = 1000;
	for (;;) {
		round.todo = 0;
		task_list_walk(ask_to_freeze, &round);
		if (!user_only) {
			wq_busy = wq_freeze_busy();
			round.todo += wq_busy;
		}
		if (!round.todo || time_after(jiffies, end_time))
			break;
		if (pm_wakeup_pending && pm_wakeup_pending()) {
			wakeup = true;
			break;
		}
		usleep_range_state(sleep_usecs / 2, sleep_usecs, TASK_UNINTERRUPTIBLE);
		if (sleep_usecs < 8000)
			sleep_usecs *= 2;
	}
	s64 elapsed_msecs = ktime_ms_delta(ktime_get_boottime(), start);
	int secs = static_cast<int>(elapsed_msecs / 1000), msecs = static_cast<int>(elapsed_msecs % 1000);
	if (round.todo) {
		pr_err("Freezing %s %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n", what,
		       wakeup ? "aborted" : "failed", secs, msecs, static_cast<int>(round.todo) - wq_busy, wq_busy);
		if (wq_busy)
			wq_show_freezable();
		if (!wakeup)
			task_list_walk(show_refusing, round.self);
		return -EBUSY;
	}
	pr_info("Freezing %s completed (elapsed %d.%03d seconds)\n", what, secs, msecs);
	return 0;
}

static void thaw_kthread(task_struct* p, void*)
{
	if (p->flags & TF_KTHREAD)
		thaw_request(p);
}

void thaw_kthreads()
{
	WRITE_ONCE(kthread_freeze_on, false);
	pr_info("Restarting kernel threads ... ");
	wq_thaw();
	task_list_walk(thaw_kthread, nullptr);
	schedule();
	pr_cont("done.\n");
}

} // namespace tarvo
