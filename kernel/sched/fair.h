// The fair class's run queue and the EEVDF arithmetic over it.
//
// Every queued entity accrues virtual time in inverse proportion to its
// weight. An entity is eligible when its virtual time is not ahead of the
// queue's weighted average; among the eligible ones the earliest virtual
// deadline runs. The timeline tree is ordered by deadline and each node
// carries the smallest virtual time and slice of its subtree, so the pick
// descends in O(log n) instead of scanning.
//
// Everything here runs under the owning run queue's lock with interrupts
// off. There are no task groups: every entity is a task and every fair_rq
// is the one embedded in a CPU's run queue.
#pragma once

#include <tarvo/sched_entity.h>
#include <tarvo/spinlock.h>

#include "pelt.h"

namespace tarvo {

// Load of tasks that left the queue while it was not locked, subtracted at
// the queue's next update.
struct fair_removed_load {
	spinlock_t lock; // guards the fields below
	unsigned int count;
	unsigned long load_mean;
	unsigned long util_mean;
	unsigned long runnable_mean;
};

struct fair_rq {
	fair_weight load; // every queued entity, the current one included
	u32 nr_entities;
	u32 nr_tasks;
	u32 nr_runnable; // queued minus delayed
	u32 nr_idle_entities;
	u32 nr_idle_tasks;
	u32 nr_delayed;
	// Sum over the tree of (vtime - vtime_base) x unscaled weight, and the
	// sum of those weights; the current entity is added in on the fly.
	s64 avg_vtime_sum;
	s64 avg_weight;
	u64 vtime_base;
	rb_tree_root_cached timeline;
	fair_entity* curr; // running for this class; out of the tree meanwhile
	fair_entity* next; // the buddy that asked to be preferred
	load_track track;
	fair_removed_load removed;
};

// The base of a fresh queue: -(1 << 20), so that wrap-around is exercised early.
constexpr u64 FAIR_VTIME_BASE_INIT = static_cast<u64>(-(1LL << 20));
// A nice-0 entity's scaled weight: its virtual time runs at real time.
constexpr u64 FAIR_NICE_0_WEIGHT = 1024UL << 10;
// The unweighted lag bound's floor: one tick at 100 Hz.
constexpr u64 FAIR_LAG_FLOOR_NS = 10000000;

// Weights and inverses by nice + 20.
extern const u32 fair_nice_weights[40];
extern const u32 fair_nice_inverses[40];

// The base slice, 700 us times a factor of the on-line CPU count.
extern u32 fair_base_slice_ns;
void fair_update_base_slice(unsigned int online_cpus);

void fair_rq_init(fair_rq* q);

[[nodiscard]] u64 fair_calc_delta(u64 delta_ns, fair_entity* e);
[[nodiscard]] inline unsigned long fair_entity_weight(const fair_entity* e) { return fair_unscaled_weight(e->load.weight); }

// The weighted average V; rebasing moves vtime_base onto it and returns it.
[[nodiscard]] u64 fair_avg_vtime(const fair_rq* q);
u64 fair_rebase_vtime(fair_rq* q);
[[nodiscard]] bool fair_vtime_eligible(const fair_rq* q, u64 vtime);
[[nodiscard]] inline bool fair_entity_eligible(const fair_rq* q, const fair_entity* e)
{
	return fair_vtime_eligible(q, e->vtime);
}
[[nodiscard]] s64 fair_entity_lag(u64 avg, fair_entity* e);
bool fair_update_deadline(fair_rq* q, fair_entity* e);

void fair_tree_insert(fair_rq* q, fair_entity* e);
void fair_tree_remove(fair_rq* q, fair_entity* e);
[[nodiscard]] fair_entity* fair_first_entity(const fair_rq* q);
[[nodiscard]] fair_entity* fair_tree_root_entity(const fair_rq* q);
[[nodiscard]] u64 fair_rq_min_slice(const fair_rq* q);

// Enqueue flag of a new task: half a slice for its first request.
constexpr int ENQUEUE_INITIAL_FLAG = 0x80;
void fair_place_entity(fair_rq* q, fair_entity* e, int enqueue_flags);
[[nodiscard]] fair_entity* fair_pick_earliest_eligible(fair_rq* q);

// Slice protection: the current entity keeps the CPU while eligible, as
// long as its lag mark equals its deadline.
[[nodiscard]] inline bool fair_slice_protected(const fair_entity* e)
{
	return e->lag == static_cast<s64>(e->vdeadline);
}
inline void fair_cancel_protection(fair_entity* e)
{
	if (fair_slice_protected(e))
		e->lag = static_cast<s64>(e->vdeadline) + 1;
}
inline void fair_clear_next(fair_rq* q, const fair_entity* e)
{
	if (q->next == e)
		q->next = nullptr;
}

// n / d truncated toward zero, for a quotient that fits 64 bits; the
// kernel has no 128-bit division routine, so wide numerators are divided
// by shifting and subtracting.
[[nodiscard]] s64 fair_div_wide(__int128 n, s64 d);

// Adds or removes an entity's weight from the queue total.
void fair_load_add(fair_rq* q, const fair_entity* e);
void fair_load_sub(fair_rq* q, const fair_entity* e);

} // namespace tarvo
