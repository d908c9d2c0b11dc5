// Counters that many CPUs update often and that are read rarely or
// approximately: each CPU keeps a small signed delta and folds it into the
// shared total only when it reaches the batch size.
//
// Locking: `total` and every CPU's delta are changed under `lock` (taken
// with interrupts off, since updates come from interrupt context), except
// that a CPU changes its own delta without the lock on the fast path. The
// registry of counters has its own lock, taken outside the counters' locks.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/list.h>
#include <tarvo/percpu.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct percpu_counter {
	spinlock_t lock;
	s64 total;               // guarded by lock
	list_links registry_link; // guarded by the registry lock
	s32 __percpu* deltas;
};

// The default batch: max(32, 2 * CPUs), recomputed as CPUs come and go.
extern int percpu_counter_batch;

// Counters initialised together share one per-CPU allocation.
[[nodiscard]] int __percpu_counter_init_many(percpu_counter* fbc, s64 amount, gfp_t gfp, u32 nr_counters);
void percpu_counter_destroy_many(percpu_counter* fbc, u32 nr_counters);
void percpu_counter_add_batch(percpu_counter* fbc, s64 amount, s32 batch);
void percpu_counter_sync(percpu_counter* fbc);
void percpu_counter_set(percpu_counter* fbc, s64 amount);
s64 __percpu_counter_sum(percpu_counter* fbc);
// -1, 0 or 1 as the counter compares with rhs.
int __percpu_counter_compare(percpu_counter* fbc, s64 rhs, s32 batch);
// Adds when the result stays within the limit (above it for a negative
// amount); false and no change otherwise.
bool percpu_counter_add_within(percpu_counter* fbc, s64 limit, s64 amount, s32 batch);

// CPU hotplug: recompute the batch from the online CPUs; fold a dead
// CPU's deltas into totals (0).
void percpu_counter_update_batch();
int percpu_counter_cpu_dead(unsigned int cpu);

[[nodiscard]] inline int percpu_counter_init(percpu_counter* fbc, s64 amount, gfp_t gfp)
{
	return __percpu_counter_init_many(fbc, amount, gfp, 1);
}

inline void percpu_counter_destroy(percpu_counter* fbc) { percpu_counter_destroy_many(fbc, 1); }

inline void percpu_counter_add(percpu_counter* fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}

inline void percpu_counter_inc(percpu_counter* fbc) { percpu_counter_add(fbc, 1); }
inline void percpu_counter_dec(percpu_counter* fbc) { percpu_counter_add(fbc, -1); }

// The approximate value: the total without the CPUs' deltas.
inline s64 percpu_counter_read(percpu_counter* fbc) { return READ_ONCE(fbc->total); }

inline s64 percpu_counter_sum(percpu_counter* fbc) { return __percpu_counter_sum(fbc); }

inline int percpu_counter_compare(percpu_counter* fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}

} // namespace tarvo
