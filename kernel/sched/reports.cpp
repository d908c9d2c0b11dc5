// The scheduler's diagnostic reports: scheduling while atomic, the state
// letter of a task, and the one-task dump.
#include <asm/dumpstack.h>
#include <asm/stacktrace.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched_fork.h>

#include "sched.h"

namespace tarvo {

void report_schedule_while_atomic(task_struct* prev, unsigned int word)
{
	if (atomic_read(&oops_in_progress))
		return;
	pr_err("BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->command_name, prev->pid, word & 0x7fffffff);
	// There is no module loader: the list of loaded modules is empty.
	warn_escalate_check("scheduling while atomic");
	dump_stack();
	add_taint(TAINT_WARN, true);
}

char task_state_letter(const task_struct* p)
{
	static const char letters[] = "RSDTtXZPI";
	unsigned int state = READ_ONCE(p->state);
	unsigned int value = state & 0x7f;
	if ((state & TASK_NOLOAD) && (state & TASK_UNINTERRUPTIBLE))
		value = 0x80;
	if (state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		value = TASK_UNINTERRUPTIBLE;
	if (!value)
		return 'R';
	return letters[fls(value)];
}

void sched_show_task(task_struct* p)
{
	if (!p->stack)
		return;
	// Hold the stack while it is walked.
	__atomic_fetch_add(&p->stack_refs, 1, __ATOMIC_RELAXED);
	pr_info("task:%-15.15s state:%c", p->command_name, task_state_letter(p));
	if (READ_ONCE(p->state) == TASK_RUNNING)
		pr_cont("  running task    ");
	pr_cont(" stack:%-5lu pid:%-5d tgid:%-5d ppid:%-6d flags:0x%08lx\n", 0UL, p->pid, p->tgid, 0,
		READ_ONCE(p->thread_flags));
	print_call_trace(p, nullptr, nullptr, KERN_INFO);
	__atomic_fetch_sub(&p->stack_refs, 1, __ATOMIC_RELAXED);
}

static void show_if_matching(task_struct* p, void* arg)
{
	unsigned int mask = *static_cast<unsigned int*>(arg);
	unsigned int state = READ_ONCE(p->state);
	if (mask && !(state & mask))
		return;
	// Listing the blocked tasks leaves out the idle sleepers.
	if (mask == TASK_UNINTERRUPTIBLE && (state & TASK_NOLOAD))
		return;
	sched_show_task(p);
}

void show_state_filter_tasks(unsigned int state_mask) { task_list_walk(show_if_matching, &state_mask); }

} // namespace tarvo
