// The time-stamp counter: its frequency, the scheduler clock on it, the
// clock sources "tsc-early" and "tsc", their refinement against a reference
// timer, and the verdict on its stability.
#include <asm/cpu_probe.h>
#include <asm/cpufeature.h>
#include <asm/i8259.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/topology_reg.h>
#include <asm/tsc.h>
#include <tarvo/bug.h>
#include <tarvo/clocksource.h>
#include <tarvo/irqflags.h>
#include <tarvo/cpumask.h>
#include <tarvo/delay.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/sched_clock.h>
#include <tarvo/seams/x86_timers.h>
#include <tarvo/seqcount.h>
#include <tarvo/string.h>
#include <tarvo/timer.h>
#include <tarvo/workqueue.h>

#include "tsc_internal.h"

namespace tarvo {

unsigned int tsc_khz;
unsigned int cpu_khz;
unsigned long fine_loops_per_jiffy;
static int tsc_unstable;
static int tsc_trusted;
static int tsc_watchdog_off;
static int tsc_watchdog_on;
static int tsc_recalibrate_forced;
static unsigned int tsc_early_khz_value;
static bool tsc_sched_clock_on;
static bool tsc_early_done;

// The platform's calibration operations.
static unsigned long (*calibrate_cpu_op)() = calibrate_cpu_early;
static unsigned long (*calibrate_tsc_op)() = calibrate_tsc_cpuid;

// Per-CPU scale of the scheduler clock, latched so that readers (even in
// an NMI) always see a consistent copy.
struct cyc2ns_data {
	u32 mult;
	u32 shift;
	u64 offset;
};
struct cyc2ns_latch {
	seqcount_t seq;
	cyc2ns_data data[2];
};
static cyc2ns_latch cyc2ns[NR_CPUS];

static cyc2ns_data cyc2ns_read(unsigned int cpu)
{
	cyc2ns_latch* c = &cyc2ns[cpu];
	cyc2ns_data d;
	unsigned int seq;
	do {
		seq = raw_read_seqcount_latch(&c->seq);
		d = c->data[seq & 1];
	} while (raw_read_seqcount_latch_retry(&c->seq, seq));
	return d;
}

u64 tsc_cycles_to_ns(u64 cycles)
{
	cyc2ns_data d = cyc2ns_read(smp_processor_id());
	return d.offset + static_cast<u64>((static_cast<unsigned __int128>(cycles) * d.mult) >> d.shift);
}

static void cyc2ns_publish(unsigned int cpu, const cyc2ns_data& d)
{
	cyc2ns_latch* c = &cyc2ns[cpu];
	raw_write_seqcount_latch(&c->seq);
	c->data[0] = d;
	raw_write_seqcount_latch(&c->seq);
	c->data[1] = d;
}

// Rescales so that the clock continues from its current value at tsc_now.
static void set_cyc2ns_scale(unsigned long khz, unsigned int cpu, u64 tsc_now)
{
	if (!khz)
		return;
	unsigned long flags = arch_local_irq_save();
	sched_clock_idle_sleep_event();
	cyc2ns_data old = cyc2ns_read(cpu);
	// The first scale continues from the jiffies clock used so far.
	u64 ns_now = old.mult ? old.offset + static_cast<u64>((static_cast<unsigned __int128>(tsc_now) * old.mult) >> old.shift)
			      : (get_jiffies_64() - INITIAL_JIFFIES) * TICK_NSEC;
	cyc2ns_data d;
	clocks_calc_mult_shift(&d.mult, &d.shift, static_cast<u32>(khz), static_cast<u32>(NSEC_PER_MSEC), 0);
	// Readers expect a shift below 32.
	if (d.shift == 32) {
		d.shift = 31;
		d.mult >>= 1;
	}
	d.offset = ns_now - static_cast<u64>((static_cast<unsigned __int128>(tsc_now) * d.mult) >> d.shift);
	cyc2ns_publish(cpu, d);
	sched_clock_idle_wakeup_event();
	arch_local_irq_restore(flags);
}

static u64 native_sched_clock()
{
	if (tsc_sched_clock_on)
		return tsc_cycles_to_ns(rdtsc());
	// Jiffies since their initial value: 10 ms steps.
	return (get_jiffies_64() - INITIAL_JIFFIES) * TICK_NSEC;
}

u64 sched_clock() { return pv_sched_clock ? pv_sched_clock() : native_sched_clock(); }

int check_tsc_unstable() { return tsc_unstable; }
bool tsc_is_trusted() { return tsc_trusted; }

void recalibrate_cpu_khz() {}

static u64 read_tsc(clocksource*) { return rdtsc_ordered(); }

static void tsc_cs_mark_unstable(clocksource* cs)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	if (!pv_sched_clock)
		clear_sched_clock_stable();
	pr_info("tsc: Marking TSC unstable due to clocksource watchdog\n");
}

