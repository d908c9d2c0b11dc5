// The local APIC timer as each CPU's clock-event device "lapic": its
// programming (divide by 16, one-shot or periodic, or the TSC deadline),
// its interrupt, and the calibration on the boot CPU against the PM timer
// or the TSC over ten ticks of the global tick device.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hw_irq.h>
#include <asm/irq_stats.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <tarvo/acpi_pmtmr.h>
#include <tarvo/clockchips.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>
#include <tarvo/smp.h>

namespace tarvo {

unsigned long lapic_timer_period; // bus clocks per tick at divide 1 (0: not calibrated)
extern bool lapic_timer_disabled;
static DEFINE_PER_CPU(clockevent_device, lapic_events);

constexpr unsigned int HZ_VALUE = 100;

// --- Programming -----------------------------------------------------------------

void lapic_timer_program(unsigned long clocks, bool oneshot, bool irq_enabled)
{
	u32 lvtt = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt |= APIC_LVT_TIMER_PERIODIC;
	else if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		lvtt |= APIC_LVT_TIMER_TSCDEADLINE;
	if (!irq_enabled)
		lvtt |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt);
	if (lvtt & APIC_LVT_TIMER_TSCDEADLINE) {
		// Order the LVT write before any deadline write.
		asm volatile("mfence" ::: "memory");
		return;
	}
	apic_write(APIC_TDCR, (apic_read(APIC_TDCR) & ~(APIC_TDR_DIV_TMBASE | 0xf)) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write(APIC_TMICT, static_cast<u32>(clocks / APIC_DIVISOR));
}

static int lapic_next_event(unsigned long delta, clockevent_device*)
{
	apic_write(APIC_TMICT, static_cast<u32>(delta));
	return 0;
}

static int lapic_next_deadline(unsigned long delta, clockevent_device*)
{
	asm volatile("mfence; lfence" ::: "memory");
	native_write_msr(MSR_IA32_TSC_DEADLINE, rdtsc() + static_cast<u64>(delta) * 8);
	return 0;
}

static int lapic_timer_shutdown(clockevent_device* evt)
{
	if (evt->features & CE_FEAT_DUMMY)
		return 0;
	apic_write(APIC_LVTT, APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		native_write_msr(MSR_IA32_TSC_DEADLINE, 0);
	else
		apic_write(APIC_TMICT, 0);
	return 0;
}

static int lapic_timer_set_periodic(clockevent_device* evt)
{
	if (evt->features & CE_FEAT_DUMMY)
		return 0;
	lapic_timer_program(lapic_timer_period, false, true);
	return 0;
}

static int lapic_timer_set_oneshot(clockevent_device* evt)
{
	if (evt->features & CE_FEAT_DUMMY)
		return 0;
	lapic_timer_program(lapic_timer_period, true, true);
	return 0;
}

static void lapic_timer_broadcast(const cpumask* mask) { apic_calls.send_IPI_mask(mask, LOCAL_TIMER_VECTOR); }

static clockevent_device lapic_event_template = {
	.program_delta = lapic_next_event,
	.features = CE_FEAT_PERIODIC | CE_FEAT_ONESHOT | CE_FEAT_STOPS_IN_IDLE | CE_FEAT_DUMMY,
	.enter_periodic = lapic_timer_set_periodic,
	.enter_oneshot = lapic_timer_set_oneshot,
	.enter_oneshot_stopped = lapic_timer_shutdown,
	.enter_shutdown = lapic_timer_shutdown,
	.broadcast_ipi = lapic_timer_broadcast,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};

// Each CPU's timer serves that CPU alone.
static DEFINE_PER_CPU(cpumask, lapic_event_mask);

static void lapic_timer_setup_this_cpu()
{
	clockevent_device* evt = this_cpu_addr(&lapic_events);
	// A timer that keeps running in deep idle needs no broadcast.
	if (boot_cpu_has(X86_FEATURE_ARAT)) {
		lapic_event_template.features &= ~CE_FEAT_STOPS_IN_IDLE;
		lapic_event_template.rating = 150;
	}
	*evt = lapic_event_template;
	cpumask* self = this_cpu_addr(&lapic_event_mask);
	cpumask_clear(self);
	cpumask_set_cpu(smp_processor_id(), self);
	evt->cpumask = self;
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		evt->features &= ~(CE_FEAT_PERIODIC | CE_FEAT_DUMMY);
		evt->program_delta = lapic_next_deadline;
		evt->name = "lapic-deadline";
		clockevents_config_and_register(evt, tsc_khz * (1000 / 8), 0xf, ~0UL);
		return;
	}
	clockevents_config_and_register(evt, static_cast<u32>(lapic_timer_period / APIC_DIVISOR * HZ_VALUE), 0xf,
					0x7fffffff);
}

// The local timer vector's body.
void local_apic_timer_interrupt(pt_regs*)
{
	apic_eoi();
	clockevent_device* evt = this_cpu_addr(&lapic_events);
	if (!evt->handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", smp_processor_id());
		lapic_timer_shutdown(evt);
		return;
	}
	inc_irq_stat(&irq_cpu_stats::apic_timer_irqs);
	evt->handler(evt);
}

// --- Calibration ----------------------------------------------------------------------

struct calibration_sample {
	u32 apic;
	u32 pm;
	u64 tsc;
};

static calibration_sample sample_now()
{
	return { apic_read(APIC_TMCCT), pmtmr_ioport ? (acpi_pm_read_early() & ACPI_PM_MASK) : 0, rdtsc() };
}

// Corrects the APIC (and TSC) delta by the PM timer when it disagrees with
// 100 ms; returns whether the PM timer was used.
static bool pm_check(long* apic_delta, long* tsc_delta, u32 pm_start, u32 pm_end)
{
	if (pm_end < pm_start)
		pm_end += 0x1000000;
	long pm_delta = static_cast<long>(pm_end - pm_start);
	if (!pm_delta)
		return false;
	if (apic_verbosity)
		pr_info("... PM-Timer delta = %ld\n", pm_delta);
	constexpr long PM_100MS = PMTMR_TICKS_PER_SEC / 10;
	if (pm_delta >= PM_100MS - PM_100MS / 100 && pm_delta <= PM_100MS + PM_100MS / 100) {
		if (apic_verbosity)
			pr_info("... PM-Timer result ok\n");
		return true;
	}
	u64 ms = (static_cast<u64>(pm_delta) * 0x45d75e0bULL >> 22) / 1000000;
	pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n", static_cast<long>(ms));
	*apic_delta = static_cast<long>(static_cast<u64>(*apic_delta) * PM_100MS / static_cast<u64>(pm_delta));
	pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", static_cast<unsigned long>(*apic_delta), pm_delta);
	if (tsc_khz) {
		*tsc_delta = static_cast<long>(static_cast<u64>(*tsc_delta) * PM_100MS / static_cast<u64>(pm_delta));
		if (apic_verbosity)
			pr_info("TSC delta adjusted to PM-Timer: %lu (%ld)\n", static_cast<unsigned long>(*tsc_delta), pm_delta);
	}
	return true;
}

static int verify_count; // read and written with relaxed atomics
static void verify_handler(clockevent_device*) { __atomic_fetch_add(&verify_count, 1, __ATOMIC_RELAXED); }

// Without a PM timer: the timer in periodic mode must give one interrupt
// per tick, within 8..12 ticks for 10 interrupts.
static bool verify_against_jiffies()
{
	if (!global_clock_event)
		return true;
	if (apic_verbosity)
		pr_info("... verify APIC timer\n");
	clockevent_device* evt = this_cpu_addr(&lapic_events);
	*evt = lapic_event_template;
	evt->features &= ~CE_FEAT_DUMMY;
	evt->handler = verify_handler;
	verify_count = -1;
	unsigned long start = READ_ONCE(jiffies);
	lapic_timer_program(lapic_timer_period, false, true);
	local_irq_enable();
	unsigned long limit = start + 50;
	while (__atomic_load_n(&verify_count, __ATOMIC_RELAXED) <= 10 && time_before(READ_ONCE(jiffies), limit))
		cpu_relax();
	local_irq_disable();
	lapic_timer_shutdown(evt);
	evt->handler = nullptr;
	unsigned long delta = READ_ONCE(jiffies) - start;
	if (apic_verbosity)
		pr_info("... jiffies delta = %lu\n", delta);
	if (delta >= 8 && delta <= 12) {
		if (apic_verbosity)
			pr_info("... jiffies result ok\n");
		return true;
	}
	return false;
}

static bool calibrate()
{
	// Nothing to measure against: no tick and no known TSC rate.
	if (!tsc_khz && !global_clock_event)
		return false;
	if (apic_verbosity)
		pr_info("Using local APIC timer interrupts. Calibrating APIC timer ...\n");
	local_irq_disable();
	lapic_timer_program(0, true, false);
	apic_write(APIC_TMICT, 0xffffffff);
	unsigned long tsc_perj = tsc_khz * (1000 / HZ_VALUE);
	local_irq_enable();

	calibration_sample first = {}, last = {};
	unsigned long j = READ_ONCE(jiffies);
	u64 tsc_mark = rdtsc();
	for (int i = 0; i <= 10; i++) {
		// Wait for the next tick (or a tick's worth of TSC cycles).
		if (tsc_perj) {
			while (rdtsc() - tsc_mark < tsc_perj)
				cpu_relax();
			tsc_mark += tsc_perj;
		} else {
			while (READ_ONCE(jiffies) == j)
				cpu_relax();
			j = READ_ONCE(jiffies);
		}
		local_irq_disable();
		calibration_sample s = sample_now();
		local_irq_enable();
		if (i == 0)
			first = s;
		if (i == 10)
			last = s;
	}
	local_irq_disable();
	long apic_delta = static_cast<long>(first.apic) - static_cast<long>(last.apic);
	long tsc_delta = static_cast<long>(last.tsc - first.tsc);
	if (apic_verbosity)
		pr_info("... lapic delta = %ld\n", apic_delta);
	bool pm_used = pmtmr_ioport && pm_check(&apic_delta, &tsc_delta, first.pm, last.pm);

	lapic_timer_period = static_cast<unsigned long>(apic_delta) * APIC_DIVISOR / 10;
	if (apic_verbosity) {
		pr_info("..... delta %ld\n", apic_delta);
		pr_info("..... calibration result: %lu\n", lapic_timer_period);
		if (tsc_khz)
			pr_info("..... CPU clock speed is %ld.%04ld MHz.\n", tsc_delta / 100000, (tsc_delta / 10) % 10000);
		pr_info("..... host bus clock speed is %lu.%04lu MHz.\n", lapic_timer_period / 10000,
			lapic_timer_period % 10000);
	}
	if (lapic_timer_period < 10000) {
		local_irq_enable();
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return false;
	}
	if (!pm_used && !verify_against_jiffies()) {
		pr_warn("APIC timer disabled due to verification failure\n");
		return false;
	}
	return true;
}

void lapic_setup_boot_timer()
{
	if (apic_is_disabled || !boot_cpu_has(X86_FEATURE_APIC))
		return;
	if (lapic_timer_disabled) {
		pr_info("Disabling APIC timer\n");
		if (num_possible_cpus() > 1) {
			lapic_timer_period = 1;
			lapic_timer_setup_this_cpu();
		}
		return;
	}
	unsigned long flags;
	local_save_flags(flags);
	bool ok = true;
	if (!boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER)) {
		if (lapic_timer_period) {
			if (apic_verbosity)
				pr_info("lapic timer already calibrated %lu\n", lapic_timer_period);
		} else {
			ok = calibrate();
		}
	}
	local_irq_restore(flags);
	if (!ok) {
		if (num_possible_cpus() > 1)
			lapic_timer_setup_this_cpu();
		return;
	}
	lapic_event_template.features &= ~CE_FEAT_DUMMY;
	lapic_timer_setup_this_cpu();
}

// A secondary CPU's timer, calibrated by the boot CPU.
void lapic_ap_timer_setup() { lapic_timer_setup_this_cpu(); }

} // namespace tarvo
