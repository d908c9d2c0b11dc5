// The interrupt descriptor: one per interrupt number handed out, found in a
// sparse tree (lock-free lookup under RCU), holding the flow handler, the
// chain of installed handlers, statistics, the disable depth and the
// bookkeeping of spurious detection, affinity and power management.
#pragma once

#include <tarvo/irq.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>
#include <tarvo/percpu.h>
#include <tarvo/rcupdate.h>
#include <tarvo/spinlock.h>
#include <tarvo/wait.h>

namespace tarvo {

struct irq_affinity_notifier;

// The compile-time maximum of interrupt numbers; nr_irqs starts here, is
// lowered by the architecture at early start-up and then only grows.
constexpr int NR_IRQS = 33024;
extern int nr_irqs;

struct irq_desc {
	irq_common common;
	irq_data top_data; // the top-level interrupt data
	u32 __percpu* cpu_counts; // interrupts handled on each CPU
	irq_flow_handler_t flow_handler;
	irq_action* action; // head of the handler chain; changed under lock
	u32 status;	    // IRQ_* settings; low four bits repeat the trigger type
	u32 core_state;	    // IRQS_*
	u32 depth;	    // nested disables; 1 after allocation
	u32 wake_depth;
	u32 total_count; // lines that are not per-CPU
	u32 check_count; // spurious detection: counted since the last verdict
	unsigned long last_unhandled; // jiffies
	u32 unhandled;
	int thread_handled_count;    // atomic: thread functions that handled
	int thread_handled_snapshot; // 0x80000000: a deferred spurious check is due
	spinlock_t lock;	     // everything interrupt context touches; taken with interrupts off
	cpumask* percpu_enabled_mask; // per-CPU-cookie lines: CPUs where enabled (atomic bits)
	const cpumask* percpu_partition;
	const cpumask* affinity_hint;
	irq_affinity_notifier* affinity_notifier;
	cpumask pending_affinity; // target of a deferred move
	unsigned long oneshot_threads; // one bit per thread still running for a one-shot line
	int active_threads;	       // atomic: woken handler threads not yet done
	waitqueue_head wait_for_threads;
	u32 action_count;
	u32 no_suspend_count;
	u32 cond_suspend_count;
	u32 force_resume_count;
	void* proc_dir;
	rcu_head rcu_link;   // deferred release
	mutex request_mutex; // serialises request and free; taken before the lock
	u32 parent;	     // parent interrupt of a nested line (irq_set_parent)
	module* owner;
	const char* name;	 // flow-handler name shown in /proc/interrupts
	list_links resend_link; // on the software-resend list; self-linked when not
};

inline irq_data* irq_desc_get_irq_data(irq_desc* desc) { return &desc->top_data; }
inline irq_chip* irq_desc_get_chip(irq_desc* desc) { return desc->top_data.chip; }
inline void* irq_desc_get_handler_data(irq_desc* desc) { return desc->common.handler_data; }
inline unsigned int irq_desc_get_irq(const irq_desc* desc) { return desc->top_data.irq; }
// Runs the descriptor's flow handler: what the entry code does with a
// descriptor found for a vector (interrupts off).
inline void irq_desc_handle(irq_desc* desc) { desc->flow_handler(desc); }

// Lookup in the sparse tree (RCU-safe); null for an unallocated number.
irq_desc* irq_desc_lookup(unsigned int irq);
// The lowest allocated number at or after irq, or nr_irqs.
unsigned int irq_next_allocated(unsigned int irq);

#define for_each_irq_desc(irq, desc) \
	for ((irq) = 0; ((irq) = ::tarvo::irq_next_allocated(irq)) < static_cast<unsigned int>(::tarvo::nr_irqs); (irq)++) \
		if (((desc) = ::tarvo::irq_desc_lookup(irq)) != nullptr)

struct irq_affinity_entry;
struct device;

// Allocation of cnt numbers: at irq exactly (irq >= 0), else the lowest free
// gap at or above from; an affinity array has one entry per interrupt.
// The first number, or -EINVAL, -ENOSPC, -EEXIST, -ENOMEM.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module* owner,
		      const irq_affinity_entry* affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);
int __devm_irq_alloc_descs(device* dev, int irq, unsigned int from, unsigned int cnt, int node, module* owner,
			   const irq_affinity_entry* affinity);

inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node)
{
	return __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr);
}
inline int irq_alloc_desc_at(unsigned int at, int node) { return irq_alloc_descs(static_cast<int>(at), at, 1, node); }
inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

// The sparse lock: serialises allocation, release and walks of all lines.
void irq_tree_lock();
void irq_tree_unlock();

// Check bits of irq_desc_get_locked.
constexpr unsigned int IRQ_GET_DESC_CHECK_KIND = 1;   // check the per-CPU-cookie kind
constexpr unsigned int IRQ_GET_DESC_CHECK_PERCPU = 2; // with KIND: only per-CPU-cookie lines

// The descriptor with its lock held (interrupts saved in *flags), the
// chip's bus lock taken first when `bus` is set; null when there is none
// or its kind does not match the check bits.
irq_desc* irq_desc_get_locked(unsigned int irq, unsigned long* flags, bool bus, unsigned int check);
void irq_desc_put_locked(irq_desc* desc, unsigned long flags, bool bus);

// Running an interrupt from a demultiplexing controller: 0, -EINVAL (no
// descriptor or mapping) or -EPERM (hard-interrupt-only line outside one).
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int generic_handle_domain_irq(irq_domain* domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(irq_domain* domain, unsigned long hwirq);
int generic_run_domain_nmi(irq_domain* domain, unsigned long hwirq);

// Per-CPU-cookie interrupts.
int irq_percpu_dev_setup_partition(unsigned int irq, const cpumask* partition);
int irq_percpu_dev_setup(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, cpumask* affinity);

// Statistics.
void irq_stat_count_here(irq_desc* desc);
unsigned int irq_stat_of_cpu(unsigned int irq, unsigned int cpu);
unsigned int irq_stat_total(unsigned int irq);
unsigned int irq_stat_sum(irq_desc* desc, const cpumask* cpus);

bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);
inline bool irq_is_percpu(unsigned int irq) { return irq_check_status_bit(irq, IRQ_PER_CPU); }
inline bool irq_is_percpu_devid(unsigned int irq) { return irq_check_status_bit(irq, IRQ_PERCPU_DEV); }

// Parent interrupt of a nested line (software resend of nested lines).
int irq_set_parent(unsigned int irq, unsigned int parent_irq);

// Early start-up on the boot CPU: "NR_IRQS: ..." and the legacy descriptors,
// then the architecture's early hook.
void irq_early_setup();

// What the architecture provides for the early set-up: the lowest number
// dynamic allocation may hand out; the number of legacy descriptors to
// preallocate (it may lower nr_irqs first); the early hook that creates the
// root domain and the bit matrix.
unsigned int irq_dynirq_lower_bound(unsigned int from);
int irq_arch_probe_count();
int irq_arch_early_init();

// When a CPU goes offline: the architecture completes a controller-level
// move of the interrupt that is still in progress (x86: frees the old
// vector).
void vector_force_complete_move(irq_desc* desc);

} // namespace tarvo
