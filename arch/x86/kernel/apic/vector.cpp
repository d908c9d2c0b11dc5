// The x86 vector domain, root of every interrupt hierarchy: it picks a CPU
// and a free vector for each interrupt from the bit matrix, publishes the
// choice as the interrupt's irq_cfg (which the IO-APIC and MSI levels
// program into hardware), fills the per-CPU vector tables that interrupt
// entry reads, and moves interrupts between CPUs, freeing the old vector
// once the first interrupt arrived at the new one.
//
// Lock rule: vector_lock guards every apic_vector_data, the matrix, the
// vector tables (writes; entry reads its own CPU's table without it) and
// the cleanup lists. It is taken with interrupts off, inside the
// descriptor lock where both are held.
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <tarvo/bug.h>
#include <tarvo/container_of.h>
#include <tarvo/errno.h>
#include <tarvo/irq_matrix.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqdomain.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>

namespace tarvo {

irq_domain* x86_vector_domain;
irq_matrix* vector_matrix;
static DEFINE_SPINLOCK(vector_lock);
static cpumask vector_searchmask; // under vector_lock

// The chip data of an interrupt's vector-domain level.
struct apic_vector_data {
	irq_cfg hw_config;
	u32 vector;
	u32 prev_vector;
	u32 cpu;
	u32 prev_cpu;
	u32 irq;
	list_links cleanup_node;
	bool move_in_progress;
	bool is_managed;
	bool can_reserve;
	bool has_reserved;
};

void vector_lock_take() { arch_spin_lock(&vector_lock.raw); }
void vector_lock_drop() { arch_spin_unlock(&vector_lock.raw); }

struct vector_guard {
	unsigned long flags;
	vector_guard()
	{
		local_irq_save(flags);
		vector_lock_take();
	}
	~vector_guard()
	{
		vector_lock_drop();
		local_irq_restore(flags);
	}
	vector_guard(const vector_guard&) = delete;
	vector_guard& operator=(const vector_guard&) = delete;
};

void x86_alloc_info_init(x86_alloc_info* info, const cpumask* mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

void x86_alloc_info_copy(x86_alloc_info* dst, const x86_alloc_info* src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

static apic_vector_data* vector_data_of(irq_data* d)
{
	while (d && d->parent)
		d = d->parent;
	return d ? static_cast<apic_vector_data*>(d->chip_data) : nullptr;
}

irq_cfg* irqd_cfg(irq_data* d)
{
	apic_vector_data* apicd = vector_data_of(d);
	return apicd ? &apicd->hw_config : nullptr;
}

irq_cfg* irq_cfg_of(unsigned int irq) { return irqd_cfg(irq_get_irq_data(irq)); }

static irq_desc* desc_of(irq_data* d) { return irq_desc_lookup(d->irq); }

static void vector_table_set(unsigned int cpu, unsigned int vector, irq_desc* value)
{
	vector_table_of(cpu)[vector] = value;
}

static irq_desc* vector_table_get(unsigned int cpu, unsigned int vector) { return vector_table_of(cpu)[vector]; }

// --- Assignment helpers (vector lock held) ---------------------------------------------

static void vector_update_cfg(irq_data* d, unsigned int vector, unsigned int cpu)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	apicd->hw_config.vector = vector;
	apicd->hw_config.dest_apicid = apic->dest_apicid_of(cpu);
	cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(cpu, &one);
	irq_data_set_effective_affinity(d, &one);
}

static void vector_free_moved(apic_vector_data* apicd);

static void vector_install(irq_data* d, unsigned int newvec, unsigned int newcpu)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	irq_desc* desc = desc_of(d);
	apicd->prev_vector = 0;
	if (apicd->vector && apicd->vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
		if (cpumask_test_cpu(apicd->cpu, cpu_online_mask)) {
			WARN_ON_ONCE(apicd->cpu == newcpu);
			apicd->prev_vector = apicd->vector;
			apicd->prev_cpu = apicd->cpu;
			apicd->move_in_progress = true;
		} else {
			irq_matrix_free_bit(vector_matrix, apicd->cpu, apicd->vector, apicd->is_managed);
		}
	}
	apicd->vector = newvec;
	apicd->cpu = newcpu;
	irq_desc* old = vector_table_get(newcpu, newvec);
	BUG_ON(!(old == VECTOR_UNUSED || old == VECTOR_SHUTDOWN));
	vector_table_set(newcpu, newvec, desc);
}

static void vector_assign_shutdown(irq_data* d)
{
	unsigned int cpu = cpumask_first(cpu_online_mask);
	vector_update_cfg(d, MANAGED_IRQ_SHUTDOWN_VECTOR, cpu);
}

static void vector_reserve_locked(irq_data* d)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	irq_matrix_add_reservation(vector_matrix);
	apicd->can_reserve = true;
	apicd->has_reserved = true;
	irq_state_set(d, IRQ_STATE_MAY_RESERVE);
	vector_assign_shutdown(d);
}

