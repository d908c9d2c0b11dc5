// Rounding of timeouts whose precision does not matter to whole seconds, so
// that such timers expire together. Each CPU's second boundaries are skewed
// by 3 jiffies per CPU number so that not every CPU wakes at once.
#include <tarvo/smp.h>
#include <tarvo/timer.h>

namespace tarvo {

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	unsigned long skew = static_cast<unsigned long>(cpu) * 3;
	j += skew;
	unsigned long rem = j % HZ;
	// Less than a quarter second past a boundary rounds down, unless asked
	// to round up.
	if (rem < HZ / 4 && !force_up)
		j -= rem;
	else
		j = j - rem + HZ;
	j -= skew;
	// Rounding must not make the timeout end before now.
	return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = READ_ONCE(jiffies);
	return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), false); }

unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, raw_smp_processor_id()); }

unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = READ_ONCE(jiffies);
	return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), true); }

unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, raw_smp_processor_id());
}

} // namespace tarvo
