// IO-APIC interrupts: register windows, redirection entries under the
// register lock, the pins feeding each interrupt, the chip and the domain
// of each IO-APIC (stacked on the vector domain), the mapping of GSIs and
// PCI pins to interrupts, and the boot set-up.
//
// Lock rules: ioapic_lock (raw, interrupts saved) around every register
// access, the two halves of an entry always under one hold; ioapic_mutex
// around mapping and unmapping pins (taken before the descriptor locks).
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/direct_map.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq_stats.h>
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqdomain.h>
#include <tarvo/memblock.h>
#include <tarvo/msi.h>
#include <tarvo/mutex.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

static DEFINE_SPINLOCK(ioapic_lock);
static DEFINE_MUTEX(ioapic_mutex);
unsigned long ioapic_legacy_irqs; // legacy lines routed through an IO-APIC
bool ioapic_initialized;

// --- Register windows ---------------------------------------------------------------

static unsigned long ioapic_base[MAX_IO_APICS];

static volatile u32* window(unsigned int idx, unsigned int offset)
{
	return reinterpret_cast<volatile u32*>(ioapic_base[idx] + offset);
}

static u32 mmio_read(unsigned int idx, unsigned int reg)
{
	*window(idx, IO_APIC_REG_INDEX) = reg;
	return *window(idx, IO_APIC_REG_DATA);
}

static void mmio_write(unsigned int idx, unsigned int reg, u32 value)
{
	*window(idx, IO_APIC_REG_INDEX) = reg;
	*window(idx, IO_APIC_REG_DATA) = value;
}

static void mmio_eoi(unsigned int idx, u32 vector) { *window(idx, IO_APIC_REG_EOI) = vector; }

static void mmio_map(unsigned int idx, u32 phys)
{
	kernel_map_fixed_slot(FIX_IO_APIC_BASE_0 + idx, phys, __PAGE_KERNEL_IO);
	ioapic_base[idx] = fix_to_virt(FIX_IO_APIC_BASE_0 + idx) + (phys & (PAGE_SIZE - 1));
}

static void mmio_unmap(unsigned int idx)
{
	kernel_set_pte_at(fix_to_virt(FIX_IO_APIC_BASE_0 + idx), 0);
	ioapic_base[idx] = 0;
}

static const ioapic_hw_ops ioapic_mmio_ops = { mmio_read, mmio_write, mmio_eoi, mmio_map, mmio_unmap };
const ioapic_hw_ops* ioapic_hw = &ioapic_mmio_ops;

// --- Redirection entries ----------------------------------------------------------------

static u64 entry_read_locked(int apic, int pin)
{
	u32 lo = io_apic_read(static_cast<unsigned int>(apic), IO_APIC_REDIR_BASE + 2 * pin);
	u32 hi = io_apic_read(static_cast<unsigned int>(apic), IO_APIC_REDIR_BASE + 2 * pin + 1);
	return (static_cast<u64>(hi) << 32) | lo;
}

// High word first: the destination is in place before the vector and the
// mask of the low word take effect.
static void entry_write_locked(int apic, int pin, u64 e)
{
	io_apic_write(static_cast<unsigned int>(apic), IO_APIC_REDIR_BASE + 2 * pin + 1, static_cast<u32>(e >> 32));
	io_apic_write(static_cast<unsigned int>(apic), IO_APIC_REDIR_BASE + 2 * pin, static_cast<u32>(e));
}

struct ioapic_lock_guard {
	unsigned long flags;
	ioapic_lock_guard() { spin_lock_irqsave(&ioapic_lock, flags); }
	~ioapic_lock_guard() { spin_unlock_irqrestore(&ioapic_lock, flags); }
	ioapic_lock_guard(const ioapic_lock_guard&) = delete;
	ioapic_lock_guard& operator=(const ioapic_lock_guard&) = delete;
};

u64 ioapic_read_entry(int apic, int pin)
{
	ioapic_lock_guard g;
	return entry_read_locked(apic, pin);
}

void ioapic_write_entry(int apic, int pin, u64 e)
{
	ioapic_lock_guard g;
	entry_write_locked(apic, pin, e);
}

static void ioapic_mask_entry(int apic, int pin)
{
	ioapic_lock_guard g;
	io_apic_write(static_cast<unsigned int>(apic), IO_APIC_REDIR_BASE + 2 * pin, static_cast<u32>(IO_APIC_MASKED));
	io_apic_write(static_cast<unsigned int>(apic), IO_APIC_REDIR_BASE + 2 * pin + 1, 0);
}

// --- Pins of an interrupt ------------------------------------------------------------------