static void vector_clear(irq_data* d)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	bool managed = irq_state_test(d, IRQ_STATE_MANAGED);
	if (apicd->vector) {
		vector_table_set(apicd->cpu, apicd->vector, VECTOR_SHUTDOWN);
		irq_matrix_free_bit(vector_matrix, apicd->cpu, apicd->vector, managed);
		apicd->vector = 0;
	}
	if (apicd->prev_vector) {
		vector_table_set(apicd->prev_cpu, apicd->prev_vector, VECTOR_SHUTDOWN);
		irq_matrix_free_bit(vector_matrix, apicd->prev_cpu, apicd->prev_vector, managed);
		apicd->prev_vector = 0;
		apicd->move_in_progress = false;
		if (!list_empty(&apicd->cleanup_node))
			list_del_init(&apicd->cleanup_node);
	}
}

static int vector_assign_locked(irq_data* d, const cpumask* dest)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	if (apicd->vector && cpumask_test_cpu(apicd->cpu, cpu_online_mask) && cpumask_test_cpu(apicd->cpu, dest))
		return 0;
	if (apicd->move_in_progress || !list_empty(&apicd->cleanup_node))
		return -EBUSY;
	unsigned int cpu;
	int vector = irq_matrix_alloc_bit(vector_matrix, dest, apicd->has_reserved, &cpu);
	if (vector < 0)
		return vector;
	vector_install(d, static_cast<unsigned int>(vector), cpu);
	vector_update_cfg(d, static_cast<unsigned int>(vector), cpu);
	return 0;
}

static int vector_assign_any_locked(irq_data* d)
{
	cpumask_and(&vector_searchmask, irq_data_affinity(d), cpu_online_mask);
	int err = vector_assign_locked(d, &vector_searchmask);
	if (!err)
		return 0;
	return vector_assign_locked(d, cpu_online_mask);
}

static int vector_assign_managed(irq_data* d, const cpumask* dest)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	cpumask_and(&vector_searchmask, dest, irq_data_affinity(d));
	if (apicd->vector && cpumask_test_cpu(apicd->cpu, &vector_searchmask))
		return 0;
	unsigned int cpu;
	int vector = irq_matrix_alloc_managed(vector_matrix, &vector_searchmask, &cpu);
	if (vector < 0)
		return vector;
	vector_install(d, static_cast<unsigned int>(vector), cpu);
	vector_update_cfg(d, static_cast<unsigned int>(vector), cpu);
	return 0;
}

// --- Moves and their cleanup --------------------------------------------------------------

static void vector_free_moved(apic_vector_data* apicd)
{
	irq_matrix_free_bit(vector_matrix, apicd->prev_cpu, apicd->prev_vector, apicd->is_managed);
	vector_table_set(apicd->prev_cpu, apicd->prev_vector, VECTOR_UNUSED);
	if (!list_empty(&apicd->cleanup_node))
		list_del_init(&apicd->cleanup_node);
	apicd->move_in_progress = false;
	apicd->prev_vector = 0;
}

static void vector_schedule_cleanup_locked(apic_vector_data* apicd)
{
	apicd->move_in_progress = false;
	if (cpumask_test_cpu(apicd->prev_cpu, cpu_online_mask)) {
		vector_cleanup_queue(apicd->prev_cpu, &apicd->cleanup_node);
		return;
	}
	pr_warn("IRQ %u schedule cleanup for offline CPU %u\n", apicd->irq, apicd->prev_cpu);
	vector_free_moved(apicd);
}

void vector_complete_move(irq_cfg* cfg)
{
	auto* apicd = reinterpret_cast<apic_vector_data*>(cfg);
	if (!apicd->move_in_progress || apicd->cpu != smp_processor_id())
		return;
	vector_lock_take();
	if (apicd->move_in_progress)
		vector_schedule_cleanup_locked(apicd);
	vector_lock_drop();
}

