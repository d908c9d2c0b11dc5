// Cross-CPU function calls: per-CPU lock-free queues of call records, the
// interrupt that drains them, and the single, many and every-CPU calls on
// top. The same queue carries the scheduler's remote wake-ups and
// interrupt-work items; a drain runs synchronous calls first (their callers
// spin), then asynchronous calls and interrupt work, then wake-ups.
//
// A record is owned by the caller while its lock bit is set and by nobody
// once the target cleared it, so a caller never frees or refills a record
// before the target is done with it. No lock is held while spinning.
#include <tarvo/bug.h>
#include <tarvo/completion.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/hardirq.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/irq_work.h>
#include <tarvo/irqflags.h>
#include <tarvo/panic.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>
#include <tarvo/start.h>
#include <tarvo/workqueue.h>

#include <asm/processor.h>

#include "smp_internal.h"

namespace tarvo {

static_assert(CSD_TYPE_TTWU == WAKELIST_ENTRY_TYPE, "wake-list nodes are task wake-up records");
static_assert(offsetof(cpu_call_record, flags) == offsetof(irq_work, work_flags), "one header for the queue");
static_assert(offsetof(cpu_call_record, flags) == offsetof(wakelist_entry, type), "one header for the queue");

namespace {

// Flags of the multi-CPU call.
constexpr unsigned int CALL_WAIT = 1;
constexpr unsigned int CALL_RUN_LOCAL = 2;

// What a CPU uses to call many others: the targets of its current call,
// those of them that need an interrupt, and its record for each target
// (element c for CPU c), allocated when the CPU is prepared.
struct multi_call_data {
	cpumask targets;
	cpumask to_interrupt;
	cpu_call_record* records; // aligned within records_block
	void* records_block;
};

llist_anchor call_queue[NR_CPUS];
multi_call_data multi_call[NR_CPUS];
cpu_call_record single_record[NR_CPUS]; // asynchronous single calls of each CPU
bool offline_call_warned;

u32 record_flags(const llist_link* node)
{
	return __atomic_load_n(&entry_of(node, const cpu_call_record, link)->flags, __ATOMIC_ACQUIRE);
}

u32 record_type(const llist_link* node) { return record_flags(node) & CSD_TYPE_MASK; }

void record_wait_unlocked(const cpu_call_record* r)
{
	while (__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
		cpu_relax();
}

void record_lock(cpu_call_record* r)
{
	record_wait_unlocked(r);
	r->flags = CSD_FLAG_LOCK;
	// The fields written next must not be seen before the lock.
	smp_wmb();
}

void record_unlock(cpu_call_record* r) { __atomic_store_n(&r->flags, 0, __ATOMIC_RELEASE); }

bool cpu_is_online(int cpu)
{
	return cpu >= 0 && static_cast<unsigned int>(cpu) < nr_cpu_ids &&
	       cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_online_mask);
}

void call_with_irqs_off(smp_call_func_t func, void* info)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
}

void report_offline_records(unsigned int cpu, llist_link* first)
{
	if (offline_call_warned || !first)
		return;
	offline_call_warned = true;
	WARN(1, "IPI on offline CPU %d\n", cpu);
	for (llist_link* node = first; node; node = node->next) {
		u32 type = record_type(node);
		const cpu_call_record* r = entry_of(node, const cpu_call_record, link);
		if (type == CSD_TYPE_ASYNC || type == CSD_TYPE_SYNC)
			pr_warn("smp: IPI callback %pS sent to offline CPU\n", reinterpret_cast<void*>(r->func));
		else if (type == CSD_TYPE_IRQ_WORK)
			pr_warn("smp: IPI callback %pS sent to offline CPU\n",
				reinterpret_cast<void*>(entry_of(node, const irq_work, llist_next)->func));
		else if (type == CSD_TYPE_TTWU)
			pr_warn("smp: IPI task-wakeup sent to offline CPU\n");
		else
			pr_warn("smp: IPI callback, unknown type %d, sent to offline CPU\n", type);
	}
}

// Unlinks the records of the chain at *head for which take(type) holds and
// hands each to run(), in order.
template <typename Take, typename Run>
void run_matching(llist_link** head, Take take, Run run)
{
	llist_link** link = head;
	while (*link) {
		llist_link* node = *link;
		if (!take(record_type(node))) {
			link = &node->next;
			continue;
		}
		*link = node->next;
		run(node);
	}
}

// Drains the calling CPU's queue (interrupts off).
void cpu_call_flush_queue(bool warn_cpu_offline)
{
	unsigned int cpu = smp_processor_id();
	llist_link* first = llist_reverse_order(llist_del_all(&call_queue[cpu]));
	if (warn_cpu_offline && !cpumask_test_cpu(cpu, cpu_online_mask))
		report_offline_records(cpu, first);

	// Synchronous calls first: their callers are spinning.
	run_matching(&first, [](u32 type) { return type == CSD_TYPE_SYNC; },
		     [](llist_link* node) {
			     auto* r = entry_of(node, cpu_call_record, link);
			     r->func(r->info);
			     record_unlock(r);
		     });
	run_matching(&first, [](u32 type) { return type != CSD_TYPE_TTWU; },
		     [](llist_link* node) {
			     if (record_type(node) == CSD_TYPE_IRQ_WORK) {
				     irq_work_run_one(entry_of(node, irq_work, llist_next));
				     return;
			     }
			     auto* r = entry_of(node, cpu_call_record, link);
			     smp_call_func_t func = r->func;
			     void* info = r->info;
			     // The caller may refill it from here on.
			     record_unlock(r);
			     func(info);
		     });
	if (first)
		wakelist_process(first);
}

int cpu_call_exec_single(int cpu, cpu_call_record* r)
{
	if (cpu == static_cast<int>(smp_processor_id())) {
		smp_call_func_t func = r->func;
		void* info = r->info;
		record_unlock(r);
		call_with_irqs_off(func, info);
		return 0;
	}
	if (!cpu_is_online(cpu)) {
		record_unlock(r);
		return -ENXIO;
	}
	cpu_call_queue_single(cpu, &r->link);
	return 0;
}

// Calls from a CPU with interrupts off can deadlock against each other: two
// CPUs each spinning for the other's answer.
void warn_unsafe_caller()
{
	unsigned int self = smp_processor_id();
	WARN_ON_ONCE(cpumask_test_cpu(self, cpu_online_mask) && irqs_disabled() && !atomic_read(&oops_in_progress) &&
		     !irqs_off_at_boot);
	WARN_ON_ONCE(!in_task());
}

unsigned int first_online_other(const cpumask* mask, unsigned int self)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		if (cpu != self && cpumask_test_cpu(cpu, cpu_online_mask))
			return cpu;
	}
	return nr_cpu_ids;
}

