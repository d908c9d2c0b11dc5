// Flexible proportions: for many event sources, the fraction of recent
// events each one caused, old events aged out by halving per period.
//
// Counts are per-CPU counters; a period change (serialised by the caller,
// normally one timer) is published through `sequence`, odd while it runs;
// each source's ageing is serialised by its own lock.
#pragma once

#include <tarvo/percpu_counter.h>
#include <tarvo/spinlock.h>

namespace tarvo {

constexpr int FPROP_FRAC_SHIFT = 10;
constexpr int FPROP_FRAC_BASE = 1 << FPROP_FRAC_SHIFT;

struct proportion_global {
	percpu_counter events;
	unsigned int period;
	unsigned int sequence; // odd while a period change is in progress
};

struct proportion_source {
	percpu_counter events;
	unsigned int period; // the global period this count was aged to; lock
	spinlock_t lock;
};

[[nodiscard]] int proportion_global_init(proportion_global* p, gfp_t gfp);
void proportion_global_destroy(proportion_global* p);
bool proportion_new_period(proportion_global* p, int periods);

[[nodiscard]] int proportion_source_init(proportion_source* pl, gfp_t gfp);
void proportion_source_destroy(proportion_source* pl);
void proportion_add(proportion_global* p, proportion_source* pl, long nr);
void proportion_fraction(proportion_global* p, proportion_source* pl, unsigned long* numerator,
			   unsigned long* denominator);
void proportion_add_limited(proportion_global* p, proportion_source* pl, int max_frac, long nr);

} // namespace tarvo
