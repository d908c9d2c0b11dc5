// Global system interrupts (GSIs) for the processor-neutral ACPI code:
// turned into interrupt numbers through the PIC or the IO-APICs (the
// hooks switch when the IO-APIC model is chosen), and the GSI of a legacy
// ISA line.
#include <asm/acpi.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <tarvo/errno.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>

namespace tarvo {

// Serialises every GSI mapping and removal (the mapping may sleep).
static DEFINE_MUTEX(acpi_ioapic_mutex);

// PIC model: the interrupt number is the GSI; a level-triggered line gets
// its bit in the edge/level control register.
static int gsi_register_pic(void*, u32 gsi, int trigger, int)
{
	if (trigger == ACPI_GSI_LEVEL && gsi < 16)
		elcr_set_level_irq(gsi);
	return static_cast<int>(gsi);
}

int gsi_register_ioapic(void*, u32 gsi, int trigger, int polarity)
{
	MutexGuard guard(acpi_ioapic_mutex);
	// No PCI bus is driven here, so no caller passes a PCI device and no
	// firmware interrupt entry is recorded for "update_mptable".
	return acpi_register_gsi_ioapic(gsi, trigger != ACPI_GSI_EDGE, polarity != ACPI_GSI_ACTIVE_HIGH);
}

void gsi_unregister_ioapic(u32 gsi)
{
	MutexGuard guard(acpi_ioapic_mutex);
	int irq = ioapic_map_gsi(gsi, 0, nullptr);
	if (irq > 0)
		ioapic_unmap_irq(static_cast<unsigned int>(irq));
}

gsi_register_fn gsi_register_hook = gsi_register_pic;
gsi_unregister_fn gsi_unregister_hook;

void acpi_gsi_hooks_pic()
{
	gsi_register_hook = gsi_register_pic;
	gsi_unregister_hook = nullptr;
}

void acpi_gsi_hooks_ioapic()
{
	gsi_register_hook = gsi_register_ioapic;
	gsi_unregister_hook = gsi_unregister_ioapic;
}

int acpi_register_gsi(void* dev, u32 gsi, int trigger, int polarity)
{
	return gsi_register_hook(dev, gsi, trigger, polarity);
}

void acpi_unregister_gsi(u32 gsi)
{
	if (gsi_unregister_hook)
		gsi_unregister_hook(gsi);
}

int acpi_gsi_to_irq(u32 gsi, unsigned int* irq)
{
	if (acpi_irq_routing_model == 0) {
		*irq = gsi;
		return 0;
	}
	bool level, active_low;
	int err = ioapic_irq_get_override(gsi, &level, &active_low);
	if (err < 0)
		return err;
	int got = acpi_register_gsi(nullptr, gsi, level ? ACPI_GSI_LEVEL : ACPI_GSI_EDGE,
				    active_low ? ACPI_GSI_ACTIVE_LOW : ACPI_GSI_ACTIVE_HIGH);
	if (got < 0)
		return got;
	*irq = static_cast<unsigned int>(got);
	return 0;
}

int isa_irq_gsi_lookup(int isa_irq, u32* gsi)
{
	if (isa_irq < 0 || isa_irq >= nr_legacy_irqs() || isa_irq >= 16 || legacy_irq_gsi[isa_irq] < 0)
		return -1;
	*gsi = static_cast<u32>(legacy_irq_gsi[isa_irq]);
	return 0;
}

} // namespace tarvo
