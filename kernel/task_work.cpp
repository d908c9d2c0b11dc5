// Task work: a lock-free push onto the task's list; cancel and drain meet
// on the task's wake lock, since a cancel may unlink an item behind the
// head while the drain owns the rest of the list.
#include <asm/percpu.h>
#include <tarvo/bug.h>
#include <tarvo/irq_work.h>
#include <tarvo/percpu.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/task_work.h>

namespace tarvo {

task_work_item task_work_closed = { nullptr, nullptr };

// Return from an NMI to the current task: the notify-resume flag is set
// already; the interrupt work only makes sure the return path looks.
static void nmi_resume_work(irq_work*) {}
static DEFINE_PER_CPU(irq_work, nmi_resume_irq_work) = IRQ_WORK_INIT(nmi_resume_work);

static bool test_and_set_thread_flag(task_struct* p, unsigned int bit)
{
	return __atomic_fetch_or(&p->thread_flags, 1UL << bit, __ATOMIC_SEQ_CST) & (1UL << bit);
}

// A signal-style notification: interrupt an interruptible sleep; a task
// running elsewhere is kicked unless told not to.
static void notify_as_signal(task_struct* task, bool kick)
{
	if (test_and_set_thread_flag(task, TI_NOTIFY_SIGNAL))
		return;
	if (!wake_up_state(task, TASK_INTERRUPTIBLE) && kick)
		kick_process(task);
}

int task_work_queue(task_struct* task, task_work_item* work, int notify)
{
	notify &= ~0xff00;
	if (notify == TWA_NMI_CURRENT && WARN_ON_ONCE(task != get_current()))
		return -EINVAL;

	task_work_item* head = __atomic_load_n(&task->task_work_head, __ATOMIC_ACQUIRE);
	do {
		if (head == &task_work_closed)
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->task_work_head, &head, work, false, __ATOMIC_ACQ_REL,
					      __ATOMIC_ACQUIRE));

	switch (notify) {
	case TWA_NONE:
		break;
	case TWA_RESUME:
		if (!test_and_set_thread_flag(task, TI_NOTIFY_RESUME))
			kick_process(task);
		break;
	case TWA_SIGNAL:
		notify_as_signal(task, true);
		break;
	case TWA_SIGNAL_NO_IPI:
		notify_as_signal(task, false);
		break;
	case TWA_NMI_CURRENT:
		task_set_thread_flag(task, TI_NOTIFY_RESUME);
		(void)irq_work_queue(this_cpu_ptr(&nmi_resume_irq_work));
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return 0;
}

bool task_work_pending(const task_struct* task)
{
	task_work_item* head = __atomic_load_n(&task->task_work_head, __ATOMIC_ACQUIRE);
	return head && head != &task_work_closed;
}

task_work_item* task_work_cancel_matching(task_struct* task, bool (*match)(task_work_item* item, void* data),
					  void* data)
{
	if (!task_work_pending(task))
		return nullptr;
	unsigned long flags;
	spin_lock_irqsave(&task->wake_lock, flags);
	task_work_item** link = &task->task_work_head;
	task_work_item* item = __atomic_load_n(link, __ATOMIC_ACQUIRE);
	while (item && item != &task_work_closed) {
		if (!match(item, data)) {
			link = &item->next;
			item = __atomic_load_n(link, __ATOMIC_ACQUIRE);
			continue;
		}
		// A concurrent push or drain changed the link: read it again.
		if (__atomic_compare_exchange_n(link, &item, item->next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			break;
	}
	spin_unlock_irqrestore(&task->wake_lock, flags);
	return item == &task_work_closed ? nullptr : item;
}

static bool match_fn(task_work_item* item, void* data)
{
	return reinterpret_cast<void*>(item->fn) == data;
}

task_work_item* task_work_cancel_by_fn(task_struct* task, void (*fn)(task_work_item* work))
{
	return task_work_cancel_matching(task, match_fn, reinterpret_cast<void*>(fn));
}

static bool match_item(task_work_item* item, void* data) { return item == data; }

bool task_work_cancel_item(task_struct* task, task_work_item* work)
{
	return task_work_cancel_matching(task, match_item, work) == work;
}

void task_work_drain()
{
	task_struct* task = get_current();
	for (;;) {
		task_work_item* work = __atomic_load_n(&task->task_work_head, __ATOMIC_ACQUIRE);
		task_work_item* replacement;
		do {
			replacement = nullptr;
			if (!work) {
				if (!(task->flags & TF_EXITING))
					return;
				replacement = &task_work_closed;
			}
		} while (!__atomic_compare_exchange_n(&task->task_work_head, &work, replacement, false,
						      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
		if (!work)
			return; // closed
		// A cancel still walking the detached list finishes first.
		unsigned long flags;
		spin_lock_irqsave(&task->wake_lock, flags);
		spin_unlock_irqrestore(&task->wake_lock, flags);
		while (work) {
			task_work_item* next = work->next;
			work->fn(work);
			cond_resched();
			work = next;
		}
	}
}

} // namespace tarvo
