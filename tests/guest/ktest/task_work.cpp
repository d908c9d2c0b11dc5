// Task work: items run newest first in the task's own context; a cancel
// takes back what is still pending; an exiting task runs what was queued
// and then refuses more, so nothing queued to a dead task is left unrun.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kthread.h>
#include <tarvo/sched.h>
#include <tarvo/task_work.h>

#include "ktest.h"

using namespace tarvo;

namespace {

struct recorded_work {
	task_work_item item;
	int id;
	task_struct* ran_on;
};

int run_order[8];
int run_count;

void record_run(task_work_item* work)
{
	auto* w = entry_of(work, recorded_work, item);
	w->ran_on = get_current();
	if (run_count < 8)
		run_order[run_count] = w->id;
	run_count++;
}

// Queues another item for the same task from inside a callback.
recorded_work chained{ { nullptr, record_run }, 9, nullptr };
void queue_chained(task_work_item* work)
{
	record_run(work);
	KEXPECT(task_work_queue(get_current(), &chained.item, TWA_NONE) == 0);
}

int sleeper(void*)
{
	while (!kthread_should_stop())
		(void)schedule_timeout_interruptible(1000);
	return 0;
}

} // namespace

KTEST(task_work_order_cancel)
{
	run_count = 0;
	recorded_work a{ { nullptr, record_run }, 1, nullptr };
	recorded_work b{ { nullptr, record_run }, 2, nullptr };
	recorded_work c{ { nullptr, queue_chained }, 3, nullptr };
	task_struct* me = get_current();
	KEXPECT(task_work_queue(me, &a.item, TWA_NONE) == 0);
	KEXPECT(task_work_queue(me, &b.item, TWA_NONE | 0x100) == 0); // flag bits are ignored
	KEXPECT(task_work_queue(me, &c.item, TWA_NONE) == 0);
	KEXPECT(task_work_cancel_item(me, &b.item));
	KEXPECT(!task_work_cancel_item(me, &b.item));
	task_work_drain();
	// Newest first; the item queued by a callback runs in the same drain.
	KEXPECT(run_count == 3);
	KEXPECT(run_order[0] == 3 && run_order[1] == 1 && run_order[2] == 9);
	KEXPECT(a.ran_on == me && !b.ran_on);
	KEXPECT(!task_work_pending(me));
	KEXPECT(task_work_cancel_by_fn(me, record_run) == nullptr);
}

KTEST(task_work_refused_after_exit)
{
	run_count = 0;
	task_struct* t = kthread_run(sleeper, nullptr, "ktest-tw");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	get_task_struct(t);
	recorded_work first{ { nullptr, record_run }, 1, nullptr };
	recorded_work second{ { nullptr, record_run }, 2, nullptr };
	KEXPECT(task_work_queue(t, &first.item, TWA_SIGNAL) == 0);
	KEXPECT(task_work_queue(t, &second.item, TWA_NONE) == 0);
	// Another task cannot be told from NMI context.
	KEXPECT(task_work_queue(t, &second.item, TWA_NMI_CURRENT) == -EINVAL);

	int ret = kthread_stop(t); // -EINTR when it had not run yet
	KEXPECT(ret == 0 || ret == -EINTR);
	// Its exit runs both, in its own context, then closes the list.
	for (int i = 0; i < 100 && READ_ONCE(t->task_work_head) != &task_work_closed; i++)
		(void)schedule_timeout_uninterruptible(1);
	KEXPECT(READ_ONCE(t->task_work_head) == &task_work_closed);
	KEXPECT(run_count == 2 && first.ran_on == t && second.ran_on == t);
	recorded_work late{ { nullptr, record_run }, 3, nullptr };
	KEXPECT(task_work_queue(t, &late.item, TWA_SIGNAL) == -ESRCH);
	KEXPECT(!task_work_cancel_item(t, &late.item));
	KEXPECT(run_count == 2);
	put_task_struct(t);
	pr_info("task work: queued after exit refused with %d\n", -ESRCH);
}
