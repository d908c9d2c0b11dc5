// The vector domain in the running kernel: reservations until activation,
// vectors from the bit matrix, the vector table entry of an interrupt,
// refusals (the legacy cascade, moving an interrupt never activated), the
// firmware names the domain serves, and release.
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <tarvo/irq_matrix.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqdomain.h>
#include <tarvo/irqflags.h>
#include <tarvo/msi.h>

#include "ktest.h"

namespace tarvo {
namespace {

// The online CPU of a local APIC id, or nr_cpu_ids.
unsigned int cpu_of_apicid(u32 apicid)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpumask_test_cpu(cpu, cpu_online_mask) && x86_cpu_to_apicid[cpu] == apicid)
			return cpu;
	return nr_cpu_ids;
}

KTEST(x86_vector_domain)
{
	unsigned int before = irq_matrix_available(vector_matrix, false);
	x86_alloc_info info;
	x86_alloc_info_init(&info, nullptr);
	int virq = irq_domain_alloc_irqs(x86_vector_domain, 1, -1, &info);
	KEXPECT(virq > 0);
	if (virq <= 0)
		return;
	irq_data* d = irq_domain_get_irq_data(x86_vector_domain, static_cast<unsigned int>(virq));
	irq_cfg* cfg = irqd_cfg(d);
	// Reserved, not assigned: the placeholder vector, nothing taken.
	KEXPECT(cfg->vector == MANAGED_IRQ_SHUTDOWN_VECTOR);
	KEXPECT(irq_matrix_reserved(vector_matrix) >= 1);
	KEXPECT(irq_matrix_available(vector_matrix, false) == before);

	// Moving an interrupt that was never activated is refused.
	KEXPECT(d->chip->set_affinity(d, cpu_online_mask, false) == -5);

	// Activation in reserve mode still gives no vector; a real one does.
	KEXPECT(irq_domain_activate_levels(d, true) == 0);
	KEXPECT(cfg->vector == MANAGED_IRQ_SHUTDOWN_VECTOR);
	irq_domain_deactivate_levels(d);
	KEXPECT(irq_domain_activate_levels(d, false) == 0);
	KEXPECT(cfg->vector >= FIRST_EXTERNAL_VECTOR && cfg->vector < FIRST_SYSTEM_VECTOR);
	// On the online CPU the matrix chose, not necessarily this one.
	unsigned int cpu = cpu_of_apicid(cfg->dest_apicid);
	KEXPECT(cpu < nr_cpu_ids);
	if (cpu >= nr_cpu_ids)
		return;
	KEXPECT(per_cpu(vector_irq, cpu)[cfg->vector] == irq_desc_lookup(static_cast<unsigned int>(virq)));
	KEXPECT(irq_matrix_available(vector_matrix, false) == before - 1);
	// Its CPU is in the new mask: the vector stays.
	unsigned int vector = cfg->vector;
	KEXPECT(d->chip->set_affinity(d, cpu_online_mask, false) == 0);
	KEXPECT(cfg->vector == vector);

	// The MSI message carries the vector and the destination.
	msi_msg msg;
	vector_compose_msi_msg(d, &msg);
	KEXPECT(msg.data == vector);
	KEXPECT(x86_msi_msg_get_destid(&msg, false) == cfg->dest_apicid);

	irq_domain_deactivate_levels(d);
	KEXPECT(per_cpu(vector_irq, cpu)[vector] == VECTOR_SHUTDOWN);
	irq_domain_free_irqs(static_cast<unsigned int>(virq), 1);
	KEXPECT(irq_matrix_available(vector_matrix, false) == before);
}

// Interrupts allocated with a mask get their vector at once.
KTEST(x86_vector_domain_mask)
{
	x86_alloc_info info;
	x86_alloc_info_init(&info, cpu_online_mask);
	int virq = irq_domain_alloc_irqs(x86_vector_domain, 2, -1, &info);
	KEXPECT(virq > 0);
	if (virq <= 0)
		return;
	irq_cfg* a = irq_cfg_of(static_cast<unsigned int>(virq));
	irq_cfg* b = irq_cfg_of(static_cast<unsigned int>(virq + 1));
	KEXPECT(a->vector >= FIRST_EXTERNAL_VECTOR && a->vector < FIRST_SYSTEM_VECTOR);
	// Two interrupts never share a vector on one CPU.
	KEXPECT(b->vector != a->vector || b->dest_apicid != a->dest_apicid);
	irq_domain_free_irqs(static_cast<unsigned int>(virq), 2);
}

KTEST(x86_vector_domain_refusals)
{
	// The legacy cascade never gets a vector.
	x86_alloc_info info;
	x86_alloc_info_init(&info, nullptr);
	info.flags = X86_IRQ_ALLOC_LEGACY;
	KEXPECT(__irq_domain_alloc_irqs(x86_vector_domain, 2, 1, -1, &info, true, nullptr) < 0);

	fwnode_handle* io = irq_domain_alloc_named_id_fwnode("IO-APIC", 12);
	irq_fwspec spec = {};
	spec.fwnode = io;
	spec.param_count = 1;
	spec.param[0] = 12;
	KEXPECT(vector_fwspec_is_ioapic(&spec));
	KEXPECT(!vector_fwspec_is_hpet(&spec));
	spec.param[0] = 1;
	KEXPECT(!vector_fwspec_is_ioapic(&spec));
	spec.param[0] = 12;
	spec.param_count = 2;
	KEXPECT(!vector_fwspec_is_ioapic(&spec));
	irq_domain_free_fwnode(io);
}

} // namespace
} // namespace tarvo
