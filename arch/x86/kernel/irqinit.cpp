// The interrupt step of start-up and the x86 time start-up glue: legacy
// lines on their vectors, the interrupt stack, the 8259, the device gates
// and the IDT seal; later the interrupt mode (PIC, virtual wire or
// symmetric I/O with the IO-APIC) around the boot timer.
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/irq_stats.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <tarvo/bug.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqdesc.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>

namespace tarvo {

unsigned int irq_dynirq_lower_bound(unsigned int from)
{
	return static_cast<unsigned int>(dynirq_lower_bound(static_cast<int>(from)));
}

int irq_arch_probe_count()
{
	int cpus = static_cast<int>(nr_cpu_ids);
	if (nr_irqs > 256 * cpus)
		nr_irqs = 256 * cpus;
	int legacy = static_cast<int>(NR_IRQS_LEGACY);
	int want = static_cast<int>(gsi_top) + legacy + 8 * cpus;
	want += gsi_top <= NR_IRQS_LEGACY ? 8 * cpus : 16 * static_cast<int>(gsi_top);
	if (nr_irqs > want)
		nr_irqs = want;
	return legacy_pic->probe();
}

// The 8259's lines with level flow handlers until the IO-APIC takes them.
static void legacy_irqs_init()
{
	lapic_bsp_virtual_wire();
	legacy_pic->init(0);
	for (int irq = 0; irq < nr_legacy_irqs(); irq++) {
		irq_set_chip_and_handler(static_cast<unsigned int>(irq), legacy_pic->chip, handle_level_irq);
		irq_set_status_flags(static_cast<unsigned int>(irq), IRQ_LEVEL);
	}
}

static irq_result_t no_action(unsigned int, void*) { return IRQ_NONE; }

void irq_init()
{
	vector_legacy_init_boot_cpu();
	BUG_ON(irq_stack_map(0));
	legacy_irqs_init();
	idt_init_device_gates();
	vector_assign_system_vectors();
	if (!acpi_ioapic_found && nr_legacy_irqs())
		if (request_irq(PIC_CASCADE_IR, no_action, IRQ_REQ_NO_THREAD, "cascade", nullptr))
			pr_err("%s: request_irq() failed\n", "cascade");
}

void x86_msi_parent_setup();
void lapic_setup_boot_timer();
irq_result_t legacy_timer_interrupt(unsigned int irq, void* dev);

// The timer interrupt's request flags: timer, no balancing, polled, no
// suspend, no threading, conditional one-shot.
constexpr unsigned int TIMER_IRQ_FLAGS = 0x215a00;

void timer_init_default()
{
	if (!hpet_setup() && !pit_timer_init())
		return;
	if (request_irq(0, legacy_timer_interrupt, TIMER_IRQ_FLAGS, "timer", nullptr))
		pr_info("Failed to register legacy timer interrupt\n");
}

// The global tick first (HPET, else PIT), with interrupt 0 as "timer";
// then the interrupt mode, whose IO-APIC set-up checks that very tick.
void time_init_late()
{
	lapic_irq_mode_choose();
	timer_init_default();
	lapic_irq_mode_setup();
	x86_msi_parent_setup();
	lapic_setup_boot_timer();
	tsc_start();
}

} // namespace tarvo
