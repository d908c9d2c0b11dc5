// Resource usage and processor times of the caller.
//
// What is counted today: processor time per thread (not split into user
// and system time: all of it is reported as user time), context
// switches, and the resident-size high-water mark. Page faults, block
// I/O and the totals of exited threads and reaped children have no
// counters yet and read as zero.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/rusage.h>
#include <tarvo/sched.h>
#include <tarvo/signal_types.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>
#include <tarvo/vm_area.h>

namespace tarvo {

namespace {

constexpr u64 NS_PER_TICK = 1000000000ULL / 100; // the tick rate user space sees is 100 Hz

usage_time to_usage_time(u64 ns) { return {static_cast<s64>(ns / 1000000000ULL), static_cast<s64>(ns % 1000000000ULL / 1000)}; }

void add_thread(task_struct* t, rusage_record* r, u64* runtime)
{
	*runtime += task_runtime_ns(t);
	r->voluntary_switches += static_cast<s64>(READ_ONCE(t->voluntary_switches));
	r->involuntary_switches += static_cast<s64>(READ_ONCE(t->involuntary_switches));
}

// The processor time of every live thread of task's group.
u64 group_runtime(task_struct* task, rusage_record* r)
{
	u64 runtime = 0;
	rusage_record ignored{};
	sighand_table* sh = task->sig.sighand;
	unsigned long flags;
	spin_lock_irqsave(&sh->lock, flags);
	task_struct* t;
	list_for_each_entry(t, &task->sig.signal->thread_head, sig.thread_link)
		add_thread(t, r ? r : &ignored, &runtime);
	spin_unlock_irqrestore(&sh->lock, flags);
	return runtime;
}

s64 resident_peak_kib(const task_struct* task)
{
	const mm_struct* mm = task->mm;
	if (!mm)
		return 0;
	unsigned long now = 0;
	for (long pages : mm->rss)
		now += pages > 0 ? static_cast<unsigned long>(pages) : 0;
	unsigned long peak = READ_ONCE(mm->peak_rss);
	return static_cast<s64>((peak > now ? peak : now) * 4);
}

} // namespace

void rusage_collect(task_struct* task, int who, rusage_record* r)
{
	memset(r, 0, sizeof(*r));
	u64 runtime = 0;
	if (who == RUSAGE_THREAD)
		add_thread(task, r, &runtime);
	else if (who != RUSAGE_CHILDREN)
		runtime = group_runtime(task, r);
	r->user_time = to_usage_time(runtime);
	if (who != RUSAGE_CHILDREN)
		r->max_resident_kib = resident_peak_kib(task);
}

long sys_getrusage(pt_regs* regs)
{
	const int who = static_cast<int>(regs->di);
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	rusage_record r;
	rusage_collect(get_current(), who, &r);
	return copy_to_user(reinterpret_cast<void*>(regs->si), &r, sizeof(r)) ? -EFAULT : 0;
}

long sys_times(pt_regs* regs)
{
	if (regs->di) {
		const u64 ticks[4] = {group_runtime(get_current(), nullptr) / NS_PER_TICK, 0, 0, 0};
		if (copy_to_user(reinterpret_cast<void*>(regs->di), ticks, sizeof(ticks)))
			return -EFAULT;
	}
	// The tick rate is 100 Hz, the rate user space counts in.
	return static_cast<long>(get_jiffies_64());
}

} // namespace tarvo
