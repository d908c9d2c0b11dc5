// Interrupt lines as the core sees them: the controller operations table
// (`irq_chip`), the per-level interrupt data (`irq_data`) linking a line to
// its controller and domain, the state shared by all levels (`irq_common`),
// the flow handlers that decide how a line is acknowledged and masked, and
// the setters and parent forwarders controller drivers use.
//
// The descriptor itself is <tarvo/irqdesc.h>; domains <tarvo/irqdomain.h>;
// requesting handlers <tarvo/interrupt.h>.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/types.h>

namespace tarvo {

struct irq_desc;
struct irq_chip;
struct irq_domain;
struct irq_action;
struct msi_desc;
struct msi_msg;
struct seq_file;
struct module;

// The flow handler stored in a descriptor and called with it.
using irq_flow_handler_t = void (*)(irq_desc* desc);

// Trigger types (the low four bits of request flags, status and state).
constexpr unsigned int IRQ_TYPE_NONE = 0x0;
constexpr unsigned int IRQ_TYPE_EDGE_RISING = 0x1;
constexpr unsigned int IRQ_TYPE_EDGE_FALLING = 0x2;
constexpr unsigned int IRQ_TYPE_EDGE_BOTH = 0x3;
constexpr unsigned int IRQ_TYPE_LEVEL_HIGH = 0x4;
constexpr unsigned int IRQ_TYPE_LEVEL_LOW = 0x8;
constexpr unsigned int IRQ_TYPE_LEVEL_MASK = 0xc;
constexpr unsigned int IRQ_TYPE_SENSE_MASK = 0xf;
constexpr unsigned int IRQ_TYPE_PROBE = 0x10; // autoprobing: the chip arms the line for detection

// Settings bits (the descriptor's status word).
constexpr unsigned int IRQ_LEVEL = 0x100;
constexpr unsigned int IRQ_PER_CPU = 0x200;
constexpr unsigned int IRQ_NOPROBE = 0x400;
constexpr unsigned int IRQ_NOREQUEST = 0x800;
constexpr unsigned int IRQ_NOAUTOEN = 0x1000;
constexpr unsigned int IRQ_FIXED_AFFINITY = 0x2000;
constexpr unsigned int IRQ_MOVE_IN_PROCESS = 0x4000;
constexpr unsigned int IRQ_NESTED = 0x8000;
constexpr unsigned int IRQ_NOTHREAD = 0x10000;
constexpr unsigned int IRQ_PERCPU_DEV = 0x20000;
constexpr unsigned int IRQ_POLLED = 0x40000;
constexpr unsigned int IRQ_EAGER_DISABLE = 0x80000;
constexpr unsigned int IRQ_NOT_LISTED = 0x100000;
constexpr unsigned int IRQ_NO_SPURIOUS_CHECK = 0x200000;
// What irq_modify_status may change and allocation clears.
constexpr unsigned int IRQ_MODIFIABLE_MASK = 0x1fff0f;

// Core-internal state bits (the descriptor's core_state word).
constexpr unsigned int IRQS_AUTODETECT = 0x0001;
constexpr unsigned int IRQS_SPURIOUS_OFF = 0x0002;
constexpr unsigned int IRQS_POLLING = 0x0008;
constexpr unsigned int IRQS_THREAD_ONESHOT = 0x0020;
constexpr unsigned int IRQS_REPLAY = 0x0040;
constexpr unsigned int IRQS_WAITING = 0x0080;
constexpr unsigned int IRQS_PENDING = 0x0200;
constexpr unsigned int IRQS_PM_SUSPENDED = 0x0800;
constexpr unsigned int IRQS_IS_NMI = 0x2000;
constexpr unsigned int IRQS_IN_SYSFS = 0x4000;

// Interrupt state bits (irq_common::state, shared by every level).
constexpr unsigned int IRQ_STATE_TRIGGER_MASK = 0xf;
constexpr unsigned int IRQ_STATE_MOVE_PENDING = 0x100;
constexpr unsigned int IRQ_STATE_ACTIVATED = 0x200;
constexpr unsigned int IRQ_STATE_FIXED_AFFINITY = 0x400;
constexpr unsigned int IRQ_STATE_PER_CPU = 0x800;
constexpr unsigned int IRQ_STATE_AFFINITY_SET = 0x1000;
constexpr unsigned int IRQ_STATE_LEVEL = 0x2000;
constexpr unsigned int IRQ_STATE_WAKEUP = 0x4000;
constexpr unsigned int IRQ_STATE_MOVE_IN_PROCESS = 0x8000;
constexpr unsigned int IRQ_STATE_DISABLED = 0x10000;
constexpr unsigned int IRQ_STATE_MASKED = 0x20000;
constexpr unsigned int IRQ_STATE_IN_PROGRESS = 0x40000;
constexpr unsigned int IRQ_STATE_WAKEUP_ARMED = 0x80000;
constexpr unsigned int IRQ_STATE_MANAGED = 0x200000;
constexpr unsigned int IRQ_STATE_STARTED = 0x400000;
constexpr unsigned int IRQ_STATE_MANAGED_DOWN = 0x800000;
constexpr unsigned int IRQ_STATE_SINGLE_TARGET = 0x1000000;
constexpr unsigned int IRQ_STATE_TRIGGER_SET = 0x2000000;
constexpr unsigned int IRQ_STATE_MAY_RESERVE = 0x4000000;
constexpr unsigned int IRQ_STATE_HARDIRQ_ONLY = 0x8000000;
constexpr unsigned int IRQ_STATE_AFFINITY_ON_ACTIVATE = 0x10000000;
constexpr unsigned int IRQ_STATE_ENABLED_ON_SUSPEND = 0x20000000;
constexpr unsigned int IRQ_STATE_RESEND_IF_BUSY = 0x40000000;

// Chip flag bits (irq_chip::flags).
constexpr unsigned long IRQ_CHIP_SET_TYPE_MASKED = 0x1;	  // mask around set_type
constexpr unsigned long IRQ_CHIP_EOI_IF_HANDLED = 0x2;	  // eoi only when an action handled it
constexpr unsigned long IRQ_CHIP_MASK_ON_SUSPEND = 0x4;	  // mask lines that suspend disables
constexpr unsigned long IRQ_CHIP_SKIP_SET_WAKE = 0x10;	  // wake-up needs no chip call
constexpr unsigned long IRQ_CHIP_ONESHOT_SAFE = 0x20;	  // one-shot requests need no masking
constexpr unsigned long IRQ_CHIP_EOI_THREADED = 0x40;	  // eoi after the threaded handler
constexpr unsigned long IRQ_CHIP_LEVEL_MSI = 0x80;	  // level-triggered MSI supported
constexpr unsigned long IRQ_CHIP_NMI = 0x100;		  // can deliver as NMI
constexpr unsigned long IRQ_CHIP_WAKE_ON_SUSPEND = 0x200;  // enable a disabled wake-up line for the sleep
constexpr unsigned long IRQ_CHIP_AFFINITY_PRE_STARTUP = 0x400; // set the affinity before start-up

// Results of set_affinity and set_type.
constexpr int IRQ_SET_OK = 0;	     // done; the core copies the mask / records the type
constexpr int IRQ_SET_OK_NOCOPY = 1; // done; the chip updated the state itself
constexpr int IRQ_SET_DONE = 2;	     // done; nothing further to do

// Controller line states for get/set_irqchip_state. Only "active" (the line
// is being serviced) is used by the core; other kinds pass through to chips.
constexpr int IRQ_LINE_STATE_PENDING = 0;
constexpr int IRQ_LINE_STATE_ACTIVE = 1;
constexpr int IRQ_LINE_STATE_MASKED = 2;
constexpr int IRQ_LINE_STATE_LEVEL = 3;

// Shared by every level of one interrupt; embedded first in its descriptor.
struct irq_common {
	u32 state; // IRQ_STATE_*; changed under the descriptor lock
	void* handler_data;
	msi_desc* msi_descriptor;
	cpumask affinity;	    // where the interrupt is meant to go
	cpumask effective_affinity; // where the controller sends it (set by set_affinity)
};

// One per hierarchy level: the top level lives in the descriptor, lower
// levels are allocated by the domain code.
struct irq_data {
	u32 mask; // precomputed register bit (chip's use)
	u32 irq;
	unsigned long hwirq; // number in this level's domain
	irq_common* common;  // always the descriptor's
	irq_chip* chip;	     // never null: the "none" chip when unset
	irq_domain* domain;  // null for an unmapped interrupt
	irq_data* parent;    // towards the root controller
	void* chip_data;
};

// Controller operations; 33 eight-byte slots in this order. Every operation
// takes the level's irq_data; callers skip null slots unless said otherwise.
struct irq_chip {
	const char* name;
	unsigned int (*startup)(irq_data* d); // 0 or error
	void (*shutdown)(irq_data* d);
	void (*enable)(irq_data* d);
	void (*disable)(irq_data* d);
	void (*ack)(irq_data* d);
	void (*mask)(irq_data* d);
	void (*mask_ack)(irq_data* d);
	void (*unmask)(irq_data* d);
	void (*eoi)(irq_data* d);
	int (*set_affinity)(irq_data* d, const cpumask* dest, bool force); // IRQ_SET_* or error
	int (*retrigger)(irq_data* d);					   // nonzero: hardware resend issued
	int (*set_type)(irq_data* d, unsigned int type);		   // IRQ_SET_* or error
	int (*set_wake)(irq_data* d, unsigned int on);
	void (*bus_lock)(irq_data* d); // slow-bus chips: around configuration
	void (*bus_sync_unlock)(irq_data* d);
	void (*suspend)(irq_data* d);
	void (*resume)(irq_data* d);
	void (*pm_shutdown)(irq_data* d);
	void (*calc_mask)(irq_data* d);
	void (*print_chip)(irq_data* d, seq_file* p);
	int (*request_resources)(irq_data* d); // when the first action is installed
	void (*release_resources)(irq_data* d);
	void (*compose_msi_msg)(irq_data* d, msi_msg* msg);
	void (*write_msi_msg)(irq_data* d, msi_msg* msg);
	int (*get_irqchip_state)(irq_data* d, int which, bool* state);
	int (*set_irqchip_state)(irq_data* d, int which, bool state);
	int (*set_vcpu_affinity)(irq_data* d, void* vcpu_info);
	void (*ipi_send_single)(irq_data* d, unsigned int cpu);
	void (*ipi_send_mask)(irq_data* d, const cpumask* dest);
	int (*nmi_setup)(irq_data* d);
	void (*nmi_teardown)(irq_data* d);
	unsigned long flags; // IRQ_CHIP_*
};
static_assert(sizeof(irq_chip) == 33 * 8, "irq_chip: 33 slots of 8 bytes");

// The chip of every unassigned line ("none": its ack reports the line as
// bad) and a chip that does nothing ("dummy").
extern irq_chip no_irq_chip;
extern irq_chip dummy_irq_chip;

// State-bit access on any level.
inline u32 irq_state(const irq_data* d) { return __atomic_load_n(&d->common->state, __ATOMIC_RELAXED); }
inline bool irq_state_test(const irq_data* d, u32 bits) { return irq_state(d) & bits; }
inline void irq_state_set(irq_data* d, u32 bits) { d->common->state |= bits; }
inline void irq_state_clear(irq_data* d, u32 bits) { d->common->state &= ~bits; }
inline unsigned int irq_state_trigger_type(const irq_data* d) { return irq_state(d) & IRQ_STATE_TRIGGER_MASK; }

inline const cpumask* irq_data_affinity(const irq_data* d) { return &d->common->affinity; }
inline const cpumask* irq_data_effective_affinity(const irq_data* d) { return &d->common->effective_affinity; }
inline void irq_data_set_effective_affinity(irq_data* d, const cpumask* m) { d->common->effective_affinity = *m; }
inline void* irq_data_chip_data(const irq_data* d) { return d->chip_data; }
inline msi_desc* irq_data_msi_desc(const irq_data* d) { return d->common->msi_descriptor; }

// The top-level data of an interrupt, or null.
irq_data* irq_get_irq_data(unsigned int irq);

// Setters (exported). 0 or -EINVAL for an unallocated number.
int irq_set_chip(unsigned int irq, irq_chip* chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void* data);
int irq_set_chip_data(unsigned int irq, void* data);
int irq_attach_msi_descriptor(unsigned int irq, msi_desc* entry);
int irq_attach_msi_descriptor_at(unsigned int irq_base, unsigned int offset, msi_desc* entry);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handler, bool chained, const char* name);
void irq_set_chip_and_handler_name(unsigned int irq, irq_chip* chip, irq_flow_handler_t handler, const char* name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handler, void* data);
void irq_modify_status(unsigned int irq, unsigned int clear, unsigned int set);

inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handler) { __irq_set_handler(irq, handler, false, nullptr); }
inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handler) { __irq_set_handler(irq, handler, true, nullptr); }
inline void irq_set_chip_and_handler(unsigned int irq, irq_chip* chip, irq_flow_handler_t handler)
{
	irq_set_chip_and_handler_name(irq, chip, handler, nullptr);
}
inline void irq_set_status_flags(unsigned int irq, unsigned int set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned int irq, unsigned int clear) { irq_modify_status(irq, clear, 0); }

// Flow handlers (called with the descriptor, interrupts off).
void handle_simple_irq(irq_desc* desc);
void handle_untracked_irq(irq_desc* desc);
void handle_level_irq(irq_desc* desc);
void handle_fasteoi_irq(irq_desc* desc);
void handle_fasteoi_nmi(irq_desc* desc);
void handle_edge_irq(irq_desc* desc);
void handle_cpu_local_irq(irq_desc* desc);
void handle_cpu_cookie_irq(irq_desc* desc);
void handle_cpu_cookie_nmi(irq_desc* desc);
void handle_bad_irq(irq_desc* desc);
// For interrupts demultiplexed from a thread: runs the thread functions.
void handle_nested_irq(unsigned int irq);

// The architecture's acknowledgement of an interrupt nobody handles (x86:
// "unexpected IRQ trap at vector %02x", then the local APIC's end of interrupt).
void ack_bad_irq(unsigned int irq);

