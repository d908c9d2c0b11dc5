// The timer check at IO-APIC set-up: the boot tick (interrupt 0) must
// arrive through the routing chosen for it. Tried in order: the IO-APIC
// pin of ISA interrupt 0, the pin the 8259 is wired to, virtual wire on
// the local APIC's LINT0, and ExtINT; when none delivers ticks the system
// cannot run with the IO-APIC and stops, pointing at "noapic".
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/msr.h>
#include <asm/time.h>
#include <tarvo/init.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqdomain.h>
#include <tarvo/irqflags.h>
#include <tarvo/mutex.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/delay.h>
#include <tarvo/jiffies.h>

namespace tarvo {

bool ioapic_timer_pin1_off;
bool ioapic_no_timer_check;

u64 ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, u64 e);
void ioapic_irq_pin_replace(unsigned int irq, int oldapic, int oldpin, int newapic, int newpin);
void ioapic_pin_unmask_raw(int apic, int pin);
void ioapic_pin_clear_public(int apic, int pin);

static int no_timer_check_param(char*)
{
	ioapic_no_timer_check = true;
	return 1;
}
__setup("no_timer_check", no_timer_check_param);

static unsigned long ticks() { return READ_ONCE(jiffies); }

static u64 rdtsc_now()
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (static_cast<u64>(hi) << 32) | lo;
}

// How long the check waits for a tick with a TSC: 400 ms at 1 GHz, 100 ms
// at 4 GHz; ten ticks and more.
constexpr u64 TIMER_CHECK_TSC_WAIT = 400000000ULL;

// Whether more than 4 ticks pass with interrupts on. With a TSC the wait
// for each tick starts again when one arrives: a dead timer fails after one
// wait as before, while a live one whose ticks come late (an emulator on a
// busy host runs its timers behind its clock) is not taken for dead.
bool ioapic_timer_works()
{
	if (ioapic_no_timer_check)
		return true;
	unsigned long start = ticks();
	local_irq_enable();
	if (boot_cpu_has(X86_FEATURE_TSC)) {
		unsigned long seen = start;
		u64 since = rdtsc_now();
		while (ticks() - start <= 4) {
			unsigned long now = ticks();
			if (now != seen) {
				seen = now;
				since = rdtsc_now();
			} else if (rdtsc_now() - since >= TIMER_CHECK_TSC_WAIT) {
				break;
			}
			cpu_relax();
		}
	} else {
		for (int i = 1; i <= 11 && ticks() - start <= 4; i++)
			for (unsigned long loops = (1UL << i) * 100000; loops; loops--)
				cpu_relax();
	}
	local_irq_disable();
	return ticks() - start > 4;
}

static void reactivate_irq0()
{
	irq_data* d = irq_get_irq_data(0);
	irq_domain_deactivate_levels(d);
	(void)irq_domain_activate_levels(d, false);
}

// Some chipsets need the RTC's periodic interrupt to latch ExtINT
// delivery once: route RTC (ISA 8) as ExtINT for about a second's worth.
static void unlock_extint_logic()
{
	int pin = ioapic_find_isa_pin(8, mp_INT);
	int apic = ioapic_find_isa_apic(8, mp_INT);
	if (pin < 0 || apic < 0) {
		WARN_ONCE(1, "ExtINT unlock: no RTC pin\n");
		return;
	}
	u64 saved = ioapic_read_entry(apic, pin);
	ioapic_pin_clear_public(apic, pin);
	u32 id = apic_read_id();
	u64 e = (IO_APIC_DELIVERY_EXTINT << IO_APIC_DELIVERY_SHIFT) | IO_APIC_DEST_LOGICAL |
		(static_cast<u64>(id & 0xff) << IO_APIC_DEST_SHIFT) | (static_cast<u64>((id >> 8) & 0x7f) << IO_APIC_VIRT_DEST_SHIFT) |
		(saved & IO_APIC_ACTIVE_LOW);
	ioapic_write_entry(apic, pin, e);

	auto cmos_read = [](u8 reg) -> u8 {
		outb(reg, 0x70);
		return inb(0x71);
	};
	auto cmos_write = [](u8 v, u8 reg) {
		outb(reg, 0x70);
		outb(v, 0x71);
	};
	u8 ctrl = cmos_read(0x0b), freq = cmos_read(0x0a);
	cmos_write(static_cast<u8>((freq & 0xf0) | 0x6), 0x0a);
	cmos_write(static_cast<u8>(ctrl | 0x40), 0x0b);
	for (int count = 100; count > 0;) {
		mdelay(10);
		count--;
		if (cmos_read(0x0c) & 0x40)
			count -= 10;
	}
	cmos_write(ctrl, 0x0b);
	cmos_write(freq, 0x0a);
	ioapic_pin_clear_public(apic, pin);
	ioapic_write_entry(apic, pin, saved);
}

