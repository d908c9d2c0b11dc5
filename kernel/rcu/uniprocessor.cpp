// Grace periods while only the boot CPU runs and nothing preempts.
//
// A reader on the only CPU cannot be interrupted by an updater's wait, so
// any point outside a read-side section is a quiescent state: a grace
// period has elapsed by the time synchronize_rcu() is called, and queued
// callbacks may run at the next such point. This holds until secondary
// CPUs or preemption exist; the multi-CPU grace-period machinery takes over
// then.
#include <tarvo/bug.h>
#include <tarvo/irqflags.h>
#include <tarvo/preempt.h>
#include <tarvo/rcupdate.h>
#include <tarvo/slab.h>

namespace tarvo {

// Callbacks waiting for the next quiescent point, oldest first.
// Guarded by disabling interrupts: only one CPU runs.
static rcu_head* pending_head;
static rcu_head** pending_tail = &pending_head;

// kfree_rcu() stores the object's offset where a callback would be.
static constexpr unsigned long max_free_offset = 4096;

static void invoke(rcu_head* head)
{
	auto offset = reinterpret_cast<unsigned long>(head->func);
	if (offset < max_free_offset)
		kfree(reinterpret_cast<char*>(head) - offset);
	else
		head->func(head);
}

// Runs every queued callback, including those that callbacks queue.
static void run_pending()
{
	for (;;) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_head* list = pending_head;
		pending_head = nullptr;
		pending_tail = &pending_head;
		local_irq_restore(flags);
		if (!list)
			return;
		while (list) {
			rcu_head* next = list->next;
			invoke(list);
			list = next;
		}
	}
}

void synchronize_rcu()
{
	// Waiting from inside a read-side section (or under a spinlock) would
	// never end once other CPUs exist.
	WARN_ON_ONCE(!preemptible());
	run_pending();
}

void call_rcu(rcu_head* head, rcu_callback_t func)
{
	head->func = func;
	head->next = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	*pending_tail = head;
	pending_tail = &head->next;
	local_irq_restore(flags);
}

void rcu_barrier() { synchronize_rcu(); }

void kvfree_call_rcu(rcu_head* head, void* ptr)
{
	auto offset = reinterpret_cast<unsigned long>(head) - reinterpret_cast<unsigned long>(ptr);
	if (offset >= max_free_offset) {
		synchronize_rcu();
		kfree(ptr);
		return;
	}
	call_rcu(head, reinterpret_cast<rcu_callback_t>(offset));
}

} // namespace tarvo