// Frees, under the lock, the old vectors of the records on a CPU's cleanup
// list; with check_irr a vector still requested at the local APIC stays.
// True when something stayed.
bool vector_cleanup_run(list_links* head, bool check_irr)
{
	bool rearm = false;
	list_links* next;
	for (list_links* pos = head->next; pos != head; pos = next) {
		next = pos->next;
		apic_vector_data* apicd = container_of(pos, apic_vector_data, cleanup_node);
		unsigned int vector = apicd->prev_vector;
		if (check_irr && (apic_read(APIC_IRR + APIC_VECTOR_TO_REG_OFFSET(vector)) & APIC_VECTOR_TO_BIT(vector))) {
			pr_warn_once("Moved interrupt pending in old target APIC %u\n", apicd->irq);
			rearm = true;
			continue;
		}
		vector_free_moved(apicd);
	}
	return rearm;
}

void vector_force_complete_move(irq_desc* desc)
{
	irq_data* d = irq_domain_get_irq_data(x86_vector_domain, irq_desc_get_irq(desc));
	if (!d)
		return;
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	vector_lock_take();
	unsigned int cpu = smp_processor_id();
	if (apicd->prev_vector && (apicd->cpu == cpu || apicd->prev_cpu == cpu)) {
		if (apicd->move_in_progress)
			pr_warn("IRQ fixup: irq %d move in progress, old vector %d\n", d->irq, apicd->prev_vector);
		vector_free_moved(apicd);
	}
	vector_lock_drop();
}

// --- The chip ------------------------------------------------------------------------------

void vector_irq_ack(irq_data* d)
{
	if (irq_state_test(d, IRQ_STATE_MOVE_PENDING))
		irq_move_pending_irq(d);
	apic_eoi();
}

static void vector_irq_ack_edge(irq_data* d)
{
	vector_complete_move(irqd_cfg(d));
	vector_irq_ack(d);
}

static int vector_set_affinity(irq_data* d, const cpumask* dest, bool)
{
	if (WARN_ON_ONCE(!irq_state_test(d, IRQ_STATE_ACTIVATED)))
		return -EIO;
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	vector_lock_take();
	cpumask_and(&vector_searchmask, dest, cpu_online_mask);
	int err = apicd->is_managed ? vector_assign_managed(d, &vector_searchmask)
				    : vector_assign_locked(d, &vector_searchmask);
	vector_lock_drop();
	return err ? err : IRQ_SET_OK;
}

static int vector_retrigger(irq_data* d)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	vector_guard g;
	apic_calls.send_IPI_one(apicd->cpu, apicd->vector);
	return 1;
}

void vector_compose_msi_msg(irq_data* d, msi_msg* msg) { x86_msi_compose(irqd_cfg(d), msg, false); }

static irq_chip apic_vector_chip = {
	.name = "APIC",
	.ack = vector_irq_ack_edge,
	.set_affinity = vector_set_affinity,
	.retrigger = vector_retrigger,
	.compose_msi_msg = vector_compose_msi_msg,
	.flags = 0,
};

// --- Domain operations -----------------------------------------------------------------------

static bool fwnode_names(const irq_fwspec* fwspec, const char* prefix)
{
	if (fwspec->param_count != 1 || !is_irqchip_fwnode(fwspec->fwnode))
		return false;
	const char* name = irqchip_fwnode_name(fwspec->fwnode);
	size_t plen = strlen(prefix);
	if (!name || strncmp(name, prefix, plen))
		return false;
	const char* digits = name + plen;
	if (!*digits)
		return false;
	u32 n = 0;
	for (; *digits; digits++) {
		if (*digits < '0' || *digits > '9')
			return false;
		n = n * 10 + static_cast<u32>(*digits - '0');
	}
	return n == fwspec->param[0];
}

bool vector_fwspec_is_ioapic(const irq_fwspec* fwspec) { return fwnode_names(fwspec, "IO-APIC-"); }
bool vector_fwspec_is_hpet(const irq_fwspec* fwspec) { return fwnode_names(fwspec, "HPET-MSI-"); }

static int vector_domain_select(irq_domain*, irq_fwspec* fwspec, u32)
{
	if (apic->apic_id_limit > 0x7fff)
		return 0;
	return vector_fwspec_is_ioapic(fwspec) || vector_fwspec_is_hpet(fwspec);
}

static void vector_free_irqs(irq_domain* domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data* d = irq_domain_get_irq_data(x86_vector_domain, virq + i);
		if (!d || !d->chip_data)
			continue;
		apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
		{
			vector_guard g;
			vector_clear(d);
			if (apicd->has_reserved)
				irq_matrix_drop_reservation(vector_matrix);
			if (apicd->is_managed)
				irq_matrix_unreserve_managed(vector_matrix, irq_data_affinity(d));
			irq_domain_reset_irq_data(d);
		}
		kfree(apicd);
	}
	(void)domain;
}

