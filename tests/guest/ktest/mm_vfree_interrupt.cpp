// vfree from a hard interrupt: a pinned hrtimer frees areas the test task
// keeps handing it, while that task, held on the same CPU, allocates and
// frees areas of its own (taking the area trees' locks with interrupts on,
// as every task does). The interrupt's frees must neither spin on those
// locks nor be lost: once the deferred frees are flushed, every area the
// interrupt freed is gone.
#include <tarvo/container_of.h>
#include <tarvo/gfp.h>
#include <tarvo/hardirq.h>
#include <tarvo/hrtimer.h>
#include <tarvo/ktime.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/vmalloc.h>

#include "../../../mm/vmalloc_internal.h"
#include "ktest.h"

namespace tarvo {
namespace {

constexpr unsigned int handoff_slots = 8;
constexpr unsigned int irq_frees_wanted = 200;
constexpr u64 period_ns = 200 * NSEC_PER_USEC;

struct irq_free_run {
	hrtimer timer;
	void* handoff[handoff_slots]; // areas for the interrupt; exchanged atomically
	void* freed[irq_frees_wanted]; // what the interrupt freed
	unsigned int nr_freed; // written by the interrupt only
	unsigned int next_slot;
	unsigned int fires;
	bool outside_hardirq; // a callback ran outside hard interrupt or off the task's CPU
	unsigned int cpu;
	bool done;
};

irq_free_run run;

// Marks the areas of this test, to tell them from areas others allocate
// later at the same addresses.
void test_owner() {}
const void* owner() { return reinterpret_cast<const void*>(&test_owner); }

hrtimer_restart irq_free_fire(hrtimer* t)
{
	irq_free_run* r = container_of(t, irq_free_run, timer);
	r->fires++;
	if (!in_hardirq() || smp_processor_id() != r->cpu)
		r->outside_hardirq = true;
	unsigned int slot = r->next_slot++ % handoff_slots;
	void* area = __atomic_exchange_n(&r->handoff[slot], nullptr, __ATOMIC_ACQ_REL);
	vfree(area); // an empty slot frees NULL, which must do nothing
	if (area)
		r->freed[r->nr_freed++] = area;
	if (r->nr_freed == irq_frees_wanted) {
		WRITE_ONCE(r->done, true);
		return HRTIMER_NORESTART;
	}
	hrtimer_forward_now(t, static_cast<ktime_t>(period_ns));
	return HRTIMER_RESTART;
}

void* owned_area(unsigned long pages)
{
	return vmalloc_range_alloc(pages * PAGE_SIZE, 1, VMALLOC_START, VMALLOC_END + 1, GFP_KERNEL, __PAGE_KERNEL, 0,
				   NUMA_NO_NODE, owner());
}

// Whether `addr` is still one of this test's areas.
bool still_owned(void* addr)
{
	vm_struct* a = vm_area_lookup(addr);
	return a && a->addr == addr && a->caller == owner();
}

} // namespace

KTEST(mm_vmalloc_free_in_interrupt)
{
	run = irq_free_run{};
	// The task stays on the timer's CPU: its tree locks are the ones the
	// interrupt would spin on.
	migrate_disable();
	run.cpu = smp_processor_id();
	hrtimer_init(&run.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	run.timer.function = irq_free_fire;
	hrtimer_start(&run.timer, static_cast<ktime_t>(period_ns), HRTIMER_MODE_REL_PINNED_HARD);

	unsigned long churn = 0;
	while (!READ_ONCE(run.done)) {
		for (auto& slot : run.handoff) {
			if (__atomic_load_n(&slot, __ATOMIC_ACQUIRE))
				continue;
			void* area = owned_area(1 + churn % 3);
			KEXPECT(area);
			__atomic_store_n(&slot, area, __ATOMIC_RELEASE);
		}
		// Tree locks held with interrupts on, as the interrupt may strike.
		vfree(owned_area(1 + churn++ % 4));
		cond_resched();
	}
	hrtimer_cancel(&run.timer);
	migrate_enable();
	pr_info("vfree in interrupt: %u areas freed by %u timer interrupts, %lu task areas\n", run.nr_freed,
		run.fires, churn);
	KEXPECT(!run.outside_hardirq);
	KEXPECT(run.nr_freed == irq_frees_wanted);
	for (auto& slot : run.handoff)
		vfree(__atomic_exchange_n(&slot, nullptr, __ATOMIC_ACQ_REL));

	vfree_deferred_flush();
	unsigned int left = 0;
	for (unsigned int i = 0; i < run.nr_freed; i++)
		left += still_owned(run.freed[i]);
	KEXPECT(left == 0);
}

} // namespace tarvo
