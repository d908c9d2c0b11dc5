// The per-task operations of the freezer: whether a task ought to freeze,
// parking the caller in the frozen state, asking a task to freeze (in place
// when it sleeps freezably, else by waking it) and thawing it.
#include <tarvo/bug.h>
#include <tarvo/freezer.h>
#include <tarvo/kthread.h>
#include <tarvo/sched.h>
#include <tarvo/spinlock.h>

namespace tarvo {

bool freezer_active;
bool user_freeze_on;
bool kthread_freeze_on;
// Serialises the freeze decision against requests and thaws.
static DEFINE_SPINLOCK(freeze_lock);

bool freezing_slow_path(task_struct* p)
{
	if (p->flags & (TF_NOFREEZE | TF_SUSPEND_TASK))
		return false;
	if (READ_ONCE(kthread_freeze_on))
		return true;
	return READ_ONCE(user_freeze_on) && !(p->flags & TF_KTHREAD);
}

bool task_is_frozen(const task_struct* p) { return READ_ONCE(p->state) & TASK_FROZEN; }

bool __refrigerator(bool check_stop)
{
	task_struct* self = get_current();
	unsigned int state = READ_ONCE(self->state);
	WARN_ON_ONCE(state != TASK_RUNNING && !(state & (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)));
	bool was_frozen = false;
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&self->wake_lock, flags);
		WRITE_ONCE(self->state, TASK_FROZEN);
		self->saved_state = TASK_RUNNING;
		spin_unlock_irqrestore(&self->wake_lock, flags);

		spin_lock_irq(&freeze_lock);
		bool stay = freeze_wanted(self) && !(check_stop && kthread_should_stop());
		spin_unlock_irq(&freeze_lock);
		if (!stay)
			break;
		schedule();
		was_frozen = true;
	}
	__set_current_state(TASK_RUNNING);
	return was_frozen;
}

bool set_freezable()
{
	spin_lock_irq(&freeze_lock);
	get_current()->flags &= ~TF_NOFREEZE;
	bool wanted = freeze_wanted(get_current());
	spin_unlock_irq(&freeze_lock);
	return wanted ? __refrigerator(false) : false;
}

bool try_to_freeze()
{
	if (!freeze_wanted(get_current()))
		return false;
	return __refrigerator(false);
}

// With the task's scheduler locks held: a task asleep (not queued, not on a
// CPU) in a freezable, stopped or traced state moves that state aside.
static int freeze_in_place(task_struct* p, void*)
{
	if ((READ_ONCE(p->queue_state) && !p->fair.delayed) || READ_ONCE(p->running_on_cpu))
		return 0;
	unsigned int state = READ_ONCE(p->state);
	if (!(state & (TASK_FREEZABLE | TASK_STOPPED | TASK_TRACED)))
		return 0;
	if (state & TASK_FREEZABLE)
		WARN_ON_ONCE(!(state & (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)));
	p->saved_state = state;
	WRITE_ONCE(p->state, TASK_FROZEN);
	return 1;
}

bool freeze_request(task_struct* p)
{
	unsigned long flags;
	spin_lock_irqsave(&freeze_lock, flags);
	bool woken = false;
	if (freezing_slow_path(p) && !task_is_frozen(p) && !task_call_func_locked(p, freeze_in_place, nullptr)) {
		// User tasks are woken as for a signal, which takes them through
		// the signal step of their way to user mode where they freeze;
		// kernel threads from either normal sleep.
		if (p->flags & TF_KTHREAD) {
			(void)wake_up_state(p, TASK_NORMAL);
		} else {
			task_set_thread_flag(p, TI_SIGPENDING);
			if (!wake_up_state(p, TASK_INTERRUPTIBLE))
				kick_process(p);
		}
		woken = true;
	}
	spin_unlock_irqrestore(&freeze_lock, flags);
	return woken;
}

// Puts a task frozen in place back into its old sleep, without a wake-up.
static int thaw_in_place(task_struct* p, void*)
{
	if (!(READ_ONCE(p->state) & TASK_FROZEN) || p->saved_state == TASK_RUNNING)
		return 0;
	WRITE_ONCE(p->state, p->saved_state);
	p->saved_state = TASK_RUNNING;
	return 1;
}

void thaw_request(task_struct* p)
{
	unsigned long flags;
	spin_lock_irqsave(&freeze_lock, flags);
	if (task_is_frozen(p) && !task_call_func_locked(p, thaw_in_place, nullptr))
		(void)wake_up_state(p, TASK_FROZEN);
	spin_unlock_irqrestore(&freeze_lock, flags);
}

} // namespace tarvo