static int vector_alloc_one(irq_data* d, const x86_alloc_info* info)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	if (irq_state_test(d, IRQ_STATE_MANAGED)) {
		int err = irq_matrix_reserve_managed(vector_matrix, irq_data_affinity(d));
		if (err)
			return err;
		apicd->is_managed = true;
		vector_guard g;
		vector_assign_shutdown(d);
		return 0;
	}
	vector_guard g;
	if (info && info->mask) {
		cpumask_and(&vector_searchmask, info->mask, cpu_online_mask);
		return vector_assign_locked(d, &vector_searchmask);
	}
	vector_reserve_locked(d);
	return 0;
}

static int vector_domain_alloc(irq_domain* domain, unsigned int virq, unsigned int nr_irqs, void* arg)
{
	auto* info = static_cast<x86_alloc_info*>(arg);
	if (apic_is_disabled)
		return -ENXIO;
	if (info && (info->flags & X86_IRQ_ALLOC_LEGACY) && virq == PIC_CASCADE_IR) {
		WARN(1, "vector: refusing the legacy cascade interrupt\n");
		return -EINVAL;
	}
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data* d = irq_domain_get_irq_data(domain, virq + i);
		BUG_ON(!d || d->chip_data);
		auto* apicd = static_cast<apic_vector_data*>(kzalloc(sizeof(apic_vector_data), GFP_KERNEL));
		if (!apicd) {
			if (i)
				vector_free_irqs(domain, virq, i);
			return -ENOMEM;
		}
		INIT_LIST_HEAD(&apicd->cleanup_node);
		apicd->irq = virq + i;
		d->chip = &apic_vector_chip;
		d->chip_data = apicd;
		d->hwirq = virq + i;
		irq_state_set(d, IRQ_STATE_SINGLE_TARGET | IRQ_STATE_HARDIRQ_ONLY | IRQ_STATE_AFFINITY_ON_ACTIVATE);

		if (info && (info->flags & X86_IRQ_ALLOC_LEGACY)) {
			apicd->vector = ISA_IRQ_VECTOR(virq + i);
			apicd->cpu = 0;
			vector_guard g;
			if (irq_state_test(d, IRQ_STATE_ACTIVATED)) {
				// The timer keeps its legacy vector when the IO-APIC takes it.
				vector_update_cfg(d, apicd->vector, 0);
				continue;
			}
			apicd->can_reserve = true;
			irq_state_set(d, IRQ_STATE_MAY_RESERVE);
			vector_clear(d);
		}
		int err = vector_alloc_one(d, info);
		if (err) {
			d->chip_data = nullptr;
			kfree(apicd);
			if (i)
				vector_free_irqs(domain, virq, i);
			return err;
		}
	}
	return 0;
}

static int vector_domain_activate(irq_domain*, irq_data* d, bool reserve)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	vector_guard g;
	if (!apicd->is_managed && !apicd->can_reserve) {
		(void)vector_assign_any_locked(d);
		return 0;
	}
	if (reserve || irq_state_test(d, IRQ_STATE_MANAGED_DOWN)) {
		vector_assign_shutdown(d);
		return 0;
	}
	if (apicd->is_managed) {
		cpumask_and(&vector_searchmask, irq_data_affinity(d), cpu_online_mask);
		if (cpumask_empty(&vector_searchmask)) {
			WARN_ON_ONCE(1);
			pr_err("Managed startup for irq %u, but no CPU\n", d->irq);
			return -EINVAL;
		}
		int err = vector_assign_managed(d, &vector_searchmask);
		if (WARN_ON_ONCE(err))
			pr_err("Managed startup irq %u, no vector available\n", d->irq);
		return err;
	}
	if (apicd->has_reserved) {
		int err = vector_assign_any_locked(d);
		if (!err) {
			apicd->has_reserved = false;
			if (!irq_state_test(d, IRQ_STATE_MAY_RESERVE))
				apicd->can_reserve = false;
		}
		if (!cpumask_subset(irq_data_effective_affinity(d), irq_data_affinity(d)))
			pr_warn("irq %u: Affinity broken due to vector space exhaustion.\n", d->irq);
		return err;
	}
	return 0;
}

static void vector_domain_deactivate(irq_domain*, irq_data* d)
{
	apic_vector_data* apicd = static_cast<apic_vector_data*>(d->chip_data);
	if ((!apicd->is_managed && !apicd->can_reserve) || apicd->has_reserved)
		return;
	vector_guard g;
	vector_clear(d);
	if (apicd->can_reserve)
		vector_reserve_locked(d);
	else
		vector_assign_shutdown(d);
}

