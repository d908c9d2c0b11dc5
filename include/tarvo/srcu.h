// Sleepable RCU: each user has its own domain (`srcu_struct`) whose readers
// may sleep. A reader counts itself in on one of two per-CPU counter pairs
// (chosen by the domain's index) and counts itself out on the same pair; a
// grace period flips the index and waits until, for each pair in turn,
// the lock and unlock counts summed over all CPUs agree.
//
// The grace-period machinery is the RCU subsystem's in the image and the
// host platform layer's in tests.
#pragma once

#include <tarvo/completion.h>
#include <tarvo/mutex.h>
#include <tarvo/percpu.h>
#include <tarvo/rcu_seg_list.h>
#include <tarvo/rcu_seqno.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>
#include <tarvo/workqueue.h>

namespace tarvo {

struct srcu_struct;

struct alignas(64) srcu_data {
	u64 lock_counts[2];
	u64 unlock_counts[2];
	spinlock_t lock; // interrupts off; guards what follows
	rcu_seg_list cb_queue;
	u64 gp_needed;
	u64 exp_needed;
	bool invoking;
	delayed_work work; // callback invocation, on "rcu_gp"
	rcu_callback barrier_cb;
	int cpu;
	srcu_struct* ssp;
};

struct srcu_domain_state {
	int size_state;
	mutex srcu_cb_mutex;
	spinlock_t lock; // interrupts off; the sequence words
	mutex srcu_gp_mutex;
	u64 domain_gp_seq; // phase 0 idle, 1 first scan, 2 second scan
	u64 gp_needed;     // a non-idle phase here: a static domain not yet initialised
	u64 exp_needed;
	unsigned long domain_gp_start;
	u64 last_gp_end_ns;
	unsigned long nodelay_count;
	bool static_domain;
	u64 barrier_gp_seq;
	mutex srcu_barrier_mutex;
	completion barrier_done;
	int barrier_pending;
	unsigned long resched_jiffy;
	unsigned long resched_count;
	delayed_work work; // grace-period processing, on "rcu_gp"
	srcu_struct* owner;
};

struct srcu_struct {
	unsigned int read_index;  // bit 0: the counter pair new readers use
	srcu_data __percpu* sda;  // a dynamic domain's per-CPU records
	srcu_data* static_sda;    // a static domain's, one per possible CPU
	srcu_domain_state* srcu_sup;
};

// A domain defined at file scope; initialised on first use.
#define DEFINE_STATIC_SRCU(name)                                                                   \
	static ::tarvo::srcu_data name##_srcu_data[::tarvo::NR_CPUS];                                  \
	static ::tarvo::srcu_domain_state name##_srcu_sup = { .gp_needed = 1 };                        \
	static ::tarvo::srcu_struct name = { 0, nullptr, name##_srcu_data, &name##_srcu_sup }

[[nodiscard]] int init_srcu_struct(srcu_struct* ssp);
void cleanup_srcu_struct(srcu_struct* ssp);

int __srcu_read_lock(srcu_struct* ssp);
void __srcu_read_unlock(srcu_struct* ssp, int idx);
inline int srcu_read_lock(srcu_struct* ssp) { return __srcu_read_lock(ssp); }
inline void srcu_read_unlock(srcu_struct* ssp, int idx) { __srcu_read_unlock(ssp, idx); }

void call_srcu(srcu_struct* ssp, rcu_callback* head, rcu_callback_t func);
void synchronize_srcu(srcu_struct* ssp);
void synchronize_srcu_expedited(srcu_struct* ssp);
void srcu_barrier(srcu_struct* ssp);
u64 get_state_synchronize_srcu(srcu_struct* ssp);
u64 start_poll_synchronize_srcu(srcu_struct* ssp);
bool poll_state_synchronize_srcu(srcu_struct* ssp, u64 cookie);
unsigned long srcu_batches_completed(srcu_struct* ssp);

// A CPU's record of a domain.
inline srcu_data* srcu_cpu_data(srcu_struct* ssp, unsigned int cpu)
{
	return ssp->static_sda ? &ssp->static_sda[cpu] : per_cpu_ptr(ssp->sda, cpu);
}

} // namespace tarvo
