// Deferred interrupt work: per-CPU lock-free lists of claimed items, run
// from the self-interrupt or from the tick.
#include <tarvo/atomic.h>
#include <tarvo/irq_work.h>
#include <tarvo/irqflags.h>
#include <tarvo/percpu.h>
#include <tarvo/preempt.h>
#include <tarvo/smp.h>

#include <asm/processor.h>

namespace tarvo {

namespace {

// Per CPU; only the owning CPU takes items off.
llist_anchor immediate_work_list[NR_CPUS];
llist_anchor tick_work_list[NR_CPUS];

bool claim(irq_work* work)
{
	int old = __atomic_load_n(&work->work_flags, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&work->work_flags, &old, old | IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK,
					    false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
	}
	return !(old & IRQ_WORK_PENDING);
}

void queue_local(irq_work* work)
{
	unsigned int cpu = smp_processor_id();
	bool lazy = __atomic_load_n(&work->work_flags, __ATOMIC_RELAXED) & IRQ_WORK_LAZY;
	llist_anchor* list = lazy ? &tick_work_list[cpu] : &immediate_work_list[cpu];
	if (llist_add(&work->llist_next, list) && !lazy && arch_irq_work_has_interrupt())
		arch_irq_work_raise();
}

void run_single(irq_work* work)
{
	// The pending bit is the owner's lock: a plain store suffices.
	int flags = __atomic_load_n(&work->work_flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
	__atomic_store_n(&work->work_flags, flags, __ATOMIC_RELAXED);
	smp_mb();
	work->func(work);
	// Claimed again meanwhile: it stays busy and pending.
	int expected = flags;
	__atomic_compare_exchange_n(&work->work_flags, &expected, flags & ~IRQ_WORK_BUSY, false, __ATOMIC_SEQ_CST,
				    __ATOMIC_RELAXED);
}

void run_list(llist_anchor* list)
{
	llist_link* node = llist_del_all(list);
	if (!node)
		return;
	// Oldest first: the list was pushed newest first.
	node = llist_reverse_order(node);
	llist_link* next;
	llist_for_each_safe(node, next, node) run_single(llist_entry(node, irq_work, llist_next));
}

} // namespace

void irq_work_run_one(irq_work* work) { run_single(work); }

bool irq_work_queue(irq_work* work)
{
	if (!claim(work))
		return false;
	preempt_disable();
	queue_local(work);
	preempt_enable();
	return true;
}

void irq_work_run()
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned int cpu = smp_processor_id();
	run_list(&immediate_work_list[cpu]);
	run_list(&tick_work_list[cpu]);
	local_irq_restore(flags);
}

void irq_work_run_from_tick()
{
	unsigned int cpu = smp_processor_id();
	if (!arch_irq_work_has_interrupt())
		run_list(&immediate_work_list[cpu]);
	run_list(&tick_work_list[cpu]);
}

bool irq_work_pending_on_cpu(int cpu)
{
	if (!llist_empty(&tick_work_list[cpu]))
		return true;
	return !llist_empty(&immediate_work_list[cpu]) && !arch_irq_work_has_interrupt();
}

void irq_work_sync(irq_work* work)
{
	// Callbacks run with interrupts off on their CPU and never sleep:
	// spinning until they finish is bounded.
	while (irq_work_is_busy(work))
		cpu_relax();
}

} // namespace tarvo
