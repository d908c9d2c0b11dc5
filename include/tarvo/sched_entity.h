// The per-task records of the fair class that the task record embeds: the
// load-tracking record, the weight pair and the schedulable entity. Their
// operations live in kernel/sched; only the layout is shared.
#pragma once

#include <tarvo/list.h>
#include <tarvo/rbtree.h>
#include <tarvo/types.h>

namespace tarvo {

// Geometrically decayed sums of how long the owner was loaded, runnable and
// running, and the averages derived from them. Times are nanoseconds of the
// run queue's load-tracking clock; `stamp` is a multiple of 1024 ns after
// the first update, and 0 for an entity attached to no queue.
struct load_track {
	u64 stamp;
	u64 load_acc;
	u64 runnable_acc; // scaled by 1024
	u32 util_acc;	  // scaled by 1024
	u32 period_part;  // 1024 ns units already accounted in the current period
	unsigned long load_mean;
	unsigned long runnable_mean;
	unsigned long util_mean;
	u32 util_estimate; // bit 31: the average has not moved since the estimate
};

constexpr u32 UTIL_EST_UNCHANGED = 0x80000000;

// A scaled weight (table value << 10) and 2^32 / the unscaled weight; an
// inverse of 0 is computed when first needed.
struct fair_weight {
	u64 weight;
	u32 weight_inverse;
};

// One per task. Queue membership fields are guarded by the lock of the run
// queue the task is assigned to.
struct fair_entity {
	fair_weight load;
	rb_tree_node tree_node; // in the queue's timeline while queued and not current
	u64 vdeadline;		// absolute, or relative to vtime while deadline_is_relative
	u64 subtree_min_vtime;
	u64 subtree_min_slice;
	list_links task_link; // the run queue's list of fair tasks
	u8 queued;
	u8 delayed;
	u8 deadline_is_relative;
	u8 slice_is_custom;
	u64 run_start; // task-clock time the current stretch began; 0 after a migration
	u64 total_runtime;
	u64 runtime_at_pick;
	u64 vtime;
	// While current: the deadline copied at pick time (slice protection);
	// off the queue: the entity's clamped lag.
	s64 lag;
	u64 slice;
	load_track track;
};

} // namespace tarvo
