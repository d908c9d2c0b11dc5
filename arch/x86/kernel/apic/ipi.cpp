// Inter-processor interrupts through the xAPIC command register, the
// shorthand policy, and the senders of the system IPIs (reschedule,
// function calls).
#include <asm/apic.h>
#include <asm/irq_stats.h>
#include <asm/irq_vectors.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <asm/processor.h>
#include <tarvo/delay.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>

namespace tarvo {

int ipi_shorthand_off;
static bool ipi_shorthand_on;

void xapic_wait_icr_idle()
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

u32 xapic_wait_icr_idle_bounded()
{
	for (int tries = 0; tries < 1000; tries++) {
		if (!(native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY))
			return 0;
		inc_irq_stat(&irq_cpu_stats::icr_read_retry_count);
		udelay(100);
	}
	return APIC_ICR_BUSY;
}

static void wait_for(unsigned int vector)
{
	if (vector == NMI_VECTOR)
		(void)xapic_wait_icr_idle_bounded();
	else
		xapic_wait_icr_idle();
}

void xapic_send_dest_field(u32 apicid, unsigned int vector, u32 dest_mode)
{
	wait_for(vector);
	native_apic_mem_write(APIC_ICR2, apicid << 24);
	native_apic_mem_write(APIC_ICR, apic_icr_low(vector, dest_mode));
}

void xapic_send_one_phys(unsigned int cpu, unsigned int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	xapic_send_dest_field(x86_cpu_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

static void send_mask(const cpumask* mask, unsigned int vector, bool skip_self)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned int self = smp_processor_id();
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		if (skip_self && cpu == self)
			continue;
		xapic_send_dest_field(x86_cpu_to_apicid[cpu], vector, APIC_DEST_PHYSICAL);
	}
	local_irq_restore(flags);
}

void xapic_send_mask_phys(const cpumask* mask, unsigned int vector) { send_mask(mask, vector, false); }
void xapic_send_mask_others_phys(const cpumask* mask, unsigned int vector) { send_mask(mask, vector, true); }

static void send_shorthand(u32 shorthand, unsigned int vector)
{
	wait_for(vector);
	native_apic_mem_write(APIC_ICR, apic_icr_low(vector, shorthand));
}

void xapic_send_shorthand_others(unsigned int vector) { send_shorthand(APIC_DEST_ALLBUT, vector); }
void xapic_send_shorthand_all(unsigned int vector) { send_shorthand(APIC_DEST_ALLINC, vector); }
void xapic_send_shorthand_self(unsigned int vector) { send_shorthand(APIC_DEST_SELF, vector); }

u64 xapic_read_icr()
{
	return (static_cast<u64>(native_apic_mem_read(APIC_ICR2)) << 32) | native_apic_mem_read(APIC_ICR);
}

void xapic_write_icr(u32 low, u32 id)
{
	unsigned long flags;
	local_irq_save(flags);
	native_apic_mem_write(APIC_ICR2, id << 24);
	native_apic_mem_write(APIC_ICR, low);
	local_irq_restore(flags);
}

// --- Shorthands and the system IPIs ----------------------------------------------------

void apic_update_shorthand()
{
	// Shorthands reach CPUs that were never started too; only use them
	// when every present CPU has been booted.
	ipi_shorthand_on = !ipi_shorthand_off && num_online_cpus() > 1 &&
			   cpumask_weight(cpu_online_mask) == cpumask_weight(cpu_present_mask);
}

void apic_send_IPI_others(unsigned int vector)
{
	if (num_online_cpus() < 2)
		return;
	if (ipi_shorthand_on)
		apic_calls.send_IPI_others(vector);
	else
		apic_calls.send_IPI_mask_others(cpu_online_mask, vector);
}

void ipi_send_reschedule(unsigned int cpu)
{
	if (!cpumask_test_cpu(cpu, cpu_online_mask)) {
		WARN(1, "sched: Unexpected reschedule of offline CPU#%d!\n", cpu);
		return;
	}
	apic_calls.send_IPI_one(cpu, RESCHEDULE_VECTOR);
}

void ipi_send_call_function_single(unsigned int cpu) { apic_calls.send_IPI_one(cpu, CALL_FUNCTION_SINGLE_VECTOR); }

void ipi_send_call_function(const cpumask* mask)
{
	if (ipi_shorthand_on) {
		unsigned int self = smp_processor_id();
		cpumask all = *mask;
		cpumask_set_cpu(self, &all);
		bool covers = true;
		unsigned int cpu;
		for_each_cpu(cpu, cpu_online_mask)
			covers &= cpumask_test_cpu(cpu, &all);
		if (covers) {
			if (cpumask_test_cpu(self, mask))
				apic_calls.send_IPI_everyone(CALL_FUNCTION_VECTOR);
			else if (num_online_cpus() > 1)
				apic_calls.send_IPI_others(CALL_FUNCTION_VECTOR);
			return;
		}
	}
	apic_calls.send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

static int no_ipi_broadcast_param(char* value)
{
	if (value)
		ipi_shorthand_off = static_cast<int>(simple_strtoul(value, nullptr, 0));
	return 1;
}
__setup("no_ipi_broadcast=", no_ipi_broadcast_param);

} // namespace tarvo