static void tsc_cs_tick_stable(clocksource* cs)
{
	if (tsc_unstable)
		return;
	if (!pv_sched_clock)
		sched_clock_tick_stable();
}

static int tsc_cs_enable(clocksource*)
{
	// The user-visible time data switches to the TSC here, once it exists.
	return 0;
}

static void tsc_resume(clocksource*)
{
	// The TSC adjust register is checked on resume once TSC
	// synchronisation between CPUs exists.
}

clocksource clocksource_tsc_early = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.uncertainty_margin = 32 * static_cast<u32>(NSEC_PER_MSEC),
	.name = "tsc-early",
	.rating = 299,
	.id = CSID_X86_TSC_EARLY,
	.vdso_clock_mode = VDSO_CLOCKMODE_TSC,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
	.enable = tsc_cs_enable,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "tsc",
	.rating = 300,
	.id = CSID_X86_TSC,
	.vdso_clock_mode = VDSO_CLOCKMODE_TSC,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_MUST_VERIFY |
		 CLOCK_SOURCE_VERIFY_PERCPU,
	.enable = tsc_cs_enable,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

void mark_tsc_unstable(const char* reason)
{
	if (tsc_unstable)
		return;
	tsc_unstable = 1;
	if (!pv_sched_clock)
		clear_sched_clock_stable();
	pr_info("tsc: Marking TSC unstable due to %s\n", reason);
	clocksource_flag_unstable(&clocksource_tsc_early);
	clocksource_flag_unstable(&clocksource_tsc);
}

int tsc_unsynchronized()
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) || tsc_trusted)
		return 0;
	// Without a constant rate, counters of different packages drift.
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL && __max_logical_packages > 1)
		return 1;
	return 0;
}

bool tsc_watchdog_disabled()
{
	return !(clocksource_tsc.flags & CLOCK_SOURCE_MUST_VERIFY) && tsc_watchdog_on && !tsc_watchdog_off;
}

unsigned long delay_calibration_known(int cpu)
{
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && !tsc_unstable)
		return boot_cpu_data.loops_per_jiffy;
	return 0;
}

static u64 sched_clock_saved;

void sched_clock_save_for_suspend()
{
	if (tsc_sched_clock_on)
		sched_clock_saved = sched_clock();
}

void sched_clock_restore_after_suspend()
{
	if (!tsc_sched_clock_on)
		return;
	unsigned long flags = arch_local_irq_save();
	unsigned int cpu = smp_processor_id();
	cyc2ns_data d = cyc2ns_read(cpu);
	d.offset = 0;
	cyc2ns_publish(cpu, d);
	u64 offset = sched_clock_saved - sched_clock();
	unsigned int c;
	for_each_possible_cpu(c) {
		cyc2ns_data e = cyc2ns_read(c);
		e.offset = offset;
		cyc2ns_publish(c, e);
	}
	arch_local_irq_restore(flags);
}

// "tsc=": one value per occurrence.
static int tsc_setup(char* str)
{
	if (!str)
		return 1;
	if (!strcmp(str, "reliable")) {
		tsc_trusted = 1;
	} else if (!strcmp(str, "unstable")) {
		mark_tsc_unstable("boot parameter");
	} else if (!strcmp(str, "nowatchdog")) {
		tsc_watchdog_off = 1;
		if (tsc_watchdog_on) {
			pr_alert("tsc: %s: Overriding earlier tsc=watchdog with tsc=nowatchdog\n", "tsc_setup");
			tsc_watchdog_on = 0;
		}
	} else if (!strcmp(str, "recalibrate")) {
		tsc_recalibrate_forced = 1;
	} else if (!strcmp(str, "watchdog")) {
		if (tsc_watchdog_off)
			pr_alert("tsc: %s: tsc=watchdog overridden by earlier tsc=nowatchdog\n", "tsc_setup");
		else
			tsc_watchdog_on = 1;
	}
	return 1;
}
__setup("tsc=", tsc_setup);