static const irq_domain_ops x86_vector_domain_ops = {
	.select = vector_domain_select,
	.alloc = vector_domain_alloc,
	.free = vector_free_irqs,
	.activate = vector_domain_activate,
	.deactivate = vector_domain_deactivate,
};

// --- Start-up and CPU state ----------------------------------------------------------------------

int ioapic_early_init();

int vector_domain_init()
{
	fwnode_handle* fn = irq_domain_alloc_named_fwnode("VECTOR");
	if (!fn)
		panic("vector domain: no identity\n");
	x86_vector_domain = irq_domain_create_hierarchy(nullptr, 0, NR_IRQS, fn, &x86_vector_domain_ops, nullptr);
	if (!x86_vector_domain)
		panic("vector domain: creation failed\n");
	irq_set_default_host(x86_vector_domain);
	vector_matrix = irq_matrix_create(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	if (!vector_matrix)
		panic("vector domain: no bit matrix\n");
	return ioapic_early_init();
}

int irq_arch_early_init() { return vector_domain_init(); }

void vector_take_isa_vector(unsigned int isairq, bool replace)
{
	irq_matrix_set_system_bit(vector_matrix, ISA_IRQ_VECTOR(isairq), replace);
}

bool idt_system_vector_used(unsigned int vector);

void vector_assign_system_vectors()
{
	for (unsigned int v = FIRST_SYSTEM_VECTOR; v < NR_VECTORS; v++)
		if (idt_system_vector_used(v))
			irq_matrix_set_system_bit(vector_matrix, v, false);
	// The cascade's vector is never handed out.
	if (nr_legacy_irqs() > 1)
		irq_matrix_set_system_bit(vector_matrix, ISA_IRQ_VECTOR(PIC_CASCADE_IR), false);

	vector_guard g;
	irq_matrix_cpu_online(vector_matrix);
	for (int irq = 0; irq < nr_legacy_irqs(); irq++)
		if (irq != static_cast<int>(PIC_CASCADE_IR))
			irq_matrix_assign_bit(vector_matrix, ISA_IRQ_VECTOR(irq));
}

static bool legacy_routed_by_ioapic(unsigned int irq);

static void vector_table_rebuild(unsigned int cpu)
{
	for (unsigned int v = 0; v < NR_VECTORS; v++)
		vector_table_set(cpu, v, VECTOR_UNUSED);
	for (int irq = 0; irq < nr_legacy_irqs(); irq++) {
		if (legacy_routed_by_ioapic(static_cast<unsigned int>(irq)))
			continue;
		vector_table_set(cpu, ISA_IRQ_VECTOR(irq), irq_desc_lookup(static_cast<unsigned int>(irq)));
	}
}

void vector_legacy_init_boot_cpu()
{
	for (unsigned int irq = 0; irq < NR_IRQS_LEGACY; irq++)
		vector_table_set(0, ISA_IRQ_VECTOR(irq), irq_desc_lookup(irq));
}

void vector_cpu_online()
{
	vector_guard g;
	irq_matrix_cpu_online(vector_matrix);
	vector_table_rebuild(smp_processor_id());
}

void lapic_update_legacy_vectors()
{
	// Without an IO-APIC every legacy line stays with the 8259: its vector
	// becomes a system vector of the boot CPU for good.
	if (!ioapic_disabled && nr_ioapics)
		return;
	vector_guard g;
	for (int irq = 0; irq < nr_legacy_irqs(); irq++)
		if (irq != static_cast<int>(PIC_CASCADE_IR))
			vector_take_isa_vector(static_cast<unsigned int>(irq), true);
}

void vector_cpu_offline()
{
	vector_guard g;
	WARN_ON(vector_cleanup_offline(smp_processor_id()));
	irq_matrix_cpu_offline(vector_matrix);
}

int vector_cpu_can_go_down()
{
	vector_guard g;
	unsigned int avail = irq_matrix_available(vector_matrix, true);
	unsigned int resvd = irq_matrix_reserved(vector_matrix);
	unsigned int tomove = irq_matrix_allocated(vector_matrix);
	if (avail < tomove) {
		pr_warn("CPU %u has %u vectors, %u available. Cannot disable CPU\n", smp_processor_id(), tomove, avail);
		return -ENOSPC;
	}
	if (avail < resvd)
		pr_warn("Reserved vectors %u > available %u. IRQ request may fail\n", resvd, avail - tomove);
	return 0;
}

extern unsigned long ioapic_legacy_irqs;

static bool legacy_routed_by_ioapic(unsigned int irq) { return irq < 64 && (ioapic_legacy_irqs >> irq) & 1; }

} // namespace tarvo
