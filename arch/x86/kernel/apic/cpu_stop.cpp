// Stopping the other CPUs (at shutdown and panic), taking the calling CPU's
// interrupts away when it goes offline, and the NMI backtrace sender.
#include <asm/apic.h>
#include <asm/cpu_offline.h>
#include <asm/hw_irq.h>
#include <asm/idle.h>
#include <asm/irq_stats.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <tarvo/cpumask.h>
#include <tarvo/delay.h>
#include <tarvo/init.h>
#include <tarvo/irq.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>
#include <tarvo/reboot.h>
#include <tarvo/smp.h>
#include <tarvo/spinlock.h>

namespace tarvo {

static int stop_owner_cpu = -1;
static cpumask cpus_to_stop; // bits cleared by the stopping CPUs (atomic)
static bool smp_no_nmi_ipi;

static unsigned int cpus_left()
{
	return cpumask_weight(&cpus_to_stop);
}

static int stop_nmi_handler(unsigned int, pt_regs*)
{
	if (!cpumask_test_cpu(smp_processor_id(), &cpus_to_stop))
		return 0;
	cpumask_clear_cpu(smp_processor_id(), &cpus_to_stop);
	for (;;)
		asm volatile("cli; hlt");
}

// The reboot vector's end: this CPU leaves the stop mask and halts for good.
void stop_this_cpu_halt()
{
	cpumask_clear_cpu(smp_processor_id(), &cpus_to_stop);
	cpu_stop_here();
}

void smp_stop_others(bool wait)
{
	if (reboot_force)
		return;
	int expected = -1;
	if (!__atomic_compare_exchange_n(&stop_owner_cpu, &expected, static_cast<int>(smp_processor_id()), false,
					 __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return;

	cpus_to_stop = *cpu_online_mask;
	cpumask_clear_cpu(smp_processor_id(), &cpus_to_stop);
	if (cpus_left()) {
		apic_calls.send_IPI_others(REBOOT_VECTOR);
		for (int i = 0; i < 1000000 && cpus_left(); i++)
			udelay(1);
	}
	if (cpus_left() && !smp_no_nmi_ipi) {
		static nmi_action stop_action = { {}, stop_nmi_handler, 0, NMI_FLAG_FIRST, "smp_stop" };
		if (!__register_nmi_handler(NMI_LOCAL, &stop_action)) {
			pr_emerg("Shutting down cpus with NMI\n");
			unsigned int cpu;
			for_each_cpu(cpu, &cpus_to_stop)
				apic_calls.send_IPI_one(cpu, NMI_VECTOR);
		}
		for (int i = 0; cpus_left() && (wait || i < 10000); i++)
			udelay(1);
	}

	unsigned long flags;
	local_irq_save(flags);
	lapic_disable();
	local_irq_restore(flags);
	cpumask_clear(&cpus_to_stop);
}

static int nonmi_ipi_param(char*)
{
	smp_no_nmi_ipi = true;
	return 1;
}
__setup("nonmi_ipi", nonmi_ipi_param);

void ipi_raise_nmi_backtrace(const cpumask* mask) { apic_calls.send_IPI_mask(mask, NMI_VECTOR); }

// --- A CPU going offline ----------------------------------------------------------------

void irq_vectors_fixup_offline()
{
	irq_migrate_all_off_this_cpu();
	// Interrupts still pending at the local APIC arrive meanwhile.
	local_irq_enable();
	mdelay(1);
	local_irq_disable();

	irq_desc** table = vector_table_of(smp_processor_id());
	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		irq_desc* desc = table[vector];
		if (!desc || vector_is_marker(desc))
			continue;
		if (apic_read(APIC_IRR + APIC_VECTOR_TO_REG_OFFSET(vector)) & APIC_VECTOR_TO_BIT(vector)) {
			spin_lock(&desc->lock);
			irq_chip* chip = irq_desc_get_chip(desc);
			if (chip->retrigger) {
				chip->retrigger(irq_desc_get_irq_data(desc));
				table[vector] = VECTOR_RETRIGGERED;
			}
			spin_unlock(&desc->lock);
		}
		if (table[vector] != VECTOR_RETRIGGERED)
			table[vector] = VECTOR_UNUSED;
	}
}

static int ipi_shorthand_report()
{
	pr_info("IPI shorthand broadcast: %s\n", ipi_shorthand_off ? "disabled" : "enabled");
	return 0;
}
late_initcall(ipi_shorthand_report);

} // namespace tarvo