static int notsc_setup(char*)
{
	mark_tsc_unstable("boot parameter notsc");
	return 1;
}
__setup("notsc", notsc_setup);

static int tsc_early_khz_setup(char* str)
{
	if (str && kstrtouint(str, 0, &tsc_early_khz_value))
		tsc_early_khz_value = 0;
	return 0;
}
early_param("tsc_early_khz", tsc_early_khz_setup);

static bool determine_cpu_tsc_frequencies(bool early)
{
	WARN_ON(cpu_khz || tsc_khz);
	if (early) {
		cpu_khz = static_cast<unsigned int>(calibrate_cpu_op());
		if (tsc_early_khz_value)
			tsc_khz = tsc_early_khz_value;
		else
			tsc_khz = static_cast<unsigned int>(calibrate_tsc_op());
		clocksource_tsc.freq_khz = tsc_khz;
	} else {
		WARN_ON(calibrate_cpu_op != calibrate_cpu_late);
		cpu_khz = static_cast<unsigned int>(pit_reference_calibrate());
	}

	// The TSC's own value is trusted over a CPU value 10% away.
	if (!tsc_khz)
		tsc_khz = cpu_khz;
	else if ((cpu_khz > tsc_khz ? cpu_khz - tsc_khz : tsc_khz - cpu_khz) * 10ULL > tsc_khz)
		cpu_khz = tsc_khz;

	if (!tsc_khz)
		return false;
	pr_info("tsc: Detected %u.%03u MHz processor\n", cpu_khz / 1000, cpu_khz % 1000);
	if (cpu_khz != tsc_khz)
		pr_info("tsc: Detected %u.%03u MHz TSC\n", tsc_khz / 1000, tsc_khz % 1000);
	return true;
}

static void tsc_enable_sched_clock()
{
	loops_per_jiffy = static_cast<unsigned long>(tsc_khz) * 10;
	if (delay_use_tsc)
		delay_use_tsc();
	set_cyc2ns_scale(tsc_khz, smp_processor_id(), rdtsc());
	tsc_sched_clock_on = true;
}

void tsc_early_start()
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	if (!determine_cpu_tsc_frequencies(true))
		return;
	tsc_early_done = true;
	tsc_enable_sched_clock();
}

void tsc_start()
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	if (calibrate_cpu_op == calibrate_cpu_early)
		calibrate_cpu_op = calibrate_cpu_late;
	if (!tsc_khz) {
		if (!determine_cpu_tsc_frequencies(false)) {
			mark_tsc_unstable("could not calculate TSC khz");
			setup_cpu_feature_clear(X86_FEATURE_TSC_DEADLINE_TIMER);
			return;
		}
		tsc_enable_sched_clock();
	}

	// Every other CPU starts from the boot CPU's scale.
	cyc2ns_data boot = cyc2ns_read(smp_processor_id());
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (cpu != smp_processor_id())
			cyc2ns_publish(cpu, boot);

	fine_loops_per_jiffy = static_cast<unsigned long>(tsc_khz) * 10;
	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_trusted = 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_NONSTOP_TSC) &&
	    boot_cpu_has(X86_FEATURE_TSC_ADJUST) && __max_logical_packages <= 4) {
		clocksource_tsc_early.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
		clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
	}
	if (tsc_unsynchronized()) {
		mark_tsc_unstable("TSCs unsynchronized");
		return;
	}
	if (tsc_trusted || tsc_watchdog_off) {
		clocksource_tsc_early.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
		clocksource_tsc.flags &= ~CLOCK_SOURCE_MUST_VERIFY;
	}
	(void)clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
	tsc_detect_art();
}