struct irq_pin_list {
	list_links list;
	int apic;
	int pin;
};

struct ioapic_irq_data {
	list_links irq_2_pin;
	u64 entry;
	bool is_level;
	bool active_low;
	bool isa_irq;
	u32 count;
};

#define for_each_irq_pin(entry, head) \
	for (irq_pin_list* entry = container_of((head).next, irq_pin_list, list); &entry->list != &(head); \
	     entry = container_of(entry->list.next, irq_pin_list, list))

static bool ioapic_add_pin(ioapic_irq_data* data, int node, int apic, int pin)
{
	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry->apic == apic && entry->pin == pin)
			return true;
	auto* entry = static_cast<irq_pin_list*>(kmalloc(sizeof(irq_pin_list), GFP_ATOMIC));
	if (!entry) {
		pr_err("Cannot allocate irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return false;
	}
	entry->apic = apic;
	entry->pin = pin;
	list_add_tail(&entry->list, &data->irq_2_pin);
	return true;
}

static void ioapic_remove_pin(ioapic_irq_data* data, int apic, int pin)
{
	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry->apic == apic && entry->pin == pin) {
			list_del(&entry->list);
			kfree(entry);
			return;
		}
}

static void ioapic_replace_pin(ioapic_irq_data* data, int oldapic, int oldpin, int newapic, int newpin)
{
	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
			return;
		}
	(void)ioapic_add_pin(data, -1, newapic, newpin);
}

// Writes the low word of every pin; the mask path reads back to flush.
static void ioapic_modify_locked(ioapic_irq_data* data, bool masked, bool flush)
{
	if (masked)
		data->entry |= IO_APIC_MASKED;
	else
		data->entry &= ~IO_APIC_MASKED;
	for_each_irq_pin(entry, data->irq_2_pin) {
		io_apic_write(static_cast<unsigned int>(entry->apic), IO_APIC_REDIR_BASE + 2 * entry->pin,
			      static_cast<u32>(data->entry));
		if (flush)
			(void)io_apic_read(static_cast<unsigned int>(entry->apic), IO_APIC_REDIR_BASE + 2 * entry->pin);
	}
}

// --- Explicit end of interrupt ----------------------------------------------------------------

static void ioapic_eoi_pin(int apic, int pin, u32 vector)
{
	if (ioapics[apic].version >= 0x20) {
		ioapic_hw->eoi(static_cast<unsigned int>(apic), vector);
		return;
	}
	// Older IO-APICs clear remote IRR when the pin turns edge-triggered.
	u64 e = entry_read_locked(apic, pin);
	entry_write_locked(apic, pin, (e & ~IO_APIC_LEVEL) | IO_APIC_MASKED);
	entry_write_locked(apic, pin, e);
}

static void ioapic_eoi_all_pins(ioapic_irq_data* data, u32 vector)
{
	ioapic_lock_guard g;
	for_each_irq_pin(entry, data->irq_2_pin)
		ioapic_eoi_pin(entry->apic, entry->pin, vector);
}

// --- The chip ---------------------------------------------------------------------------------

static ioapic_irq_data* data_of(irq_data* d) { return static_cast<ioapic_irq_data*>(d->chip_data); }

static void ioapic_irq_mask(irq_data* d)
{
	ioapic_lock_guard g;
	ioapic_modify_locked(data_of(d), true, true);
}

static void ioapic_irq_unmask(irq_data* d)
{
	ioapic_lock_guard g;
	ioapic_modify_locked(data_of(d), false, false);
}

static unsigned int ioapic_irq_startup(irq_data* d)
{
	bool was_pending = false;
	ioapic_lock_guard g;
	if (d->irq < static_cast<unsigned int>(nr_legacy_irqs())) {
		legacy_pic->mask(d->irq);
		if (legacy_pic->irq_pending(d->irq))
			was_pending = true;
	}
	ioapic_modify_locked(data_of(d), false, false);
	return was_pending;
}

static bool ioapic_remote_irr_set(ioapic_irq_data* data)
{
	ioapic_lock_guard g;
	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry_read_locked(entry->apic, entry->pin) & IO_APIC_REMOTE_IRR)
			return true;
	return false;
}