// Queues a record on each remote target and interrupts those whose queue
// was empty: one target by the single-call vector, several by one mask IPI.
void call_remote(multi_call_data* cfd, smp_cond_func_t cond, smp_call_func_t func, void* info, bool wait)
{
	unsigned int self = smp_processor_id();
	cpumask_clear_cpu(self, &cfd->targets);
	cpumask_clear(&cfd->to_interrupt);
	unsigned int interrupts = 0;
	unsigned int last = 0;
	unsigned int cpu;
	for_each_cpu(cpu, &cfd->targets) {
		if (cond && !cond(static_cast<int>(cpu), info)) {
			cpumask_clear_cpu(cpu, &cfd->targets);
			continue;
		}
		cpu_call_record* r = &cfd->records[cpu];
		record_lock(r);
		if (wait)
			r->flags |= CSD_TYPE_SYNC;
		r->func = func;
		r->info = info;
		if (llist_add(&r->link, &call_queue[cpu])) {
			cpumask_set_cpu(cpu, &cfd->to_interrupt);
			interrupts++;
			last = cpu;
		}
	}
	if (interrupts == 1) {
		if (wakelist_prep_ipi(static_cast<int>(last)))
			ipi_send_call_function_single(last);
	} else if (interrupts > 1) {
		ipi_send_call_function(&cfd->to_interrupt);
	}
}

void call_many(const cpumask* mask, smp_call_func_t func, void* info, unsigned int how, smp_cond_func_t cond)
{
	unsigned int self = smp_processor_id();
	WARN_ON_ONCE(!in_task());
	bool run_local = (how & CALL_RUN_LOCAL) && cpumask_test_cpu(self, mask);
	bool run_remote = first_online_other(mask, self) < nr_cpu_ids;
	multi_call_data* cfd = &multi_call[self];
	if (run_remote && WARN_ON_ONCE(!cfd->records))
		run_remote = false;
	if (run_remote) {
		cpumask_and(&cfd->targets, mask, cpu_online_mask);
		call_remote(cfd, cond, func, info, how & CALL_WAIT);
	}
	if (run_local && (!cond || cond(static_cast<int>(self), info)))
		call_with_irqs_off(func, info);
	if (run_remote && (how & CALL_WAIT)) {
		unsigned int cpu;
		for_each_cpu(cpu, &cfd->targets) record_wait_unlocked(&cfd->records[cpu]);
	}
}

void do_nothing(void*) {}

} // namespace

void cpu_call_queue_single(int cpu, llist_link* node)
{
	// An idle CPU that polls its reschedule flag is woken by the flag.
	if (llist_add(node, &call_queue[cpu]) && wakelist_prep_ipi(cpu))
		ipi_send_call_function_single(static_cast<unsigned int>(cpu));
}

void smp_call_single_ipi_handler() { cpu_call_flush_queue(true); }

void smp_call_function_ipi_handler() { cpu_call_flush_queue(true); }

