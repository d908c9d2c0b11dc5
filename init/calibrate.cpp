// Delay-loop calibration: loops of the delay routine per timer tick, for
// the busy-wait delays and the BogoMIPS figure.
//
// The first source that has a value wins: this CPU's earlier result, the
// "lpj=" preset, the rate the TSC calibration derived, a sibling's value,
// a measurement with the cycle counter, and last the converging loop
// that times delays against the tick.
#include <asm/cpu_probe.h>
#include <asm/percpu.h>
#include <asm/tsc.h>
#include <tarvo/calibrate.h>
#include <tarvo/delay.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>

namespace tarvo {

namespace {

unsigned long preset_lpj;
bool calibration_printed;
DEFINE_PER_CPU(unsigned long, cpu_calibrated_lpj);

constexpr int DIRECT_ROUNDS = 5;
constexpr unsigned long CONVERGE_START = 4096;

int lpj_setup(char* value)
{
	preset_lpj = simple_strtoul(value, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

void wait_for_tick_edge()
{
	unsigned long tick = READ_ONCE(jiffies);
	while (READ_ONCE(jiffies) == tick)
		asm volatile("pause");
}

// One tick timed with the cycle counter: the largest rate it allows (from
// the last reading before the first edge to the first after the second)
// and the smallest (from just after the first edge to just before the
// second). 0 for a round that cannot be trusted.
u64 direct_round(int round)
{
	u64 pre_start = 0, start = 0, post_start = 0, pre_end = 0, end = 0, post_end = 0;
	unsigned long tick = READ_ONCE(jiffies);
	(void)read_delay_timer(&start);
	while (READ_ONCE(jiffies) == tick) {
		pre_start = start;
		(void)read_delay_timer(&start);
	}
	(void)read_delay_timer(&post_start);
	tick = READ_ONCE(jiffies);
	end = post_start;
	while (READ_ONCE(jiffies) == tick) {
		pre_end = end;
		(void)read_delay_timer(&end);
	}
	(void)read_delay_timer(&post_end);
	(void)round;

	if (start >= post_end) {
		pr_notice("calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
			  static_cast<unsigned long>(start), static_cast<unsigned long>(post_end));
		return 0;
	}
	u64 rate_max = post_end - pre_start;
	u64 rate_min = pre_end - post_start;
	if (!pre_start || !pre_end || rate_max - rate_min >= rate_max / 8)
		return 0;
	return rate_max;
}

unsigned long calibrate_delay_direct()
{
	u64 probe;
	if (!read_delay_timer || read_delay_timer(&probe) < 0)
		return 0;

	u64 rates[DIRECT_ROUNDS];
	int good = 0;
	for (int i = 0; i < DIRECT_ROUNDS; i++) {
		rates[i] = direct_round(i);
		if (rates[i])
			good++;
	}

	// Drop the outlier farther from the mean until the rest agree.
	while (good >= 2) {
		u64 sum = 0;
		int lo = -1, hi = -1;
		for (int i = 0; i < DIRECT_ROUNDS; i++) {
			if (!rates[i])
				continue;
			sum += rates[i];
			if (lo < 0 || rates[i] < rates[lo])
				lo = i;
			if (hi < 0 || rates[i] > rates[hi])
				hi = i;
		}
		u64 estimate = sum / static_cast<u64>(good);
		if (rates[hi] - rates[lo] < estimate / 8)
			return static_cast<unsigned long>(estimate);
		if (estimate - rates[lo] > rates[hi] - estimate) {
			pr_notice("calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n", lo,
				  static_cast<unsigned long>(rates[lo]));
			rates[lo] = 0;
		} else {
			pr_notice("calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n", hi,
				  static_cast<unsigned long>(rates[hi]));
			rates[hi] = 0;
		}
		good--;
	}
	pr_notice("calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\nProbably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

// Binary refinement from base: add each halving step that still fits in
// one tick. The step it ends with is left in *step.
unsigned long refine(unsigned long base, unsigned long* step)
{
	unsigned long value = base;
	while (*step > value / 256) {
		value += *step;
		wait_for_tick_edge();
		unsigned long tick = READ_ONCE(jiffies);
		__delay(value);
		if (READ_ONCE(jiffies) != tick)
			value -= *step;
		*step /= 2;
	}
	return value;
}

unsigned long calibrate_delay_converge()
{
	// Coarse: bands of growing delays until one tick has passed; band n
	// lasts 2^(n-1) runs.
	wait_for_tick_edge();
	unsigned long tick = READ_ONCE(jiffies);
	unsigned long band = 1, runs_in_band = 0, band_length = 1, trials = 0;
	while (READ_ONCE(jiffies) == tick) {
		__delay(CONVERGE_START * band);
		trials += band;
		if (++runs_in_band == band_length) {
			band++;
			runs_in_band = 0;
			band_length *= 2;
		}
	}
	// The last band overshot: back off by one.
	trials -= band;
	unsigned long base = CONVERGE_START * trials;
	unsigned long first_step = CONVERGE_START * band;
	for (;;) {
		unsigned long step = first_step;
		unsigned long value = refine(base, &step);
		// Every step kept: the start was far too low.
		if (value + 2 * step != base + 2 * first_step)
			return value;
		base = value;
		first_step *= 4;
	}
}

} // namespace

unsigned long calibrate_delay_loop()
{
	unsigned int cpu = smp_processor_id();
	unsigned long lpj = per_cpu(cpu_calibrated_lpj, cpu);
	bool print = !calibration_printed;
	if (lpj) {
		if (print)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (print)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (fine_loops_per_jiffy) {
		lpj = fine_loops_per_jiffy;
		if (print)
			pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = delay_calibration_known(static_cast<int>(cpu)))) {
	} else if ((lpj = calibrate_delay_direct())) {
		if (print)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (print)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}
	per_cpu(cpu_calibrated_lpj, cpu) = lpj;
	if (print)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / 5000, (lpj / 50) % 100, lpj);
	loops_per_jiffy = lpj;
	calibration_printed = true;
	return lpj;
}

} // namespace tarvo