static void ioapic_level_eoi(irq_data* d)
{
	irq_cfg* cfg = irqd_cfg(d);
	ioapic_irq_data* data = data_of(d);
	vector_complete_move(cfg);

	bool masked = false;
	if (irq_state_test(d, IRQ_STATE_MOVE_PENDING) && !(data->entry & IO_APIC_MASKED)) {
		masked = true;
		ioapic_irq_mask(d);
	}

	u32 vector = cfg->vector;
	u32 tmr = apic_read(APIC_TMR + APIC_VECTOR_TO_REG_OFFSET(vector));
	apic_eoi();
	// A level interrupt delivered as edge leaves remote IRR set.
	if (!(tmr & APIC_VECTOR_TO_BIT(vector))) {
		__atomic_fetch_add(&irq_mis_count, 1, __ATOMIC_RELAXED);
		ioapic_eoi_all_pins(data, vector);
	}

	if (masked) {
		if (!ioapic_remote_irr_set(data))
			irq_move_masked_irq(d);
		if (!irq_state_test(d, IRQ_STATE_DISABLED))
			ioapic_irq_unmask(d);
	}
}

static void ioapic_program_entry_locked(irq_data* d)
{
	ioapic_irq_data* data = data_of(d);
	msi_msg msg;
	if (irq_compose_msi_message(d->parent, &msg))
		return;
	bool masked = data->entry & IO_APIC_MASKED;
	data->entry = ioapic_entry_from_msi(msg.address_lo, msg.data, data->is_level, data->active_low, masked);
	for_each_irq_pin(entry, data->irq_2_pin)
		entry_write_locked(entry->apic, entry->pin, data->entry);
}

static int ioapic_move_affinity(irq_data* d, const cpumask* mask, bool force)
{
	irq_data* parent = d->parent;
	int ret = parent->chip->set_affinity(parent, mask, force);
	if (ret >= 0 && ret != IRQ_SET_DONE) {
		ioapic_lock_guard g;
		ioapic_program_entry_locked(d);
	}
	return ret;
}

static int ioapic_active_state(irq_data* d, int which, bool* state)
{
	if (which != IRQ_LINE_STATE_ACTIVE)
		return -EINVAL;
	*state = false;
	ioapic_lock_guard g;
	for_each_irq_pin(entry, data_of(d)->irq_2_pin) {
		u64 e = entry_read_locked(entry->apic, entry->pin);
		if ((e & IO_APIC_REMOTE_IRR) && (e & IO_APIC_LEVEL))
			*state = true;
	}
	return 0;
}

static irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.startup = ioapic_irq_startup,
	.ack = irq_chip_ack_parent,
	.mask = ioapic_irq_mask,
	.unmask = ioapic_irq_unmask,
	.eoi = ioapic_level_eoi,
	.set_affinity = ioapic_move_affinity,
	.retrigger = irq_chip_retrigger_hierarchy,
	.get_irqchip_state = ioapic_active_state,
	.flags = IRQ_CHIP_SKIP_SET_WAKE | IRQ_CHIP_AFFINITY_PRE_STARTUP,
};

bool irq_chip_is_ioapic(const irq_chip* chip) { return chip == &ioapic_chip; }

// Calls fn for every (IO-APIC, pin) feeding the interrupt.
void ioapic_irq_pins(unsigned int irq, void (*fn)(int apic, int pin, void* arg), void* arg)
{
	irq_data* d = irq_get_irq_data(irq);
	if (!d || d->chip != &ioapic_chip || !d->chip_data)
		return;
	for_each_irq_pin(entry, data_of(d)->irq_2_pin)
		fn(entry->apic, entry->pin, arg);
}

// --- The domain ---------------------------------------------------------------------------------

static int idx_of_domain(irq_domain* domain) { return static_cast<int>(reinterpret_cast<long>(domain->host_data)); }

static void ioapic_register_handler(unsigned int irq, bool level)
{
	if (level) {
		irq_set_status_flags(irq, IRQ_LEVEL);
		__irq_set_handler(irq, handle_fasteoi_irq, false, "fasteoi");
	} else {
		irq_clear_status_flags(irq, IRQ_LEVEL);
		__irq_set_handler(irq, handle_edge_irq, false, "edge");
	}
}

