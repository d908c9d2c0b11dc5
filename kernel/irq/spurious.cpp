// Spurious and unhandled interrupts: a line that keeps firing with nobody
// handling it is switched off after 99,900 of 100,000 counted interrupts
// went unhandled, and polled from then on; "irqfixup"/"irqpoll" look for the
// real owner of an unhandled interrupt among the other shared lines.
#include "internal.h"

#include <asm/dumpstack.h>

#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/moduleparam.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>

namespace tarvo {

int irq_fixup_mode;  // 0 off, 1 "irqfixup", 2 "irqpoll"
bool irq_debug_off;  // "noirqdebug"

static int poll_active;		      // atomic: a sweep runs
static unsigned int poll_cpu;	      // the CPU doing it
static int bogus_reports_left = 100; // reports of bogus handler results

constexpr unsigned int WINDOW = 100000;
constexpr unsigned int UNHANDLED_LIMIT = 99900;
constexpr unsigned long UNHANDLED_GAP = 10; // ticks: isolated misses restart the count
constexpr unsigned long POLL_INTERVAL = 10;  // ticks
constexpr int DEFERRED_CHECK = static_cast<int>(0x80000000U);

void irq_report_bad(irq_desc* desc, irq_result_t ret)
{
	unsigned int irq = irq_desc_get_irq(desc);
	if (ret != IRQ_NONE && ret != IRQ_HANDLED && ret != IRQ_WAKE_THREAD && ret != (IRQ_HANDLED | IRQ_WAKE_THREAD))
		pr_err("irq event %d: bogus return value %x\n", static_cast<int>(irq), static_cast<unsigned int>(ret));
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", static_cast<int>(irq));
	dump_stack();
	pr_err("handlers:\n");
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	for (irq_action* a = desc->action; a; a = a->next) {
		pr_err("[<%p>] %ps", reinterpret_cast<void*>(a->handler), reinterpret_cast<void*>(a->handler));
		if (a->thread_fn)
			pr_cont(" threaded [<%p>] %ps", reinterpret_cast<void*>(a->thread_fn),
				reinterpret_cast<void*>(a->thread_fn));
		pr_cont("\n");
	}
	spin_unlock_irqrestore(&desc->lock, flags);
}

bool irq_poll_wait(irq_desc* desc)
{
	if (READ_ONCE(poll_cpu) == smp_processor_id()) {
		WARN_ONCE(true, "irq poll in progress on cpu %d for irq %d\n", static_cast<int>(smp_processor_id()),
			  static_cast<int>(irq_desc_get_irq(desc)));
		return false;
	}
	do {
		desc_unlock(desc);
		while (desc_state_test(desc, IRQ_STATE_IN_PROGRESS))
			cpu_relax();
		desc_lock(desc);
	} while (desc_state_test(desc, IRQ_STATE_IN_PROGRESS));
	return !desc_disabled(desc) && desc->action;
}

// One polling try of a line (interrupts off): runs its handlers as if it
// had fired. True when one of them handled something.
static bool poll_line(irq_desc* desc, bool force)
{
	bool handled = false;
	desc_lock(desc);
	irq_action* action = desc->action;
	if ((desc->status & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED)) || (!force && desc_disabled(desc)) || !action ||
	    !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER_BIT))
		goto out;
	if (desc_state_test(desc, IRQ_STATE_IN_PROGRESS)) {
		desc->core_state |= IRQS_PENDING; // the running instance will repeat
		goto out;
	}
	desc->core_state |= IRQS_POLLING;
	do {
		if (irq_run_actions_unlocked(desc) == IRQ_HANDLED)
			handled = true;
	} while ((desc->core_state & IRQS_PENDING) && desc->action);
	desc->core_state &= ~IRQS_POLLING;
out:
	desc_unlock(desc);
	return handled;
}