void cpu_call_flush_pending()
{
	if (llist_empty(&call_queue[smp_processor_id()]))
		return;
	unsigned long flags;
	local_irq_save(flags);
	cpu_call_flush_queue(true);
	if (softirq_pending())
		softirq_run_pending();
	local_irq_restore(flags);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait)
{
	preempt_disable();
	warn_unsafe_caller();
	cpu_call_record on_stack;
	cpu_call_record* r = &on_stack;
	if (wait) {
		r->flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
	} else {
		r = &single_record[smp_processor_id()];
		record_lock(r);
	}
	r->func = func;
	r->info = info;
	int err = cpu_call_exec_single(cpu, r);
	if (wait && !err)
		record_wait_unlocked(r);
	preempt_enable();
	return err;
}

int smp_call_function_single_async(int cpu, cpu_call_record* record)
{
	preempt_disable();
	int err = -EBUSY;
	u32 expected = 0;
	// Only a caller that finds the record unlocked may fill and queue it.
	if (__atomic_compare_exchange_n(&record->flags, &expected, CSD_FLAG_LOCK, false, __ATOMIC_ACQ_REL,
					__ATOMIC_RELAXED)) {
		smp_wmb();
		err = cpu_call_exec_single(cpu, record);
	}
	preempt_enable();
	return err;
}

int smp_call_function_any(const cpumask* mask, smp_call_func_t func, void* info, int wait)
{
	preempt_disable();
	unsigned int self = smp_processor_id();
	unsigned int cpu = self;
	if (!cpumask_test_cpu(self, mask))
		cpu = cpumask_first_and(mask, cpu_online_mask);
	int err = smp_call_function_single(static_cast<int>(cpu), func, info, wait);
	preempt_enable();
	return err;
}

void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait)
{
	call_many(mask, func, info, wait ? CALL_WAIT : 0, nullptr);
}

void smp_call_function(smp_call_func_t func, void* info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait != 0);
	preempt_enable();
}

void on_each_cpu_cond_mask(smp_cond_func_t cond, smp_call_func_t func, void* info, bool wait, const cpumask* mask)
{
	preempt_disable();
	call_many(mask, func, info, CALL_RUN_LOCAL | (wait ? CALL_WAIT : 0), cond);
	preempt_enable();
}

void on_each_cpu(smp_call_func_t func, void* info, int wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait != 0, cpu_online_mask);
}

void kick_all_cpus_sync()
{
	// Whatever the caller changed is visible before any CPU answers.
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		preempt_disable();
		if (cpu != smp_processor_id() && cpumask_test_cpu(cpu, cpu_online_mask))
			wake_cpu_if_idle(static_cast<int>(cpu));
		preempt_enable();
	}
}

namespace {

struct cpu_call_work {
	work_item work;
	completion done;
	int (*func)(void*);
	void* info;
	int ret;
};

void cpu_call_work_fn(work_item* work)
{
	auto* c = entry_of(work, cpu_call_work, work);
	c->ret = c->func(c->info);
	complete(&c->done);
}

} // namespace

int smp_call_on_cpu(unsigned int cpu, int (*func)(void*), void* info, bool phys)
{
	// Pinning a virtual CPU to a physical one needs a hypervisor call this
	// build's guest support does not offer; the call runs unpinned.
	(void)phys;
	if (cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, cpu_online_mask))
		return -ENXIO;
	cpu_call_work c;
	INIT_WORK(&c.work, cpu_call_work_fn);
	init_completion(&c.done);
	c.func = func;
	c.info = info;
	c.ret = 0;
	queue_work_on(static_cast<int>(cpu), system_wq, &c.work);
	wait_for_completion(&c.done);
	return c.ret;
}

int cpu_call_prepare_cpu(unsigned int cpu)
{
	multi_call_data* cfd = &multi_call[cpu];
	cpumask_clear(&cfd->targets);
	cpumask_clear(&cfd->to_interrupt);
	if (cfd->records)
		return 0;
	// Aligned to a record's size, so that no record straddles two lines.
	constexpr size_t align = alignof(cpu_call_record);
	cfd->records_block = kzalloc(nr_cpu_ids * sizeof(cpu_call_record) + align - 1, GFP_KERNEL);
	if (!cfd->records_block)
		return -ENOMEM;
	unsigned long at = (reinterpret_cast<unsigned long>(cfd->records_block) + align - 1) & ~(align - 1);
	cfd->records = reinterpret_cast<cpu_call_record*>(at);
	return 0;
}

int cpu_call_dead_cpu(unsigned int cpu)
{
	kfree(multi_call[cpu].records_block);
	multi_call[cpu].records_block = nullptr;
	multi_call[cpu].records = nullptr;
	return 0;
}

int cpu_call_dying_cpu(unsigned int cpu)
{
	(void)cpu;
	// Nothing queued before the CPU went down may be lost.
	cpu_call_flush_queue(false);
	irq_work_run();
	return 0;
}

// The boot CPU's records, before any other CPU can be asked to run anything.
static int __init cpu_call_setup()
{
	return cpu_call_prepare_cpu(smp_processor_id());
}
early_initcall(cpu_call_setup);

} // namespace tarvo