static int ioapic_domain_alloc(irq_domain* domain, unsigned int virq, unsigned int nr_irqs, void* arg)
{
	auto* info = static_cast<x86_alloc_info*>(arg);
	if (!info || nr_irqs > 1)
		return -EINVAL;
	ioapic_alloc_part* io = ioapic_part(info);
	int idx = idx_of_domain(domain);
	int pin = static_cast<int>(io->pin);
	if (irq_find_mapping(domain, static_cast<unsigned long>(pin)))
		return -EEXIST;

	auto* data = static_cast<ioapic_irq_data*>(kzalloc(sizeof(ioapic_irq_data), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	int err = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, info);
	if (err) {
		kfree(data);
		return err;
	}
	INIT_LIST_HEAD(&data->irq_2_pin);
	if (io->valid) {
		data->is_level = io->is_level;
		data->active_low = io->active_low;
	} else if (ioapic_irq_get_override(ioapics[idx].gsi_base + static_cast<u32>(pin), &data->is_level,
					   &data->active_low) < 0) {
		data->is_level = data->active_low = true;
	}
	if (!ioapic_add_pin(data, io->node, idx, pin)) {
		irq_domain_free_irqs_parent(domain, virq, nr_irqs);
		kfree(data);
		return -ENOMEM;
	}
	data->entry = (data->is_level ? IO_APIC_LEVEL | IO_APIC_MASKED : 0) | (data->active_low ? IO_APIC_ACTIVE_LOW : 0);

	// The flow handler goes in with the chip: installing none first would
	// shut down a line that is already running (the timer's).
	irq_domain_set_info(domain, virq, static_cast<unsigned long>(pin), &ioapic_chip, data,
			    data->is_level ? handle_fasteoi_irq : handle_edge_irq, nullptr,
			    data->is_level ? "fasteoi" : "edge");
	ioapic_register_handler(virq, data->is_level);
	if (virq < static_cast<unsigned int>(nr_legacy_irqs())) {
		unsigned long flags;
	local_irq_save(flags);
		legacy_pic->mask(virq);
		local_irq_restore(flags);
	}
	if (apic_verbosity)
		pr_info("IOAPIC[%d]: Preconfigured routing entry (%d-%d -> IRQ %d Level:%i ActiveLow:%i)\n", idx,
			ioapics[idx].apicid, pin, virq, data->is_level, data->active_low);
	return 0;
}

static void ioapic_domain_free(irq_domain* domain, unsigned int virq, unsigned int nr_irqs)
{
	BUG_ON(nr_irqs != 1);
	irq_data* d = irq_domain_get_irq_data(domain, virq);
	if (d && d->chip_data) {
		ioapic_irq_data* data = data_of(d);
		ioapic_remove_pin(data, idx_of_domain(domain), static_cast<int>(d->hwirq));
		WARN_ON(!list_empty(&data->irq_2_pin));
		kfree(data);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

static int ioapic_domain_activate(irq_domain*, irq_data* d, bool)
{
	ioapic_lock_guard g;
	ioapic_program_entry_locked(d);
	return 0;
}

static void ioapic_domain_deactivate(irq_domain*, irq_data* d)
{
	for_each_irq_pin(entry, data_of(d)->irq_2_pin)
		ioapic_mask_entry(entry->apic, entry->pin);
}

const irq_domain_ops ioapic_domain_ops = {
	.alloc = ioapic_domain_alloc,
	.free = ioapic_domain_free,
	.activate = ioapic_domain_activate,
	.deactivate = ioapic_domain_deactivate,
};

static int ioapic_create_domain(int idx)
{
	ioapic* io = &ioapics[idx];
	if (io->irqdomain_cfg.type == IOAPIC_DOMAIN_INVALID)
		return 0;
	fwnode_handle* fn = irq_domain_alloc_named_id_fwnode("IO-APIC", io->apicid);
	if (!fn)
		return -ENOMEM;
	irq_fwspec fwspec = {};
	fwspec.fwnode = fn;
	fwspec.param_count = 1;
	fwspec.param[0] = io->apicid;
	irq_domain* parent = irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_GENERIC_MSI);
	if (!parent) {
		irq_domain_free_fwnode(fn);
		return -ENODEV;
	}
	io->domain = irq_domain_create_hierarchy(parent, 0, io->gsi_end - io->gsi_base + 1, fn,
						 io->irqdomain_cfg.ops, reinterpret_cast<void*>(static_cast<long>(idx)));
	if (!io->domain) {
		irq_domain_free_fwnode(fn);
		return -ENOMEM;
	}
	io->fwnode = fn;
	if (io->irqdomain_cfg.type == IOAPIC_DOMAIN_LEGACY || io->irqdomain_cfg.type == IOAPIC_DOMAIN_STRICT)
		if (ioapic_dynirq_first < static_cast<int>(io->gsi_end) + 1)
			ioapic_dynirq_first = static_cast<int>(io->gsi_end) + 1;
	return 0;
}

static void ioapic_alloc_save_area(int idx)
{
	if (ioapics[idx].saved_registers)
		return;
	ioapics[idx].saved_registers =
		static_cast<u64*>(kzalloc(sizeof(u64) * static_cast<size_t>(ioapics[idx].nr_registers), GFP_KERNEL));
	if (!ioapics[idx].saved_registers)
		pr_err("IOAPIC %d: suspend/resume impossible!\n", idx);
}

int ioapic_late_domain(int idx)
{
	int err = ioapic_create_domain(idx);
	if (err)
		return err;
	ioapic_alloc_save_area(idx);
	return 0;
}

// --- Mapping pins and GSIs to interrupts ------------------------------------------------------------

static void alloc_info_fill(x86_alloc_info* info, int idx, int pin, int entry, const x86_alloc_info* given)
{
	x86_alloc_info_copy(info, given);
	info->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	ioapic_alloc_part* io = ioapic_part(info);
	io->devid = ioapics[idx].apicid;
	io->pin = static_cast<u32>(pin);
	if (!given || !ioapic_part(const_cast<x86_alloc_info*>(given))->valid) {
		io->node = -1;
		if (entry >= 0) {
			io->is_level = ioapic_irq_is_level(entry);
			io->active_low = ioapic_irq_is_low(entry);
		} else {
			io->is_level = io->active_low = 1;
		}
	}
	io->valid = 1;
}

static int ioapic_alloc_isa_irq(irq_domain* domain, int irq, int idx, int pin, x86_alloc_info* info)
{
	irq_data* d = irq_get_irq_data(static_cast<unsigned int>(irq));
	irq_data* level = d ? irq_domain_get_irq_data(domain, static_cast<unsigned int>(irq)) : nullptr;
	if (level && level->parent) {
		ioapic_irq_data* data = data_of(level);
		ioapic_alloc_part* io = ioapic_part(info);
		if (data->is_level != io->is_level || data->active_low != io->active_low)
			return -EBUSY;
		return ioapic_add_pin(data, io->node, idx, pin) ? irq : -ENOMEM;
	}
	info->flags |= X86_IRQ_ALLOC_LEGACY;
	int ret = __irq_domain_alloc_irqs(domain, irq, 1, ioapic_part(info)->node, info, true, nullptr);
	if (ret >= 0) {
		irq_data* top = irq_domain_get_irq_data(domain, static_cast<unsigned int>(irq));
		if (top)
			data_of(top)->isa_irq = true;
	}
	return ret;
}

static int ioapic_pin_map(int idx, int pin, int entry, u32 flags, const x86_alloc_info* given)
{
	irq_domain* domain = ioapics[idx].domain;
	if (!domain)
		return -ENOSYS;
	u32 gsi = ioapics[idx].gsi_base + static_cast<u32>(pin);
	int irq = -1;
	bool legacy = false;
	if (entry >= 0 && mp_bus_is_not_pci(mp_irqs[entry].srcbus)) {
		irq = mp_irqs[entry].srcbusirq;
		legacy = irq < nr_legacy_irqs();
		if (legacy && irq == static_cast<int>(PIC_CASCADE_IR))
			return -EINVAL;
	}

	MutexGuard guard(ioapic_mutex);
	if (!(flags & 1)) {
		if (legacy)
			return irq;
		unsigned int found = irq_find_mapping(domain, static_cast<unsigned long>(pin));
		return found ? static_cast<int>(found) : -ENOENT;
	}
	x86_alloc_info info;
	alloc_info_fill(&info, idx, pin, entry, given);
	if (legacy) {
		irq = ioapic_alloc_isa_irq(domain, irq, idx, pin, &info);
	} else if (unsigned int existing = irq_find_mapping(domain, static_cast<unsigned long>(pin))) {
		irq_data* d = irq_domain_get_irq_data(domain, existing);
		ioapic_irq_data* data = data_of(d);
		ioapic_alloc_part* io = ioapic_part(&info);
		irq = (data->is_level == io->is_level && data->active_low == io->active_low) ? static_cast<int>(existing)
											  : -EBUSY;
	} else {
		int at;
		switch (ioapics[idx].irqdomain_cfg.type) {
		case IOAPIC_DOMAIN_STRICT:
			at = static_cast<int>(gsi);
			break;
		case IOAPIC_DOMAIN_DYNAMIC:
			at = -1;
			break;
		case IOAPIC_DOMAIN_LEGACY:
			at = (ioapic_initialized && gsi < static_cast<u32>(nr_legacy_irqs())) ? -1 : static_cast<int>(gsi);
			if (gsi < static_cast<u32>(nr_legacy_irqs()))
				info.flags |= X86_IRQ_ALLOC_LEGACY;
			break;
		default:
			WARN(1, "ioapic: unknown irqdomain type %d\n", ioapics[idx].irqdomain_cfg.type);
			return -EINVAL;
		}
		irq = __irq_domain_alloc_irqs(domain, at, 1, ioapic_part(&info)->node, &info, false, nullptr);
	}
	if (irq >= 0) {
		irq_data* d = irq_domain_get_irq_data(domain, static_cast<unsigned int>(irq));
		if (d && d->chip_data)
			data_of(d)->count++;
	}
	return irq;
}

static int ioapic_pin_irq(int entry, int idx, int pin, u32 flags)
{
	if (entry >= 0 && mp_irqs[entry].dstirq != pin)
		pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");
	return ioapic_pin_map(idx, pin, entry, flags, nullptr);
}

int ioapic_map_gsi(u32 gsi, u32 flags, const x86_alloc_info* info)
{
	int idx = ioapic_find_by_gsi(gsi);
	if (idx < 0)
		return -ENODEV;
	int pin = static_cast<int>(ioapic_gsi_pin(idx, gsi));
	int entry = ioapic_find_irq_entry(idx, pin, mp_INT);
	if ((flags & 2) && entry < 0)
		return -ENODEV;
	return ioapic_pin_map(idx, pin, entry, flags, info);
}

void ioapic_unmap_irq(unsigned int irq)
{
	irq_data* top = irq_get_irq_data(irq);
	if (!top || !top->domain || !top->chip_data || top->chip != &ioapic_chip)
		return;
	ioapic_irq_data* data = data_of(top);
	if (data->isa_irq)
		return;
	MutexGuard guard(ioapic_mutex);
	if (--data->count == 0)
		irq_domain_free_irqs(irq, 1);
}

int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
	if (apic_verbosity >= APIC_DEBUG)
		pr_debug("Querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
	if (mp_bus_is_not_pci(bus)) {
		if (apic_verbosity)
			pr_info("PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}
	int best = -1, best_idx = -1;
	for (int i = 0; i < mp_irq_entries; i++) {
		const mp_irq_entry& m = mp_irqs[i];
		if (m.irqtype != mp_INT || m.srcbus != bus || ((m.srcbusirq >> 2) & 0x1f) != slot)
			continue;
		int idx = m.dstapic == MP_APIC_ALL ? 0 : ioapic_find_by_id(m.dstapic);
		if (idx < 0)
			continue;
		int irq = ioapic_pin_map(idx, m.dstirq, i, 0, nullptr);
		if (irq > 0 && irq < nr_legacy_irqs() && !((ioapic_legacy_irqs >> irq) & 1))
			continue;
		if ((m.srcbusirq & 3) == pin) {
			best = i;
			best_idx = idx;
			break;
		}
		if (best < 0) {
			best = i;
			best_idx = idx;
		}
	}
	if (best < 0)
		return -1;
	return ioapic_pin_map(best_idx, mp_irqs[best].dstirq, best, 1, nullptr);
}

// GSI registration for ACPI devices: the pin's interrupt, allocated with
// the trigger and polarity the caller gives.
int acpi_register_gsi_ioapic(u32 gsi, bool level, bool active_low)
{
	x86_alloc_info info;
	x86_alloc_info_init(&info, nullptr);
	ioapic_alloc_part* io = ioapic_part(&info);
	io->node = -1;
	io->is_level = level;
	io->active_low = active_low;
	io->valid = 1;
	return ioapic_map_gsi(gsi, 1, &info);
}

// --- Clearing pins ---------------------------------------------------------------------------------

static void ioapic_pin_clear(int apic, int pin)
{
	u64 e = ioapic_read_entry(apic, pin);
	if (((e & IO_APIC_DELIVERY_MASK) >> IO_APIC_DELIVERY_SHIFT) == IO_APIC_DELIVERY_SMI)
		return;
	if (!(e & IO_APIC_MASKED)) {
		ioapic_write_entry(apic, pin, e | IO_APIC_MASKED);
		e = ioapic_read_entry(apic, pin);
	}
	if (e & IO_APIC_REMOTE_IRR) {
		if (!(e & IO_APIC_LEVEL)) {
			e |= IO_APIC_LEVEL;
			ioapic_write_entry(apic, pin, e);
		}
		ioapic_lock_guard g;
		ioapic_eoi_pin(apic, pin, static_cast<u32>(e & IO_APIC_VECTOR_MASK));
	}
	ioapic_mask_entry(apic, pin);
	if (ioapic_read_entry(apic, pin) & IO_APIC_REMOTE_IRR)
		pr_err("Unable to reset IRR for apic: %d, pin :%d\n", ioapics[apic].apicid, pin);
}

void ioapic_clear_all()
{
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++)
			ioapic_pin_clear(apic, pin);
}

void ioapic_mask_all()
{
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++) {
			u64 e = ioapic_read_entry(apic, pin);
			if (!(e & IO_APIC_MASKED))
				ioapic_write_entry(apic, pin, e | IO_APIC_MASKED);
		}
}

// --- Boot ----------------------------------------------------------------------------------------------

int ioapic_early_init()
{
	if (!nr_legacy_irqs())
		ioapic_legacy_irqs = ~0UL;
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers)
			ioapic_alloc_save_area(i);
	return 0;
}

static void ioapic_map_zero_page(int idx)
{
	phys_addr_t page = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!page)
		panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "io_apic_init_mappings", static_cast<unsigned long>(PAGE_SIZE), static_cast<unsigned long>(PAGE_SIZE));
	memset(reinterpret_cast<void*>(PAGE_OFFSET + page), 0, PAGE_SIZE);
	ioapic_hw->map(static_cast<unsigned int>(idx), static_cast<u32>(page));
}

