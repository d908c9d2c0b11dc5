// Sleeping and waking while the kernel has one flow of execution.
//
// Until the scheduler exists there is one task (the start-up flow) on one
// CPU, and nothing but an interrupt handler can run while it sleeps. So the
// least honest sleep is: halt with interrupts enabled until a handler wakes
// the task; a timed sleep arms a timer whose callback is such a handler.
// The scheduler replaces this file with real task records and run queues.
#include <tarvo/compiler.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/timer.h>
#include <asm/dumpstack.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>

namespace tarvo {

// The one flow's record: just the state word a sleep waits on.
struct task_struct {
	unsigned int state;
};

static task_struct boot_flow;

task_struct* get_current() { return &boot_flow; }

void set_current_state(unsigned int state) { (void)__atomic_exchange_n(&boot_flow.state, state, __ATOMIC_SEQ_CST); }

void __set_current_state(unsigned int state) { WRITE_ONCE(boot_flow.state, state); }

// A waker is this flow or an interrupt handler on the same CPU, so keeping
// interrupts off makes the test and the store one step.
int task_wake_up(task_struct* task, unsigned int state_mask, int)
{
	unsigned long flags = arch_local_irq_save();
	int woken = 0;
	if (READ_ONCE(task->state) & state_mask) {
		WRITE_ONCE(task->state, TASK_RUNNING);
		woken = 1;
	}
	arch_local_irq_restore(flags);
	return woken;
}

// The state is tested with interrupts off and STI; HLT enables them and
// halts as one step, so a wake-up cannot slip in between the test and the
// halt.
static void halt_until_woken()
{
	unsigned long flags = arch_local_irq_save();
	while (READ_ONCE(boot_flow.state) != TASK_RUNNING) {
		pv_ops.irq.safe_halt();
		arch_local_irq_disable();
	}
	arch_local_irq_restore(flags);
}

// The time-out is measured in ticks: a wheel timer wakes the flow when it
// runs out, and what is left is read from jiffies afterwards.
static long sleep_timed(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		halt_until_woken();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = static_cast<unsigned long>(timeout) + READ_ONCE(jiffies);
	timeout_sleeper sleeper;
	sleeper.task = get_current();
	timer_setup(&sleeper.timer, schedule_timeout_wake, 0);
	(void)mod_timer(&sleeper.timer, expire);
	halt_until_woken();
	(void)timer_delete_sync(&sleeper.timer);
	long left = static_cast<long>(expire - READ_ONCE(jiffies));
	return left < 0 ? 0 : left;
}

long schedule_timeout(long timeout) { return sleep_timed(timeout); }

long io_schedule_timeout(long timeout) { return sleep_timed(timeout); }

// Signals come with processes.
bool task_signal_pending(const task_struct*) { return false; }
bool task_sigkill_pending(const task_struct*) { return false; }

} // namespace tarvo
