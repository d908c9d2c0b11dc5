// Flexible proportions over per-CPU counters.
#include <tarvo/flex_proportions.h>
#include <tarvo/irqflags.h>

namespace tarvo {

namespace {

constexpr int BITS_PER_PERIOD_MAX = 64;

int prop_batch() { return 8 * (1 + (31 - __builtin_clz(nr_cpu_ids))); }

unsigned int read_seq_begin(const proportion_global* p)
{
	unsigned int seq;
	while ((seq = smp_load_acquire(&p->sequence)) & 1)
		cpu_relax();
	return seq;
}

bool read_seq_retry(const proportion_global* p, unsigned int seq)
{
	smp_rmb();
	return READ_ONCE(p->sequence) != seq;
}

s64 read_positive(percpu_counter* c)
{
	s64 v = percpu_counter_read(c);
	return v < 0 ? 0 : v;
}

// Ages a source's count to the global period.
void reflect_period(proportion_global* p, proportion_source* pl)
{
	unsigned int period = READ_ONCE(p->period);
	if (READ_ONCE(pl->period) == period)
		return;
	SpinIrqSaveGuard guard(pl->lock);
	if (pl->period >= period)
		return;
	unsigned int gap = period - pl->period;
	if (gap < BITS_PER_PERIOD_MAX) {
		s64 val = percpu_counter_read(&pl->events);
		if (val < static_cast<s64>(nr_cpu_ids) * prop_batch())
			val = percpu_counter_sum(&pl->events);
		percpu_counter_add_batch(&pl->events, -val + (val >> gap), prop_batch());
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	WRITE_ONCE(pl->period, period);
}

} // namespace

int proportion_global_init(proportion_global* p, gfp_t gfp)
{
	p->period = 0;
	p->sequence = 0;
	// Starting at 1 keeps the first fraction's denominator from being 0.
	return percpu_counter_init(&p->events, 1, gfp);
}

void proportion_global_destroy(proportion_global* p) { percpu_counter_destroy(&p->events); }

bool proportion_new_period(proportion_global* p, int periods)
{
	s64 events = percpu_counter_sum(&p->events);
	if (events <= 1)
		return false;
	unsigned long flags;
	local_irq_save(flags);
	WRITE_ONCE(p->sequence, p->sequence + 1);
	smp_wmb();
	if (periods < 64)
		events -= events >> periods;
	// Subtracted, so that events counted meanwhile are kept.
	percpu_counter_add(&p->events, -events);
	WRITE_ONCE(p->period, p->period + periods);
	smp_wmb();
	WRITE_ONCE(p->sequence, p->sequence + 1);
	local_irq_restore(flags);
	return true;
}

int proportion_source_init(proportion_source* pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	spin_lock_init(&pl->lock);
	return 0;
}

void proportion_source_destroy(proportion_source* pl) { percpu_counter_destroy(&pl->events); }

void proportion_add(proportion_global* p, proportion_source* pl, long nr)
{
	reflect_period(p, pl);
	percpu_counter_add_batch(&pl->events, nr, prop_batch());
	percpu_counter_add(&p->events, nr);
}

void proportion_fraction(proportion_global* p, proportion_source* pl, unsigned long* numerator,
			   unsigned long* denominator)
{
	s64 num, den;
	unsigned int seq;
	do {
		seq = read_seq_begin(p);
		reflect_period(p, pl);
		num = read_positive(&pl->events);
		den = read_positive(&p->events);
	} while (read_seq_retry(p, seq));

	// The fraction never exceeds 1 and the denominator is never 0.
	if (den <= num) {
		if (num)
			den = num;
		else
			den = 1;
	}
	*denominator = static_cast<unsigned long>(den);
	*numerator = static_cast<unsigned long>(num);
}

void proportion_add_limited(proportion_global* p, proportion_source* pl, int max_frac, long nr)
{
	if (unlikely(max_frac < FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;
		proportion_fraction(p, pl, &numerator, &denominator);
		s64 tmp = static_cast<s64>(denominator) * max_frac -
			  (static_cast<s64>(numerator) << FPROP_FRAC_SHIFT);
		if (tmp < 0)
			return; // already above the limit
		s64 room = FPROP_FRAC_BASE - max_frac;
		if (tmp < nr * room)
			nr = static_cast<long>((tmp + room - 1) / room);
	}
	proportion_add(p, pl, nr);
}

} // namespace tarvo
