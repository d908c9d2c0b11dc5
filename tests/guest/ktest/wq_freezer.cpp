// The freezer in the image: a freezable kernel thread freezes when asked and
// runs on after the thaw; one asleep in a freezable sleep is frozen in place
// and goes back to that sleep; a thread that never reaches a freezing point
// and a busy freezable workqueue make the loop fail after its time-out.
#include <tarvo/completion.h>
#include <tarvo/err.h>
#include <tarvo/freezer.h>
#include <tarvo/kthread.h>
#include <tarvo/sched.h>
#include <tarvo/workqueue.h>

#include "ktest.h"

namespace tarvo {
namespace {

int cooperative_rounds;
bool was_frozen;

int cooperative_main(void*)
{
	(void)set_freezable();
	while (!kthread_should_stop()) {
		if (try_to_freeze())
			was_frozen = true;
		cooperative_rounds++;
		schedule_timeout_interruptible(1);
	}
	return 0;
}

// Sleeps freezably until stopped: frozen in place without being woken.
int in_place_main(void*)
{
	(void)set_freezable();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Freezable but never stops at a freezing point.
int refusing_main(void*)
{
	(void)set_freezable();
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

void freeze_on(bool kthreads)
{
	WRITE_ONCE(user_freeze_on, true);
	WRITE_ONCE(kthread_freeze_on, kthreads);
	WRITE_ONCE(freezer_active, true);
}

void freeze_off()
{
	WRITE_ONCE(freezer_active, false);
	WRITE_ONCE(user_freeze_on, false);
}

} // namespace

KTEST(wq_freezer_loop)
{
	task_struct* coop = kthread_run(cooperative_main, nullptr, "ktest_coop");
	task_struct* in_place = kthread_run(in_place_main, nullptr, "ktest_inplace");
	KEXPECT(!IS_ERR(coop) && !IS_ERR(in_place));
	schedule_timeout_uninterruptible(3);

	// User space only: kernel threads go on.
	freeze_on(false);
	KEXPECT(freeze_tasks_loop(true) == 0);
	KEXPECT(!task_is_frozen(coop));

	// The second pass takes the freezable kernel threads.
	WRITE_ONCE(kthread_freeze_on, true);
	KEXPECT(freeze_tasks_loop(false) == 0);
	KEXPECT(task_is_frozen(coop));
	KEXPECT(task_is_frozen(in_place));
	// Frozen in place: its old sleep was set aside, not ended.
	KEXPECT(in_place->saved_state == (TASK_INTERRUPTIBLE | TASK_FREEZABLE));
	KEXPECT(!freeze_request(coop)); // already frozen: nothing to do
	int rounds = cooperative_rounds;
	schedule_timeout_uninterruptible(3);
	KEXPECT(cooperative_rounds == rounds);

	freeze_off();
	thaw_kthreads();
	wq_thaw();
	KEXPECT(!task_is_frozen(in_place));
	KEXPECT(READ_ONCE(in_place->state) == (TASK_INTERRUPTIBLE | TASK_FREEZABLE));
	schedule_timeout_uninterruptible(3);
	KEXPECT(cooperative_rounds > rounds);
	KEXPECT(was_frozen);
	kthread_stop(coop);
	kthread_stop(in_place);
}

namespace {

completion long_item_gate;
void long_item_fn(work_item*) { wait_for_completion(&long_item_gate); }

} // namespace

KTEST(wq_freezer_refusing)
{
	unsigned int saved_timeout = freeze_timeout_msecs;
	freeze_timeout_msecs = 100;
	task_struct* refusing = kthread_run(refusing_main, nullptr, "ktest_refuser");
	init_completion(&long_item_gate);
	work_item long_item;
	INIT_WORK(&long_item, long_item_fn);
	KEXPECT(queue_work(system_freezable_wq, &long_item));
	schedule_timeout_uninterruptible(2);

	freeze_on(true);
	KEXPECT(freeze_tasks_loop(false) == -EBUSY);
	// A freezable item queued now waits for the thaw.
	work_item later;
	static bool later_ran;
	INIT_WORK(&later, [](work_item*) { later_ran = true; });
	KEXPECT(queue_work(system_freezable_wq, &later));
	schedule_timeout_uninterruptible(3);
	KEXPECT(!later_ran);

	freeze_off();
	thaw_kthreads();
	complete_all(&long_item_gate);
	flush_work(&long_item);
	flush_work(&later);
	KEXPECT(later_ran);
	kthread_stop(refusing);
	freeze_timeout_msecs = saved_timeout;
}

} // namespace tarvo
