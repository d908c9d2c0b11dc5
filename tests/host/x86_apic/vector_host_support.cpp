// Host stand-ins around the vector domain: the per-CPU tables as plain
// arrays, a local APIC with a request register the tests set, an APIC
// driver giving each CPU its own APIC ID, and cleanup lists without timers.
#include "vector_host_support.h"

#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <tarvo/irqflags.h>
#include <tarvo/list.h>
#include <tarvo/percpu.h>

namespace {

tarvo::irq_desc* tables[tarvo::NR_CPUS][tarvo::NR_VECTORS];
tarvo::u32 irr[8];
tarvo::list_links cleanup_lists[tarvo::NR_CPUS];
bool lists_ready;

void lists_init()
{
	if (lists_ready)
		return;
	for (auto& l : cleanup_lists)
		tarvo::INIT_LIST_HEAD(&l);
	lists_ready = true;
}

} // namespace

namespace vector_host {

tarvo::u32 apicid_of(unsigned int cpu) { return cpu * 2 + 1; }

void irr_set(unsigned int vector, bool pending)
{
	if (pending)
		irr[vector / 32] |= 1u << (vector % 32);
	else
		irr[vector / 32] &= ~(1u << (vector % 32));
}

unsigned int cleanups_queued(unsigned int cpu)
{
	lists_init();
	unsigned int n = 0;
	for (tarvo::list_links* p = cleanup_lists[cpu].next; p != &cleanup_lists[cpu]; p = p->next)
		n++;
	return n;
}

bool run_cleanup(unsigned int cpu, bool check_irr)
{
	lists_init();
	unsigned long flags;
	local_irq_save(flags);
	tarvo::vector_lock_take();
	bool stayed = tarvo::vector_cleanup_run(&cleanup_lists[cpu], check_irr);
	tarvo::vector_lock_drop();
	local_irq_restore(flags);
	return stayed;
}

void reset()
{
	for (auto& w : irr)
		w = 0;
}

} // namespace vector_host

namespace tarvo {

irq_desc** vector_table_of(unsigned int cpu) { return tables[cpu]; }

void vector_cleanup_queue(unsigned int cpu, list_links* node)
{
	lists_init();
	list_add(node, &cleanup_lists[cpu]);
}

bool vector_cleanup_offline(unsigned int cpu)
{
	lists_init();
	(void)vector_cleanup_run(&cleanup_lists[cpu], false);
	return !list_empty(&cleanup_lists[cpu]);
}

static u32 dest_of(unsigned int cpu) { return vector_host::apicid_of(cpu); }
static void no_eoi() {}
static u32 host_apic_read(u32 reg)
{
	if (reg >= APIC_IRR && reg < APIC_IRR + 0x80)
		return irr[(reg - APIC_IRR) / 0x10];
	return 0;
}
static void send_one(unsigned int, unsigned int) {}

static const apic_driver host_apic = { .dest_apicid_of = dest_of, .apic_id_limit = 0xfe, .name = "host" };
const apic_driver* apic = &host_apic;
apic_call_table apic_calls = { .eoi = no_eoi, .read = host_apic_read, .send_IPI_one = send_one };
bool apic_is_disabled;

static void pic_nothing(unsigned int) {}
const legacy_pic_ops default_legacy_pic = { .nr_legacy_irqs = 16, .mask = pic_nothing, .unmask = pic_nothing };
const legacy_pic_ops* legacy_pic = &default_legacy_pic;

unsigned long ioapic_legacy_irqs;
bool ioapic_disabled = true;
int nr_ioapics;
int ioapic_early_init() { return 0; }
bool idt_system_vector_used(unsigned int vector) { return vector >= 0xec; }

} // namespace tarvo

#include <tarvo/timer.h>

namespace tarvo {

// The spurious-line poll timer of the core is never due here.
int mod_timer(timer_list*, unsigned long) { return 0; }

} // namespace tarvo