void ioapic_mappings_init()
{
	for (int i = 0; i < nr_ioapics; i++) {
		if (!ioapics[i].nr_registers)
			continue;
		if (!smp_found_config)
			ioapic_map_zero_page(i);
		if (apic_verbosity)
			pr_info("mapped IOAPIC to %08lx (%08lx)\n", ioapic_base[i], static_cast<unsigned long>(ioapics[i].address));
	}
}

void ioapic_enable()
{
	if (ioapic_disabled)
		nr_ioapics = 0;
	if (!nr_legacy_irqs() || !nr_ioapics)
		return;
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++) {
			u64 e = ioapic_read_entry(apic, pin);
			if (!(e & IO_APIC_MASKED) &&
			    ((e & IO_APIC_DELIVERY_MASK) >> IO_APIC_DELIVERY_SHIFT) == IO_APIC_DELIVERY_EXTINT) {
				ioapic_i8259_apic = apic;
				ioapic_i8259_pin = pin;
				break;
			}
		}
	int pin = ioapic_find_isa_pin(0, mp_ExtINT);
	int apic = ioapic_find_isa_apic(0, mp_ExtINT);
	if (ioapic_i8259_pin < 0 && pin >= 0) {
		pr_warn("ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259_pin = pin;
		ioapic_i8259_apic = apic;
	} else if (ioapic_i8259_pin >= 0 && pin >= 0 && (ioapic_i8259_pin != pin || ioapic_i8259_apic != apic)) {
		pr_warn("ExtINT in hardware and MP table differ\n");
	}
	ioapic_clear_all();
}