void ioapic_timer_check()
{
	if (!global_clock_event)
		return;
	unsigned long flags;
	local_irq_save(flags);
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);

	irq_cfg* cfg = irq_cfg_of(0);
	unsigned int vector = cfg ? cfg->vector : ISA_IRQ_VECTOR(0);
	int pin1 = ioapic_find_isa_pin(0, mp_INT), apic1 = ioapic_find_isa_apic(0, mp_INT);
	int pin2 = ioapic_i8259_pin, apic2 = ioapic_i8259_apic;
	pr_info("..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", vector, apic1, pin1, apic2, pin2);

	bool no_pin1 = false;
	if (pin1 < 0) {
		if (pin2 < 0)
			goto virtual_wire;
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = true;
		if (ioapics[apic1].domain) {
			x86_alloc_info info;
			x86_alloc_info_init(&info, nullptr);
			ioapic_alloc_part* io = ioapic_part(&info);
			io->node = -1;
			io->valid = 1;
			(void)ioapic_map_gsi(ioapics[apic1].gsi_base + static_cast<u32>(pin1), 1, &info);
		}
	} else {
		if (pin2 < 0) {
			pin2 = pin1;
			apic2 = apic1;
		}
		int idx = ioapic_find_irq_entry(apic1, pin1, mp_INT);
		if (idx >= 0 && ioapic_irq_is_level(idx))
			ioapic_pin_unmask_raw(apic1, pin1);
	}

	reactivate_irq0();
	if (ioapic_timer_works()) {
		if (ioapic_timer_pin1_off)
			ioapic_pin_clear_public(0, pin1);
		goto out;
	}
	ioapic_pin_clear_public(apic1, pin1);
	if (!no_pin1)
		pr_err("..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

	pr_info("...trying to set up timer (IRQ0) through the 8259A ...\n");
	pr_info("..... (found apic %d pin %d) ...\n", apic2, pin2);
	ioapic_irq_pin_replace(0, apic1, pin1, apic2, pin2);
	reactivate_irq0();
	legacy_pic->unmask(0);
	if (ioapic_timer_works()) {
		pr_info("....... works.\n");
		goto out;
	}
	legacy_pic->mask(0);
	ioapic_pin_clear_public(apic2, pin2);
	pr_info("....... failed.\n");

virtual_wire:
	pr_info("...trying to set up timer as Virtual Wire IRQ...\n");
	irq_set_chip_and_handler_name(0, &lapic_chip, handle_edge_irq, "edge");
	apic_write(APIC_LVT0, APIC_DM_FIXED | vector);
	legacy_pic->unmask(0);
	if (ioapic_timer_works()) {
		pr_info("..... works.\n");
		goto out;
	}
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | vector);
	pr_info("..... failed.\n");

	pr_info("...trying to set up timer as ExtINT IRQ...\n");
	legacy_pic->init(0);
	legacy_pic->make_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	legacy_pic->unmask(0);
	unlock_extint_logic();
	if (ioapic_timer_works()) {
		pr_info("..... works.\n");
		goto out;
	}
	pr_info("..... failed :\n");
	{
		u64 base;
		if (!rdmsr_safe(MSR_IA32_APICBASE, &base) && (base & MSR_IA32_APICBASE_EXTD))
			pr_info("Perhaps problem with the pre-enabled x2apic mode\nTry booting with x2apic and interrupt-remapping disabled in the bios.\n");
	}
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the 'noapic' option.\n");
out:
	local_irq_restore(flags);
}

} // namespace tarvo