// Parent forwarders: act on the level below (towards the root).
void irq_chip_enable_parent(irq_data* d);
void irq_chip_disable_parent(irq_data* d);
void irq_chip_ack_parent(irq_data* d);
void irq_chip_mask_parent(irq_data* d);
void irq_chip_mask_ack_parent(irq_data* d);
void irq_chip_unmask_parent(irq_data* d);
void irq_chip_eoi_parent(irq_data* d);
int irq_chip_set_affinity_parent(irq_data* d, const cpumask* dest, bool force);
int irq_chip_set_type_parent(irq_data* d, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(irq_data* d, void* vcpu_info);
int irq_chip_set_wake_parent(irq_data* d, unsigned int on);
int irq_chip_request_resources_parent(irq_data* d);
void irq_chip_release_resources_parent(irq_data* d);
int irq_chip_get_parent_state(irq_data* d, int which, bool* state);
int irq_chip_set_parent_state(irq_data* d, int which, bool state);
int irq_chip_retrigger_hierarchy(irq_data* d);

// The MSI message composed by the deepest level that can; -ENOSYS when none.
int irq_compose_msi_message(irq_data* d, msi_msg* msg);
// Runtime power reference of the level's domain's power device.
int irq_chip_power_get(irq_data* d);
int irq_chip_power_put(irq_data* d);

// Affinity (exported).
int irq_set_affinity(unsigned int irq, const cpumask* mask);
int irq_force_affinity(unsigned int irq, const cpumask* mask); // may target offline CPUs
int irq_set_affinity_locked(irq_data* d, const cpumask* mask, bool force);
int irq_do_set_affinity(irq_data* d, const cpumask* mask, bool force);
int __irq_apply_affinity_hint(unsigned int irq, const cpumask* mask, bool set);
inline int irq_set_affinity_hint(unsigned int irq, const cpumask* mask) { return __irq_apply_affinity_hint(irq, mask, true); }
inline int irq_update_affinity_hint(unsigned int irq, const cpumask* mask) { return __irq_apply_affinity_hint(irq, mask, false); }
int irq_set_vcpu_affinity(unsigned int irq, void* vcpu_info);
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
int irq_setup_affinity(irq_desc* desc);

struct irq_affinity_entry;
int irq_update_affinity_descriptor(unsigned int irq, irq_affinity_entry* affinity);

// Deferred moves, run by the controller code while the line is masked
// (x86: the local APIC acknowledgement when IRQ_STATE_MOVE_PENDING is set;
// the IO-APIC level acknowledgement).
void irq_move_pending_irq(irq_data* d);
void irq_move_masked_irq(irq_data* d);

// CPU hot-plug: the dying CPU (interrupts off) and a CPU coming online.
void irq_migrate_all_off_this_cpu();
int irq_affinity_online_cpu(unsigned int cpu);

// The default affinity ("irqaffinity=").
extern cpumask irq_default_cpus;

} // namespace tarvo
