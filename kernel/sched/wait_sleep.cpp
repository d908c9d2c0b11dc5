// Sleeping and waking while the kernel has one flow of execution.
//
// Until the scheduler exists there is one task (the start-up flow) on one
// CPU, and nothing but an interrupt handler can run while it sleeps. So the
// least honest sleep is: halt with interrupts enabled until a handler wakes
// the task. The scheduler replaces this file with real task records, run
// queues and sleep timers.
#include <tarvo/compiler.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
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

// The time-out is not measured: there is no timer interrupt yet to end the
// sleep or a clock to tell how much of it passed. The sleep ends only when a
// handler wakes the task, and reports the whole time as left. The state is
// tested with interrupts off and STI; HLT enables them and halts as one step,
// so a wake-up cannot slip in between the test and the halt.
static long halt_until_woken(long timeout)
{
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long flags = arch_local_irq_save();
	while (READ_ONCE(boot_flow.state) != TASK_RUNNING) {
		pv_ops.irq.safe_halt();
		arch_local_irq_disable();
	}
	arch_local_irq_restore(flags);
	return timeout;
}

long schedule_timeout(long timeout) { return halt_until_woken(timeout); }

long io_schedule_timeout(long timeout) { return halt_until_woken(timeout); }

// Signals come with processes.
bool task_signal_pending(const task_struct*) { return false; }
bool task_sigkill_pending(const task_struct*) { return false; }

} // namespace tarvo
