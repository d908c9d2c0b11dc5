// Moving interrupts: deferred moves done while the line is masked, moving
// everything off a CPU that goes offline, and bringing managed interrupts
// back when a CPU of their mask comes online.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/seams/sched.h>

namespace tarvo {

bool irq_fixup_move_pending(irq_desc* desc, bool force_clear)
{
	if (!desc_state_test(desc, IRQ_STATE_MOVE_PENDING))
		return false;
	if (!cpumask_intersects(&desc->pending_affinity, cpu_online_mask)) {
		desc_state_clear(desc, IRQ_STATE_MOVE_PENDING);
		return false;
	}
	if (force_clear)
		desc_state_clear(desc, IRQ_STATE_MOVE_PENDING);
	return true;
}

void irq_move_masked_irq(irq_data* d)
{
	irq_desc* desc = desc_of(d);
	if (!desc_state_test(desc, IRQ_STATE_MOVE_PENDING))
		return;
	desc_state_clear(desc, IRQ_STATE_MOVE_PENDING);
	if (WARN_ON(desc_state_test(desc, IRQ_STATE_PER_CPU)))
		return;
	if (cpumask_empty(&desc->pending_affinity) || !desc->top_data.chip->set_affinity)
		return;
	WARN_ON_ONCE(!spin_is_locked(&desc->lock));
	if (cpumask_intersects(&desc->pending_affinity, cpu_online_mask) &&
	    irq_do_set_affinity(&desc->top_data, &desc->pending_affinity, false) == -EBUSY) {
		desc_state_set(desc, IRQ_STATE_MOVE_PENDING); // try again at the next interrupt
		return;
	}
	cpumask_clear(&desc->pending_affinity);
}

void irq_move_pending_irq(irq_data* d)
{
	irq_desc* desc = desc_of(d);
	irq_data* top = &desc->top_data;
	if (desc_disabled(desc))
		return;
	bool masked = desc_masked(desc);
	if (!masked && top->chip->mask)
		top->chip->mask(top);
	irq_move_masked_irq(top);
	if (!masked && top->chip->unmask)
		top->chip->unmask(top);
}

// The dying CPU is already out of the online mask.
static bool needs_fixup(irq_desc* desc, unsigned int cpu)
{
	const cpumask* m = &desc->common.effective_affinity;
	if (cpumask_empty(m))
		m = &desc->common.affinity;
	cpumask others = *m;
	cpumask_clear_cpu(cpu, &others);
	if (!cpumask_empty(&others) && !cpumask_intersects(m, cpu_online_mask)) {
		pr_warn("Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
			static_cast<int>(nr_cpu_ids), cpumask_bits(m), irq_desc_get_irq(desc), cpu);
		return true;
	}
	return cpumask_test_cpu(cpu, m);
}

static void migrate_one(irq_desc* desc, unsigned int cpu)
{
	irq_data* d = &desc->top_data;
	irq_chip* chip = d->chip;
	if (!chip || !chip->set_affinity)
		return;
	vector_force_complete_move(desc);
	if (desc_state_test(desc, IRQ_STATE_PER_CPU) || !desc_state_test(desc, IRQ_STATE_STARTED) ||
	    !needs_fixup(desc, cpu)) {
		(void)irq_fixup_move_pending(desc, false);
		return;
	}

	const cpumask* target = irq_fixup_move_pending(desc, true) ? &desc->pending_affinity : &desc->common.affinity;
	bool mask_chip = !irq_can_move_pcntxt(d) && !desc_masked(desc);
	if (mask_chip && chip->mask)
		chip->mask(d);

	if (!cpumask_intersects(target, cpu_online_mask)) {
		if (desc_state_test(desc, IRQ_STATE_MANAGED)) {
			desc_state_set(desc, IRQ_STATE_MANAGED_DOWN);
			irq_line_stop_deactivate(desc);
			return;
		}
		target = cpu_online_mask; // affinity broken
	}
	int err = irq_do_set_affinity(d, target, false);
	if (err == -ENOSPC && !desc_state_test(desc, IRQ_STATE_MANAGED) && target != cpu_online_mask)
		err = irq_do_set_affinity(d, cpu_online_mask, false);
	if (err) {
		static rate_limit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (__ratelimit(&rs))
			pr_warn("IRQ%u: set affinity failed(%d).\n", d->irq, err);
	}
	if (mask_chip && chip->unmask)
		chip->unmask(d);
}

void irq_migrate_all_off_this_cpu()
{
	unsigned int cpu = smp_processor_id();
	unsigned int irq;
	irq_desc* desc;
	for_each_irq_desc(irq, desc) {
		desc_lock(desc);
		migrate_one(desc, cpu);
		desc_unlock(desc);
	}
}

static bool housekeeping_wants_move(irq_desc* desc, unsigned int cpu)
{
	if (!housekeeping_enabled(HK_TYPE_MANAGED_IRQ))
		return false;
	const cpumask* hk = housekeeping_cpumask(HK_TYPE_MANAGED_IRQ);
	if (cpumask_subset(&desc->common.effective_affinity, hk))
		return false;
	return cpumask_test_cpu(cpu, hk);
}

static void restore_managed(irq_desc* desc, unsigned int cpu)
{
	if (!desc_state_test(desc, IRQ_STATE_MANAGED) || !desc->action ||
	    !cpumask_test_cpu(cpu, &desc->common.affinity) || (desc->core_state & IRQS_PM_SUSPENDED))
		return;
	if (desc_state_test(desc, IRQ_STATE_MANAGED_DOWN))
		(void)irq_line_start(desc, true, false);
	if (!desc_state_test(desc, IRQ_STATE_SINGLE_TARGET) || housekeeping_wants_move(desc, cpu))
		(void)irq_set_affinity_locked(&desc->top_data, &desc->common.affinity, false);
}

int irq_affinity_online_cpu(unsigned int cpu)
{
	irq_tree_lock();
	unsigned int irq;
	irq_desc* desc;
	for_each_irq_desc(irq, desc) {
		spin_lock_irq(&desc->lock);
		restore_managed(desc, cpu);
		spin_unlock_irq(&desc->lock);
	}
	irq_tree_unlock();
	return 0;
}

} // namespace tarvo
