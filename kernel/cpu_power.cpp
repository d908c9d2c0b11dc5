// The CPUs across a machine's power transitions: every CPU but one taken
// down before suspend and brought back after it, every CPU but one taken
// down for good before reboot or power-off, and hot-plug requests held off
// while a suspend or hibernation is being prepared.
#include <tarvo/bug.h>
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/seams/device.h>
#include <tarvo/suspend.h>

#include "cpuhp_internal.h"

namespace tarvo {

// The CPUs the last freeze took down, which the thaw brings back.
static cpumask frozen_cpu_mask; // cpu_updown_mutex

static bool is_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }

static bool wakeup_pending() { return pm_wakeup_pending && pm_wakeup_pending(); }

// The CPU that stays: the one asked for when online, else the first online
// one; for a freeze (-1) the first online CPU that keeps the timers.
static unsigned int primary_cpu(int asked)
{
	unsigned int first = cpumask_first(cpu_online_mask);
	if (asked < 0) {
		if (cpumask_test_cpu(first, housekeeping_cpumask(HK_TYPE_TIMER)))
			return first;
		unsigned int hk = cpumask_first_and(cpu_online_mask, housekeeping_cpumask(HK_TYPE_TIMER));
		return hk < nr_cpu_ids ? hk : first;
	}
	unsigned int cpu = static_cast<unsigned int>(asked);
	return cpu < nr_cpu_ids && is_online(cpu) ? cpu : first;
}

int cpu_freeze_others(int primary)
{
	cpu_updown_begin();
	unsigned int keep = primary_cpu(primary);
	cpumask_clear(&frozen_cpu_mask);
	pr_info("Disabling non-boot CPUs ...\n");
	int err = 0;
	for (int c = static_cast<int>(nr_cpu_ids) - 1; c >= 0; c--) {
		unsigned int cpu = static_cast<unsigned int>(c);
		if (cpu == keep || !is_online(cpu))
			continue;
		if (wakeup_pending()) {
			pr_info("Wakeup pending. Abort CPU freeze\n");
			err = -EBUSY;
			break;
		}
		err = cpu_take_down_locked(cpu, true, CPUHP_OFFLINE);
		if (err) {
			pr_err("Error taking CPU%d down: %d\n", c, err);
			break;
		}
		cpumask_set_cpu(cpu, &frozen_cpu_mask);
	}
	if (!err)
		BUG_ON(num_online_cpus() > 1);
	else
		pr_err("Non-boot CPUs are not disabled\n");
	// The caller thaws after a failure too.
	cpu_hotplug_block_count++;
	cpu_updown_end();
	return err;
}

void cpu_thaw_others()
{
	cpu_updown_begin();
	if (!WARN_ONCE(!cpu_hotplug_block_count, "Unbalanced cpu hotplug enable\n"))
		cpu_hotplug_block_count--;
	if (!cpumask_empty(&frozen_cpu_mask)) {
		pr_info("Enabling non-boot CPUs ...\n");
		unsigned int cpu;
		for_each_cpu(cpu, &frozen_cpu_mask) {
			int err = cpu_bring_up_locked(cpu, true, CPUHP_ONLINE);
			if (!err)
				pr_info("CPU%u is up\n", cpu);
			else
				pr_warn("Error taking CPU%u up: %d\n", cpu, err);
		}
		cpumask_clear(&frozen_cpu_mask);
	}
	cpu_updown_end();
}

void cpu_shutdown_others(unsigned int primary)
{
	cpu_updown_begin();
	unsigned int keep = primary_cpu(static_cast<int>(primary));
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		if (cpu == keep)
			continue;
		int err = cpu_take_down_elsewhere(cpu, CPUHP_OFFLINE);
		if (err) {
			pr_err("Failed to offline CPU%u - error=%d", cpu, err);
			break;
		}
	}
	BUG_ON(num_online_cpus() > 1);
	// Nothing brings them back: hot-plug stays blocked.
	cpu_hotplug_block_count++;
	cpu_updown_end();
}

int cpu_hibernate_up(unsigned int cpu)
{
	if (is_online(cpu))
		return 0;
	pr_info("Hibernated on a CPU that is offline! Bringing CPU up.\n");
	int err = cpu_bring_up(cpu, CPUHP_ONLINE);
	if (err)
		pr_err("Failed to bring hibernate-CPU up!\n");
	return err;
}

// No CPU comes or goes between preparing a suspend or hibernation and
// coming back from it.
static int cpu_pm_event(notifier_block*, unsigned long event, void*)
{
	switch (event) {
	case PM_HIBERNATION_PREPARE:
	case PM_SUSPEND_PREPARE:
		cpu_hotplug_disable();
		return NOTIFY_OK;
	case PM_POST_HIBERNATION:
	case PM_POST_SUSPEND:
		cpu_hotplug_enable();
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

static notifier_block cpu_pm_nb = { .notifier_call = cpu_pm_event, .next = nullptr, .priority = 0 };

static int cpu_pm_notifier_init() { return register_pm_notifier(&cpu_pm_nb); }
core_initcall(cpu_pm_notifier_init);

} // namespace tarvo