void ioapic_timer_check();

void ioapic_setup()
{
	if (ioapic_disabled || !nr_ioapics)
		return;
	ioapic_legacy_irqs = nr_legacy_irqs() ? (~0UL & ~(1UL << PIC_CASCADE_IR)) : ~0UL;
	if (apic_verbosity)
		pr_info("ENABLING IO-APIC IRQs\n");
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && ioapic_late_domain(i))
			panic("IOAPIC: failed to create the domain of IO-APIC %d\n", i);
	lapic_sync_arb_ids();

	if (apic_verbosity)
		pr_info("Init IO_APIC IRQs\n");
	for (int idx = 0; idx < nr_ioapics; idx++)
		for (int pin = 0; pin < ioapics[idx].nr_registers; pin++) {
			int entry = ioapic_find_irq_entry(idx, pin, mp_INT);
			if (entry < 0) {
				if (apic_verbosity)
					pr_info("apic %d pin %d not connected\n", ioapics[idx].apicid, pin);
				continue;
			}
			(void)ioapic_pin_irq(entry, idx, pin, idx == 0 ? 1 : 0);
		}

	// Lines nothing routed: legacy ones back to the 8259, others inert.
	unsigned int irq;
	irq_desc* desc;
	for_each_irq_desc(irq, desc) {
		if (irq < NR_IRQS_LEGACY && !((ioapic_legacy_irqs >> irq) & 1))
			continue;
		irq_cfg* cfg = irq_cfg_of(irq);
		if (!cfg || cfg->vector)
			continue;
		if (irq < static_cast<unsigned int>(nr_legacy_irqs()))
			legacy_pic->make_irq(irq);
		else
			irq_set_chip(irq, &dummy_irq_chip);
	}

	if (nr_legacy_irqs())
		ioapic_timer_check();
	ioapic_initialized = true;
}

