// The x86 vector domain: the per-CPU vector tables interrupt entry reads,
// the vector configuration each interrupt's hardware is programmed with,
// and the allocation argument passed down an x86 interrupt hierarchy.
#pragma once

#include <asm/irq_vectors.h>
#include <asm/percpu.h>
#include <tarvo/cpumask.h>
#include <tarvo/list.h>
#include <tarvo/msi.h>
#include <tarvo/types.h>

namespace tarvo {

struct irq_desc;
struct irq_data;
struct irq_domain;
struct irq_matrix;

// The per-CPU vector table: a descriptor, or one of the markers (any value
// in the top 4095 of the address space is a marker).
using vector_irq_t = irq_desc* [NR_VECTORS];
DECLARE_PER_CPU(vector_irq_t, vector_irq);
inline irq_desc* const VECTOR_UNUSED = nullptr;
inline irq_desc* const VECTOR_SHUTDOWN = reinterpret_cast<irq_desc*>(-1L);
inline irq_desc* const VECTOR_RETRIGGERED = reinterpret_cast<irq_desc*>(-2L);
// A CPU's table as the vector code writes it (vector_table.cpp; host tests
// give their own).
irq_desc** vector_table_of(unsigned int cpu);
inline bool vector_is_marker(const irq_desc* d) { return reinterpret_cast<unsigned long>(d) >= static_cast<unsigned long>(-4095L); }

// What the IO-APIC and MSI code write into hardware.
struct irq_cfg {
	u32 dest_apicid;
	u32 vector;
};

// Allocation argument types and flags.
enum x86_irq_alloc_type : u32 {
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET = 2,
	X86_IRQ_ALLOC_TYPE_PCI_MSI = 3,
	X86_IRQ_ALLOC_TYPE_PCI_MSIX = 4,
	X86_IRQ_ALLOC_TYPE_DMAR = 5,
};
constexpr u32 X86_IRQ_ALLOC_LEGACY = 0x1;

// The x86 allocation argument is the generic 72-byte one; its last 24
// bytes carry the IO-APIC request.
using x86_alloc_info = msi_alloc_arg;
struct ioapic_alloc_part {
	u32 pin;
	int node;
	u8 is_level : 1;
	u8 active_low : 1;
	u8 valid : 1;
	u8 pad[7];
	u32 devid;
};
static_assert(sizeof(ioapic_alloc_part) <= sizeof(msi_alloc_arg::arch));
inline ioapic_alloc_part* ioapic_part(x86_alloc_info* info) { return reinterpret_cast<ioapic_alloc_part*>(info->arch); }

void x86_alloc_info_init(x86_alloc_info* info, const cpumask* mask);
void x86_alloc_info_copy(x86_alloc_info* dst, const x86_alloc_info* src);

extern irq_domain* x86_vector_domain;
extern irq_matrix* vector_matrix;

irq_cfg* irqd_cfg(irq_data* d);
irq_cfg* irq_cfg_of(unsigned int irq);

// The vector lock: every record, the matrix and the tables.
void vector_lock_take();
void vector_lock_drop();

// Start-up: the root domain and the matrix; system and legacy vectors.
int vector_domain_init();
void vector_assign_system_vectors();
void vector_take_isa_vector(unsigned int isairq, bool replace);
void vector_cpu_online();
void vector_cpu_offline();
int vector_cpu_can_go_down();
void lapic_update_legacy_vectors();
// Maps ISA IRQs 0-15 to vectors 0x30-0x3f in the boot CPU's table.
void vector_legacy_init_boot_cpu();

// The cleanup of moved vectors: queue a record on the old CPU's list
// (vector lock held), run a list (true when a record stayed because its
// old vector is still requested), and empty a CPU's list as it goes down.
void vector_cleanup_queue(unsigned int cpu, list_links* node);
bool vector_cleanup_run(list_links* head, bool check_irr);
bool vector_cleanup_offline(unsigned int cpu);

// Called when an interrupt is acknowledged: finishes a move.
void vector_complete_move(irq_cfg* cfg);
void vector_irq_ack(irq_data* d);
void vector_compose_msi_msg(irq_data* d, msi_msg* msg);

// MSI messages (the x86 layout).
void x86_msi_compose(const irq_cfg* cfg, msi_msg* msg, bool remap_format);
u32 x86_msi_msg_get_destid(const msi_msg* msg, bool extid);
extern bool msi_ext_dest_id_on;
int x86_msi_prepare(irq_domain* domain, device* dev, int nvec, msi_alloc_arg* arg);
int x86_msi_set_affinity(irq_data* d, const cpumask* mask, bool force);

// The "IO-APIC-<n>" and "HPET-MSI-<n>" identities the vector domain serves.
bool vector_fwspec_is_ioapic(const irq_fwspec* fwspec);
bool vector_fwspec_is_hpet(const irq_fwspec* fwspec);

} // namespace tarvo