static bool claim_poller()
{
	int expected = 0;
	if (!__atomic_compare_exchange_n(&poll_active, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return false;
	WRITE_ONCE(poll_cpu, smp_processor_id());
	return true;
}

static void release_poller()
{
	WRITE_ONCE(poll_cpu, ~0U);
	__atomic_store_n(&poll_active, 0, __ATOMIC_RELEASE);
}

// Tries every other line for the owner of an unhandled interrupt.
static int sweep_misrouted(unsigned int irq)
{
	if (!claim_poller())
		return 0;
	bool found = false;
	unsigned int i;
	irq_desc* desc;
	for_each_irq_desc(i, desc) {
		if (i == 0 || i == irq)
			continue;
		if (poll_line(desc, false))
			found = true;
	}
	release_poller();
	return found ? 1 : 0;
}

void irq_spurious_poll_run()
{
	if (claim_poller()) {
		unsigned int i;
		irq_desc* desc;
		for_each_irq_desc(i, desc) {
			if (i == 0 || !(READ_ONCE(desc->core_state) & IRQS_SPURIOUS_OFF))
				continue;
			unsigned long flags;
			local_irq_save(flags);
			(void)poll_line(desc, true);
			local_irq_restore(flags);
		}
		release_poller();
	}
	irq_spurious_poll_arm(POLL_INTERVAL);
}

// Threads report their verdict later: a line whose primary handlers only
// woke threads is judged at its next interrupt by whether the threads'
// handled count moved in between.
static irq_result_t account_threads(irq_desc* desc, irq_result_t ret, bool* defer)
{
	if (ret == IRQ_WAKE_THREAD) {
		if (!(desc->thread_handled_snapshot & DEFERRED_CHECK)) {
			desc->thread_handled_snapshot |= DEFERRED_CHECK;
			*defer = true;
			return ret;
		}
		int handled = __atomic_load_n(&desc->thread_handled_count, __ATOMIC_RELAXED) | DEFERRED_CHECK;
		if (handled != desc->thread_handled_snapshot) {
			desc->thread_handled_snapshot = handled;
			return IRQ_HANDLED;
		}
		return IRQ_NONE;
	}
	desc->thread_handled_snapshot &= ~DEFERRED_CHECK;
	return ret;
}

void irq_note_interrupt(irq_desc* desc, irq_result_t ret)
{
	if ((desc->core_state & IRQS_POLLING) || (desc->status & IRQ_POLLED))
		return;
	if (ret > (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
		if (bogus_reports_left > 0) {
			bogus_reports_left--;
			irq_report_bad(desc, ret);
		}
		return;
	}
	if (ret & IRQ_WAKE_THREAD) {
		bool defer = false;
		ret = account_threads(desc, ret, &defer);
		if (defer)
			return;
	}

	unsigned int irq = irq_desc_get_irq(desc);
	unsigned long now = READ_ONCE(jiffies);
	if (ret == IRQ_NONE) {
		if (now - desc->last_unhandled > UNHANDLED_GAP)
			desc->unhandled = 1;
		else
			desc->unhandled++;
		desc->last_unhandled = now;
	}

	if (irq_fixup_mode && (ret == IRQ_NONE || (irq_fixup_mode == 2 && (irq == 0 ||
		  (desc->action && (desc->action->flags & IRQ_REQ_POLL)))))) {
		int found = sweep_misrouted(irq);
		if (ret == IRQ_NONE)
			desc->unhandled -= static_cast<u32>(found);
	}

	if (!desc->unhandled)
		return;
	if (++desc->check_count < WINDOW)
		return;
	desc->check_count = 0;
	if (desc->unhandled > UNHANDLED_LIMIT) {
		irq_report_bad(desc, ret);
		pr_emerg("Disabling IRQ #%d\n", static_cast<int>(irq));
		desc->core_state |= IRQS_SPURIOUS_OFF;
		desc->depth++;
		irq_line_disable(desc);
		irq_spurious_poll_arm(POLL_INTERVAL);
	}
	desc->unhandled = 0;
}

static int __init irqfixup_setup(char*)
{
	irq_fixup_mode = 1;
	pr_warn("Misrouted IRQ fixup support enabled.\n");
	pr_warn("This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char*)
{
	irq_fixup_mode = 2;
	pr_warn("Misrouted IRQ fixup and polling support enabled\n");
	pr_warn("This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);

static int __init noirqdebug_setup(char*)
{
	irq_debug_off = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

// The same settings as built-in module parameters.
module_param_named("spurious.", irqfixup, irq_fixup_mode, int, 0644);
module_param_named("spurious.", noirqdebug, irq_debug_off, bool, 0644);

} // namespace tarvo