extern bool ioapic_timer_pin1_off;

static int disable_timer_pin1_param(char*)
{
	ioapic_timer_pin1_off = true;
	return 0;
}
early_param("disable_timer_pin_1", disable_timer_pin1_param);

// Access for the timer check.
void ioapic_irq_pin_replace(unsigned int irq, int oldapic, int oldpin, int newapic, int newpin)
{
	irq_data* d = irq_get_irq_data(irq);
	if (d && d->chip == &ioapic_chip)
		ioapic_replace_pin(data_of(d), oldapic, oldpin, newapic, newpin);
}

void ioapic_pin_unmask_raw(int apic, int pin)
{
	ioapic_lock_guard g;
	u64 e = entry_read_locked(apic, pin);
	entry_write_locked(apic, pin, e & ~IO_APIC_MASKED);
}

void ioapic_pin_clear_public(int apic, int pin) { ioapic_pin_clear(apic, pin); }

} // namespace tarvo

namespace tarvo {

// --- Saving and restoring the entries (suspend, interrupt remapping) ---------------------

int ioapic_save_entries()
{
	int err = 0;
	for (int apic = 0; apic < nr_ioapics; apic++) {
		if (!ioapics[apic].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++)
			ioapics[apic].saved_registers[pin] = ioapic_read_entry(apic, pin);
	}
	return err;
}

void ioapic_mask_entries()
{
	for (int apic = 0; apic < nr_ioapics; apic++) {
		if (!ioapics[apic].saved_registers)
			continue;
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++) {
			u64 e = ioapics[apic].saved_registers[pin];
			if (!(e & IO_APIC_MASKED))
				ioapic_write_entry(apic, pin, e | IO_APIC_MASKED);
		}
	}
}