// The refinement, one second after the late start-up: the TSC against the
// HPET or the PM timer over that second.
static delayed_work tsc_refine_work;
static bool refine_started;
static u64 refine_tsc_start, refine_ref_start;
static bool refine_hpet;

static void tsc_register_final();

static void tsc_refine_step(work_item*)
{
	if (tsc_unstable) {
		(void)clocksource_unregister(&clocksource_tsc_early);
		return;
	}
	if (!refine_started) {
		refine_started = true;
		refine_hpet = tsc_reference_is_hpet();
		refine_tsc_start = tsc_reference_read(&refine_ref_start, refine_hpet);
		(void)schedule_delayed_work(&tsc_refine_work, HZ);
		return;
	}
	u64 ref_stop;
	u64 tsc_stop = tsc_reference_read(&ref_stop, refine_hpet);
	// No reference timer: register with the value there is.
	if (ref_stop == refine_ref_start) {
		tsc_register_final();
		return;
	}
	// A disturbed read at either end: measure again.
	if (refine_tsc_start == ~0ULL || tsc_stop == ~0ULL) {
		refine_started = false;
		(void)schedule_delayed_work(&tsc_refine_work, 0);
		return;
	}
	u64 delta = (tsc_stop - refine_tsc_start) * 1000000;
	u64 freq = refine_hpet ? tsc_calc_hpet_ref(delta, refine_ref_start, ref_stop)
			       : tsc_calc_pmtimer_ref(delta, refine_ref_start, ref_stop);
	u64 khz = tsc_khz;
	u64 diff = khz > freq ? khz - freq : freq - khz;
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		// Only a forced recalibration gets here: report, change nothing.
		if (diff > khz / 2048) {
			pr_warn("tsc: Warning: TSC freq calibrated by CPUID/MSR differs from what is calibrated by HW timer, please check with vendor!!\n");
			pr_info("tsc: Previous calibrated TSC freq:\t %lu.%03lu MHz\n", static_cast<unsigned long>(khz / 1000),
				static_cast<unsigned long>(khz % 1000));
		}
		pr_info("tsc: TSC freq recalibrated by [%s]:\t %lu.%03lu MHz\n", refine_hpet ? "HPET" : "PM_TIMER",
			static_cast<unsigned long>(freq / 1000), static_cast<unsigned long>(freq % 1000));
		return;
	}
	// More than 1% away is a bad measurement, not a better value.
	if (freq && diff <= khz / 100) {
		tsc_khz = static_cast<unsigned int>(freq);
		pr_info("tsc: Refined TSC clocksource calibration: %lu.%03lu MHz\n", static_cast<unsigned long>(freq / 1000),
			static_cast<unsigned long>(freq % 1000));
		if (lapic_timer_update_freq)
			lapic_timer_update_freq();
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			set_cyc2ns_scale(tsc_khz, cpu, tsc_stop);
	}
	tsc_register_final();
}

// Registration needs the clock-source list, and switching to the new source
// stops the machine: both sleep, so this runs from a worker, waiting a tick
// whenever the list is being changed.
static void tsc_register_final()
{
	if (!clocksource_list_trylock()) {
		(void)schedule_delayed_work(&tsc_refine_work, 1);
		return;
	}
	clocksource_list_unlock();
	if (!tsc_unstable) {
		tsc_use_art_base();
		(void)clocksource_register_khz(&clocksource_tsc, tsc_khz);
	}
	(void)clocksource_unregister(&clocksource_tsc_early);
}

static int tsc_clocksource_start()
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || !tsc_khz)
		return 0;
	if (tsc_unstable) {
		(void)clocksource_unregister(&clocksource_tsc_early);
		return 0;
	}
	if (boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
		clocksource_tsc.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		tsc_use_art_base();
		(void)clocksource_register_khz(&clocksource_tsc, tsc_khz);
		(void)clocksource_unregister(&clocksource_tsc_early);
		if (!tsc_recalibrate_forced)
			return 0;
	}
	INIT_DELAYED_WORK(&tsc_refine_work, tsc_refine_step);
	(void)schedule_delayed_work(&tsc_refine_work, 0);
	return 0;
}
device_initcall(tsc_clocksource_start);

} // namespace tarvo
