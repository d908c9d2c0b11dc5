// Autoprobing: which unclaimed line a device raises. Candidate lines are
// started without a handler; the flow handlers clear IRQS_WAITING on every
// interrupt, so a line that loses it fired.
#include "internal.h"

#include <tarvo/ratelimit.h>
#include <tarvo/async.h>

namespace tarvo {

static DEFINE_MUTEX(irq_probing_lock); // held from probe_irq_on to probe_irq_off/mask

static void sleep_ms(unsigned int ms)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	(void)schedule_timeout(static_cast<long>((ms * HZ + 999) / 1000));
}

static bool probe_candidate(const irq_desc* desc) { return !desc->action && !(desc->status & IRQ_NOPROBE); }

// Calls fn on each line from the highest number down, under its lock.
template <typename Fn>
static void for_each_line_down(Fn fn)
{
	for (int irq = nr_irqs - 1; irq >= 0; irq--) {
		irq_desc* desc = irq_desc_lookup(static_cast<unsigned int>(irq));
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		fn(static_cast<unsigned int>(irq), desc);
		spin_unlock_irq(&desc->lock);
	}
}

template <typename Fn>
static void for_each_line_up(Fn fn)
{
	unsigned int irq;
	irq_desc* desc;
	for_each_irq_desc(irq, desc) {
		spin_lock_irq(&desc->lock);
		fn(irq, desc);
		spin_unlock_irq(&desc->lock);
	}
}

unsigned long probe_irq_on()
{
	async_synchronize_full();
	mutex_lock(&irq_probing_lock);

	// Let long-disabled lines that fire at once show themselves first.
	for_each_line_down([](unsigned int, irq_desc* desc) {
		if (!probe_candidate(desc))
			return;
		if (desc_chip(desc)->set_type)
			(void)desc_chip(desc)->set_type(&desc->top_data, IRQ_TYPE_PROBE);
		(void)irq_line_activate_start(desc, false);
	});
	sleep_ms(20);

	for_each_line_down([](unsigned int, irq_desc* desc) {
		if (!probe_candidate(desc))
			return;
		desc->core_state |= IRQS_AUTODETECT | IRQS_WAITING;
		if (irq_line_activate_start(desc, false))
			desc->core_state |= IRQS_PENDING;
	});
	sleep_ms(100);

	unsigned long mask = 0;
	for_each_line_up([&mask](unsigned int irq, irq_desc* desc) {
		if (!(desc->core_state & IRQS_AUTODETECT))
			return;
		if (!(desc->core_state & IRQS_WAITING)) {
			// Fired with nobody asked: spurious, not a candidate.
			desc->core_state &= ~IRQS_AUTODETECT;
			irq_line_stop(desc);
		} else if (irq < 32) {
			mask |= 1UL << irq;
		}
	});
	return mask;
}

unsigned int probe_irq_mask(unsigned long val)
{
	unsigned int mask = 0;
	for_each_line_up([&mask](unsigned int irq, irq_desc* desc) {
		if (!(desc->core_state & IRQS_AUTODETECT))
			return;
		if (irq < 16 && !(desc->core_state & IRQS_WAITING))
			mask |= 1U << irq;
		desc->core_state &= ~IRQS_AUTODETECT;
		irq_line_stop(desc);
	});
	mutex_unlock(&irq_probing_lock);
	return mask & static_cast<unsigned int>(val);
}

int probe_irq_off(unsigned long)
{
	int found = 0;
	int fired = 0;
	for_each_line_up([&](unsigned int irq, irq_desc* desc) {
		if (!(desc->core_state & IRQS_AUTODETECT))
			return;
		if (!(desc->core_state & IRQS_WAITING)) {
			if (!fired)
				found = static_cast<int>(irq);
			fired++;
		}
		desc->core_state &= ~IRQS_AUTODETECT;
		irq_line_stop(desc);
	});
	mutex_unlock(&irq_probing_lock);
	return fired > 1 ? -found : found;
}

} // namespace tarvo