int ioapic_restore_entries()
{
	for (int apic = 0; apic < nr_ioapics; apic++) {
		if (!ioapics[apic].saved_registers)
			continue;
		for (int pin = 0; pin < ioapics[apic].nr_registers; pin++)
			ioapic_write_entry(apic, pin, ioapics[apic].saved_registers[pin]);
	}
	return 0;
}

// On resume an IO-APIC may come back with another ID; the table's wins.
void ioapic_entries_resume()
{
	for (int apic = nr_ioapics - 1; apic >= 0; apic--) {
		ioapic_lock_guard g;
		u32 reg0 = io_apic_read(static_cast<unsigned int>(apic), 0);
		if ((reg0 >> 24) != ioapics[apic].apicid)
			io_apic_write(static_cast<unsigned int>(apic), 0,
				      (reg0 & 0x00ffffff) | static_cast<u32>(ioapics[apic].apicid) << 24);
	}
	(void)ioapic_restore_entries();
}

// Back to the mode the firmware booted in (before handing the machine to
// another kernel): the 8259 through its IO-APIC pin as ExtINT, the boot
// CPU's APIC in virtual wire.
void ioapic_restore_boot_mode()
{
	if (!nr_legacy_irqs())
		return;
	if (ioapic_i8259_pin >= 0) {
		u32 id = apic_read_id();
		u64 e = IO_APIC_DELIVERY_EXTINT << IO_APIC_DELIVERY_SHIFT |
			static_cast<u64>(id & 0xff) << IO_APIC_DEST_SHIFT |
			static_cast<u64>((id >> 8) & 0x7f) << IO_APIC_VIRT_DEST_SHIFT;
		ioapic_write_entry(ioapic_i8259_apic, ioapic_i8259_pin, e);
	}
	if (boot_cpu_has(X86_FEATURE_APIC) || smp_found_config)
		lapic_disconnect(ioapic_i8259_pin >= 0);
}

int ioapic_unregister(u32 gsi_base)
{
	int idx = -1;
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapics[i].nr_registers && ioapics[i].gsi_base == gsi_base)
			idx = i;
	if (idx < 0) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}
	ioapic* io = &ioapics[idx];
	for (int pin = 0; pin < io->nr_registers; pin++) {
		unsigned int irq = io->domain ? irq_find_mapping(io->domain, static_cast<unsigned long>(pin)) : 0;
		if (!irq)
			continue;
		irq_data* d = irq_domain_get_irq_data(io->domain, irq);
		if (d && d->chip_data && data_of(d)->count) {
			pr_warn("pin%d on IOAPIC%d is still in use.\n", pin, idx);
			return -EBUSY;
		}
	}
	io->nr_registers = 0;
	if (io->domain) {
		irq_domain_remove(io->domain);
		io->domain = nullptr;
	}
	if (io->fwnode)
		irq_domain_free_fwnode(static_cast<fwnode_handle*>(io->fwnode));
	kfree(io->saved_registers);
	ioapic_hw->unmap(static_cast<unsigned int>(idx));
	*io = ioapic{};
	return 0;
}

} // namespace tarvo
