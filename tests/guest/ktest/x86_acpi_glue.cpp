// The ACPI platform glue on QEMU's own tables: the SCI's GSI becomes its
// interrupt through the interrupt model in use, the timer's ISA line finds
// the GSI its override gives, and the "acpi=" flags the interpreter reads.
#include <asm/acpi.h>
#include <tarvo/printk.h>

#include "ktest.h"

using namespace tarvo;

KTEST(x86_acpi_glue)
{
	unsigned int irq = 0;
	KEXPECT(acpi_gsi_to_irq(9, &irq) == 0);
	KEXPECT(irq == 9);
	u32 gsi = 0;
	KEXPECT(isa_irq_gsi_lookup(4, &gsi) == 0 && gsi == 4);
	KEXPECT(isa_irq_gsi_lookup(16, &gsi) == -1);
	if (acpi_irq_routing_model == 1) {
		// QEMU's override sends the timer's line 0 to GSI 2.
		KEXPECT(isa_irq_gsi_lookup(0, &gsi) == 0 && gsi == 2);
	}
	KEXPECT(acpi_root_pointer_get() != 0 || acpi_disabled);
	pr_info("acpi glue: model %d, copy_dsdt %d, nocmcff %d\n", acpi_irq_routing_model, acpi_copy_dsdt,
		acpi_ignore_cmci_ff);
}
