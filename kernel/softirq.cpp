// Softirqs: ten kinds of deferred interrupt work, marked pending per CPU and
// run on that CPU with hard interrupts enabled and further softirq
// processing excluded: on return from the outermost hard interrupt, when
// bottom halves are enabled again, or by the CPU's softirq thread when the
// inline runner gives up. Also the hard-interrupt entry and exit accounting.
#include <tarvo/bug.h>
#include <tarvo/context_tracking.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/lib_services.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/smpboot.h>
#include <tarvo/tick.h>

namespace tarvo {

const char* const softirq_names[NR_SOFTIRQS] = {"HI",	    "TIMER",   "NET_TX", "NET_RX",  "BLOCK",
						"IRQ_POLL", "TASKLET", "SCHED",	 "HRTIMER", "RCU"};

// Written only at start-up.
static softirq_handler_t softirq_handlers[NR_SOFTIRQS];

// Touched only by its own CPU with hard interrupts off (the counters are
// read elsewhere for reports).
struct alignas(64) softirq_cpu_state {
	u16 pending;
	unsigned int counts[NR_SOFTIRQS];
	task_struct* ksoftirqd;
};
static softirq_cpu_state softirq_cpus[NR_CPUS];

static softirq_cpu_state* this_state() { return &softirq_cpus[smp_processor_id()]; }

// The inline runner stops after this many passes or one tick, whichever
// comes first, and leaves the rest to the softirq thread.
constexpr int SOFTIRQ_MAX_RESTART = 10;
constexpr unsigned long SOFTIRQ_MAX_TICKS = 1; // 2 ms rounded up to ticks

bool in_hardirq() { return hardirq_count() != 0; }
bool in_nmi() { return nmi_count() != 0; }
bool in_serving_softirq() { return (softirq_count() & SOFTIRQ_RUNNING_UNIT) != 0; }

void softirq_register_handler(unsigned int index, softirq_handler_t handler) { softirq_handlers[index] = handler; }

unsigned int softirq_pending() { return READ_ONCE(this_state()->pending); }
unsigned int ksoftirqd_has_work(unsigned int cpu) { return READ_ONCE(softirq_cpus[cpu].pending); }
unsigned int softirq_stat(unsigned int cpu, unsigned int index) { return READ_ONCE(softirq_cpus[cpu].counts[index]); }

void softirq_mark_pending(unsigned int index) { this_state()->pending |= static_cast<u16>(1U << index); }

void softirq_wake_thread()
{
	task_struct* t = this_state()->ksoftirqd;
	if (t)
		wake_up_process(t);
}

void softirq_raise_irqoff(unsigned int index)
{
	softirq_mark_pending(index);
	// In interrupt context the interrupt's exit runs it.
	if (!in_interrupt())
		softirq_wake_thread();
}

void raise_softirq_irqsave(unsigned int index)
{
	unsigned long flags;
	local_irq_save(flags);
	softirq_raise_irqoff(index);
	local_irq_restore(flags);
}

// A handler must leave the counter as it found it; one that does not is
// reported and the counter repaired, keeping the need-reschedule bit.
static void run_handler(unsigned int nr)
{
	softirq_handler_t handler = softirq_handlers[nr];
	this_state()->counts[nr]++;
	if (WARN_ONCE(!handler, "softirq %u %s raised without a handler\n", nr, softirq_names[nr]))
		return;
	unsigned int before = static_cast<unsigned int>(preempt_count()) & ~PREEMPT_NEED_RESCHED;
	handler();
	unsigned int after = static_cast<unsigned int>(preempt_count()) & ~PREEMPT_NEED_RESCHED;
	if (after != before) {
		pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
		       softirq_names[nr], reinterpret_cast<void*>(handler), before, after);
		preempt_count_add(static_cast<int>(before) - static_cast<int>(after));
	}
}

// Hard interrupts off on entry and exit.
static void softirq_run(bool from_thread)
{
	unsigned long end = jiffies + SOFTIRQ_MAX_TICKS;
	int restart = SOFTIRQ_MAX_RESTART;
	unsigned int* task_flags = current_task_flags();
	unsigned int saved_flags = *task_flags;
	*task_flags &= ~TF_MEMALLOC;

	unsigned int pending = softirq_pending();
	preempt_count_add(SOFTIRQ_RUNNING_UNIT);
	for (;;) {
		this_state()->pending = 0;
		local_irq_enable();
		for (unsigned int bits = pending; bits; bits &= bits - 1)
			run_handler(static_cast<unsigned int>(__builtin_ctz(bits)));
		if (from_thread)
			rcu_softirq_qs();
		local_irq_disable();

		pending = softirq_pending();
		if (!pending)
			break;
		bool in_time = static_cast<long>(READ_ONCE(jiffies) - end) < 0;
		if (in_time && !need_resched() && --restart)
			continue;
		softirq_wake_thread();
		break;
	}
	preempt_count_sub(SOFTIRQ_RUNNING_UNIT);
	WARN_ON_ONCE(in_interrupt());
	*task_flags = (*task_flags & ~TF_MEMALLOC) | (saved_flags & TF_MEMALLOC);
}

static void softirq_run_inline() { softirq_run(false); }

void softirq_run_pending()
{
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (softirq_pending()) {
		if (arch_softirq_on_irq_stack)
			arch_softirq_on_irq_stack(softirq_run_inline);
		else
			softirq_run_inline();
	}
	local_irq_restore(flags);
}

void _local_bh_enable()
{
	WARN_ON_ONCE(in_hardirq());
	preempt_count_sub(SOFTIRQ_DISABLE_UNIT);
}

void __local_bh_enable_ip(unsigned long, unsigned int count)
{
	WARN_ON_ONCE(in_hardirq());
	// Keep preemption off (the last unit) while pending work runs.
	preempt_count_sub(static_cast<int>(count) - 1);
	if (!in_interrupt() && softirq_pending())
		softirq_run_pending();
	preempt_count_sub(1);
}

void irq_enter_count()
{
	preempt_count_add(HARDIRQ_UNIT);
	if (current_is_idle_task() && irq_count() == HARDIRQ_UNIT)
		tick_irq_enter_hook();
}

void irq_enter_hook()
{
	ct_interrupt_enter();
	irq_enter_count();
}

void irq_exit_count()
{
	local_irq_disable();
	preempt_count_sub(HARDIRQ_UNIT);
	if (in_interrupt() || !softirq_pending())
		return;
	if (irq_threads_forced && this_state()->ksoftirqd)
		softirq_wake_thread();
	else
		softirq_run(false);
}

void irq_exit_hook()
{
	irq_exit_count();
	ct_interrupt_exit();
}

void ksoftirqd_run(unsigned int)
{
	local_irq_disable();
	if (softirq_pending()) {
		softirq_run(true);
		local_irq_enable();
		cond_resched();
		return;
	}
	local_irq_enable();
}

static task_struct** ksoftirqd_slot(unsigned int cpu) { return &softirq_cpus[cpu].ksoftirqd; }
static int ksoftirqd_should_run(unsigned int cpu) { return static_cast<int>(ksoftirqd_has_work(cpu)); }

static smp_hotplug_thread ksoftirqd_spec = {
	.thread_slot = ksoftirqd_slot,
	.list = {},
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = ksoftirqd_run,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "ksoftirqd/%u",
};

static int __init ksoftirqd_spawn()
{
	BUG_ON(smpboot_register_percpu_thread(&ksoftirqd_spec));
	return 0;
}
early_initcall(ksoftirqd_spawn);

} // namespace tarvo
