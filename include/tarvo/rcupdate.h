// Read-copy-update: readers run without locks inside rcu_read_lock() /
// rcu_read_unlock(); writers publish with rcu_assign_pointer() and free old
// versions only after a grace period (call_rcu(), synchronize_rcu()).
//
// The grace-period machinery is the RCU subsystem's in the image and the host
// platform layer's in tests; the first block below is the whole interface
// between them, the rest is the image's only.
#pragma once

#include <tarvo/compiler.h>
#include <tarvo/types.h>

namespace tarvo {

// Embedded by callers in the object to be reclaimed; pointer-aligned.
struct rcu_callback {
	rcu_callback* next; // null once queued; itself once a barrier callback ran
	void (*func)(rcu_callback* head);
};
using rcu_head = rcu_callback;

using rcu_callback_t = void (*)(rcu_callback* head);

void rcu_read_lock();
void rcu_read_unlock();
bool rcu_read_lock_held();

void call_rcu(rcu_callback* head, rcu_callback_t func);
void synchronize_rcu();
// Waits until every callback queued so far has run.
void rcu_barrier();

// Frees `ptr` (slab or vmalloc memory) after a grace period. `head` is an
// rcu_callback inside the object (used if no batching page is to be had),
// or null where the caller may sleep.
void kvfree_call_rcu(rcu_callback* head, void* ptr);

// --- The image's RCU ----------------------------------------------------------------------

void synchronize_rcu_expedited();
// Waits until every object queued by kvfree_call_rcu() so far is freed.
void kvfree_rcu_barrier();

// Polled grace periods: a cookie is taken now and is complete once a full
// grace period has elapsed since. The full form also completes through an
// expedited grace period.
struct rcu_gp_full_cookie {
	u64 norm_seq;
	u64 exp_seq;
};
u64 get_state_synchronize_rcu();
u64 start_poll_synchronize_rcu();
bool poll_state_synchronize_rcu(u64 cookie);
void cond_synchronize_rcu(u64 cookie);
u64 get_completed_synchronize_rcu();
void get_state_synchronize_rcu_full(rcu_gp_full_cookie* cookie);
void start_poll_synchronize_rcu_full(rcu_gp_full_cookie* cookie);
bool poll_state_synchronize_rcu_full(const rcu_gp_full_cookie* cookie);
void cond_synchronize_rcu_full(const rcu_gp_full_cookie* cookie);
void get_completed_synchronize_rcu_full(rcu_gp_full_cookie* cookie);
u64 start_poll_synchronize_rcu_expedited();
void start_poll_synchronize_rcu_expedited_full(rcu_gp_full_cookie* cookie);
void cond_synchronize_rcu_expedited(u64 cookie);
void cond_synchronize_rcu_expedited_full(const rcu_gp_full_cookie* cookie);

// Modes: whether grace periods are driven expedited or normal.
bool rcu_gp_is_normal();
bool rcu_gp_is_expedited();
void rcu_expedite_gp();
void rcu_unexpedite_gp();
bool rcu_inkernel_boot_has_ended();
void rcu_end_inkernel_boot();

// Quiescent-state reports of the scheduler, the tick and long loops.
bool rcu_is_watching();
void rcu_note_context_switch(bool preempt);
void rcu_all_qs();
void rcu_momentary_eqs();
void rcu_softirq_qs();
void rcu_tick_check(int user_tick);
void rcu_force_quiescent_state();

// Diagnostics: the normal and expedited sequences.
u64 rcu_get_gp_seq();
u64 rcu_exp_batches_completed();

// Start-up: the tree's records (interrupts off, after the scheduler's early
// set-up), the scheduler starting, and the runtime mode once it runs.
void rcu_tree_start_up();
void rcu_sched_starting_step();

// A CPU going down: the online step's undo, the report from its idle loop
// once it stopped (interrupts off), the adoption of its callbacks by a
// surviving CPU, and the prepare step's undo.
int rcu_cpu_offline(unsigned int cpu);
void rcu_cpu_dead_report(unsigned int cpu);
void rcu_adopt_dead_cpu_cbs(unsigned int cpu);
int rcu_cpu_dead(unsigned int cpu);

#define kfree_rcu(ptr, field) ::tarvo::kvfree_call_rcu(&(ptr)->field, (ptr))

template <typename T>
__always_inline T* rcu_dereference(T* const& p)
{
	return __atomic_load_n(&p, __ATOMIC_CONSUME);
}

// For the updater, which holds the lock that orders writers.
template <typename T>
__always_inline T* rcu_dereference_protected(T* const& p)
{
	return __atomic_load_n(&p, __ATOMIC_RELAXED);
}

template <typename T, typename V>
__always_inline void rcu_assign_pointer(T*& p, V* v)
{
	__atomic_store_n(&p, static_cast<T*>(v), __ATOMIC_RELEASE);
}

template <typename T>
__always_inline void RCU_INIT_POINTER(T*& p, T* v)
{
	__atomic_store_n(&p, v, __ATOMIC_RELAXED);
}

class RcuReadGuard {
public:
	RcuReadGuard() { rcu_read_lock(); }
	~RcuReadGuard() { rcu_read_unlock(); }
	RcuReadGuard(const RcuReadGuard&) = delete;
	RcuReadGuard& operator=(const RcuReadGuard&) = delete;
};

} // namespace tarvo
