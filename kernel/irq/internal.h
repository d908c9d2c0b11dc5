// What the files of the interrupt core share and nobody else uses.
//
// Lock order: the request mutex, the chip's bus lock, the descriptor lock;
// the sparse lock (tree mutex) before any of them; the resend list lock
// and the spurious poller never inside a descriptor lock they did not take.
#pragma once

#include <tarvo/container_of.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqdomain.h>

namespace tarvo {

// Descriptor lock shorthands: flow handlers run with interrupts off and take
// it plainly; everyone else saves the interrupt flag.
inline void desc_lock(irq_desc* desc) { spin_lock(&desc->lock); }
inline void desc_unlock(irq_desc* desc) { spin_unlock(&desc->lock); }

inline u32 desc_state(const irq_desc* desc) { return desc->common.state; }
inline bool desc_state_test(const irq_desc* desc, u32 bits) { return desc->common.state & bits; }
inline void desc_state_set(irq_desc* desc, u32 bits) { desc->common.state |= bits; }
inline void desc_state_clear(irq_desc* desc, u32 bits) { desc->common.state &= ~bits; }
inline bool desc_disabled(const irq_desc* desc) { return desc_state_test(desc, IRQ_STATE_DISABLED); }
inline bool desc_masked(const irq_desc* desc) { return desc_state_test(desc, IRQ_STATE_MASKED); }
inline irq_chip* desc_chip(irq_desc* desc) { return desc->top_data.chip; }
inline irq_desc* desc_of(irq_data* d) { return container_of(d->common, irq_desc, common); }

// Bus lock around configuration of slow-bus chips.
inline void chip_bus_lock(irq_desc* desc)
{
	if (desc_chip(desc)->bus_lock)
		desc_chip(desc)->bus_lock(&desc->top_data);
}
inline void chip_bus_sync_unlock(irq_desc* desc)
{
	if (desc_chip(desc)->bus_sync_unlock)
		desc_chip(desc)->bus_sync_unlock(&desc->top_data);
}

// Line state helpers (descriptor lock held, interrupts off).
int irq_line_start(irq_desc* desc, bool resend, bool force);
int irq_line_activate(irq_desc* desc);
int irq_line_activate_start(irq_desc* desc, bool resend);
void irq_line_stop(irq_desc* desc);
void irq_line_stop_deactivate(irq_desc* desc);
void irq_line_enable(irq_desc* desc);
void irq_line_disable(irq_desc* desc);
void irq_line_mask(irq_desc* desc);
void irq_line_unmask(irq_desc* desc);
void irq_line_mask_ack(irq_desc* desc);
void irq_line_unmask_after_thread(irq_desc* desc);
void irq_line_enable_on_cpu(irq_desc* desc, unsigned int cpu);
void irq_line_disable_on_cpu(irq_desc* desc, unsigned int cpu);
int irq_line_set_trigger(irq_desc* desc, unsigned int type);

// The operation exists at this level, or at the first level below whose
// chip does not just forward it to its parent.
using irq_chip_op = void (*irq_chip::*)(irq_data*);
bool irq_chip_op_present(const irq_data* d, irq_chip_op op);

// Enable and disable steps of the depth rules (descriptor lock held).
void irq_disable_step(irq_desc* desc);
void irq_enable_step(irq_desc* desc);

// Event runners.
irq_result_t irq_run_action_chain(irq_desc* desc);
irq_result_t irq_run_actions_accounted(irq_desc* desc);
irq_result_t irq_run_actions_unlocked(irq_desc* desc);
void irq_wake_thread_of(irq_desc* desc, irq_action* action);
void irq_thread_done(irq_desc* desc);
bool irq_may_run(irq_desc* desc);
void irq_count_event(irq_desc* desc, bool total);

// /proc/irq: the line's directory once it has a real controller, a
// directory per named handler; removal waits for readers of the files.
void register_irq_dir(unsigned int irq, irq_desc* desc);
void unregister_irq_dir(unsigned int irq, irq_desc* desc);
void register_action_dir(unsigned int irq, irq_action* act);
void unregister_action_dir(unsigned int irq, irq_action* act);

// Resend.
int irq_replay_pending(irq_desc* desc, bool inject);
void irq_resend_forget(irq_desc* desc);

// The action of chained interrupts: counts them as requested.
extern irq_action chained_stub_action;

// The descriptor dump of bad interrupts (rate-limited).
void irq_desc_dump(unsigned int irq, irq_desc* desc);

// Spurious detection.
void irq_note_interrupt(irq_desc* desc, irq_result_t ret);
bool irq_poll_wait(irq_desc* desc);
void irq_report_bad(irq_desc* desc, irq_result_t ret);
extern int irq_fixup_mode;
extern bool irq_debug_off;
// One pass over the lines switched off as spurious (the poll timer's body).
void irq_spurious_poll_run();
// Arms the poll timer `delay` ticks from now; it lives with the timer
// wheel (spurious_timer.cpp).
void irq_spurious_poll_arm(unsigned long delay);

// Power management.
bool irq_pm_check_wakeup(irq_desc* desc);
void irq_pm_account_action(irq_desc* desc, irq_action* action);
void irq_pm_unaccount_action(irq_desc* desc, irq_action* action);

// Affinity and threads.
bool irq_can_move_pcntxt(irq_data* d);
void irq_threads_set_affinity_flag(irq_desc* desc);
bool irq_fixup_move_pending(irq_desc* desc, bool force_clear);

// The common install step of every request kind.
int irq_setup_action(unsigned int irq, irq_desc* desc, irq_action* act);
// The same holding the chip's power reference while the action is installed.
int irq_setup_action_powered(unsigned int irq, irq_desc* desc, irq_action* act);

// Handler threads (threads.cpp).
int irq_thread_setup(irq_action* action, bool secondary);
void irq_thread_stop(irq_action* action);
void irq_oneshot_finish(irq_desc* desc, irq_action* action);
irq_result_t irq_default_primary_handler(unsigned int irq, void* dev_id);
irq_result_t irq_forced_secondary_handler(unsigned int irq, void* dev_id);

// Synchronisation: wait until no hard handler runs (optionally asking the
// chip whether the line is still being serviced).
void irq_sync_hardirq(irq_desc* desc, bool sync_chip);
// Sleeps until no handler thread of the line is active.
void irq_wait_threads(irq_desc* desc);

// Module references on an action's owner.
bool irq_owner_get(irq_desc* desc);
void irq_owner_put(irq_desc* desc);

// The per-CPU counters of a descriptor exist (statistics may be read).
inline bool desc_has_counts(const irq_desc* desc) { return desc->cpu_counts != nullptr; }

// Descriptor store (irqdesc.cpp).
irq_desc* irq_desc_create(unsigned int irq, int node, u32 state, const cpumask* affinity, module* owner);
void irq_desc_destroy(irq_desc* desc);

// Domains (domain*.cpp). Reverse-map changes run under the root mutex.
void revmap_set(irq_domain* domain, irq_data* d);
void revmap_clear(irq_domain* domain, unsigned long hwirq);
void revmap_repoint(irq_domain* domain, irq_data* d);
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const irq_affinity_entry* affinity);
int irq_domain_alloc_irqs_locked(irq_domain* domain, int irq_base, unsigned int nr_irqs, int node, void* arg,
				 bool realloc, const irq_affinity_entry* affinity);
irq_domain* irq_domain_create(const irq_domain_spec* spec, bool alloc_descs, bool force_associate);

} // namespace tarvo
