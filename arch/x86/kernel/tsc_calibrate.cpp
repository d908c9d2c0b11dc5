// Measuring the TSC's frequency: from CPUID or model-specific registers
// where the processor says, else against the legacy timer (PIT), checked
// against the HPET or the ACPI PM timer.
#include <asm/cpu_probe.h>
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/tsc.h>
#include <tarvo/acpi_pmtmr.h>
#include <tarvo/clocksource.h>
#include <tarvo/delay.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/printk.h>

#include "tsc_internal.h"

namespace tarvo {

namespace {

constexpr u16 PIT_CH2_PORT = 0x42;
constexpr u16 PIT_MODE_PORT = 0x43;
constexpr u16 SPEAKER_PORT = 0x61;
constexpr u64 PMTMR_KHZ_SCALE = 3579545; // Hz

void cpuid_regs_of(u32 leaf, u32 subleaf, u32* a, u32* b, u32* c, u32* d)
{
	unsigned int eax = leaf, ebx = 0, ecx = subleaf, edx = 0;
	pv_ops.cpu.cpuid(&eax, &ebx, &ecx, &edx);
	*a = eax;
	*b = ebx;
	*c = ecx;
	*d = edx;
}

bool legacy_pic_present() { return legacy_pic && legacy_pic->nr_legacy_irqs; }

// Gate of PIT channel 2 on, speaker off.
void pit_gate_open()
{
	outb(static_cast<u8>((inb(SPEAKER_PORT) & ~0x02) | 0x01), SPEAKER_PORT);
}

// --- Quick PIT calibration ---------------------------------------------------------------

// Waits until the counter's high byte leaves `val`; true when it held it for
// more than 5 reads (the read cost is known), with the TSC at the change in
// *tscp and the uncertainty in *deltap.
bool pit_expect_msb(u8 val, u64* tscp, u64* deltap)
{
	u64 tsc = 0, prev_tsc = 0;
	int count;
	for (count = 0; count < 50000; count++) {
		(void)inb(PIT_CH2_PORT);
		if (inb(PIT_CH2_PORT) != val)
			break;
		prev_tsc = tsc;
		tsc = rdtsc();
	}
	*deltap = rdtsc() - prev_tsc;
	*tscp = tsc;
	return count > 5;
}

constexpr unsigned int MAX_QUICK_PIT_MS = 50;
constexpr unsigned int MAX_QUICK_PIT_ITERATIONS = MAX_QUICK_PIT_MS * PIT_TICK_RATE / 1000 / 256;

unsigned long quick_pit_calibrate()
{
	if (!legacy_pic_present())
		return 0;
	pit_gate_open();
	// Channel 2, mode 0, both bytes, counting down from 0xffff.
	outb(0xb0, PIT_MODE_PORT);
	outb(0xff, PIT_CH2_PORT);
	outb(0xff, PIT_CH2_PORT);
	// Counting starts at the next edge: one whole read-back (low byte, then
	// high) waits for it and leaves the next read on the low byte again.
	(void)inb(PIT_CH2_PORT);
	(void)inb(PIT_CH2_PORT);

	u64 tsc, d1, d2, delta;
	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (unsigned int i = 1; i <= MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb(static_cast<u8>(0xff - i), &delta, &d2))
				break;
			delta -= tsc;
			// Hopeless from the start: the read error is too large.
			if (i == 1 && d1 + d2 >= (delta * MAX_QUICK_PIT_ITERATIONS) >> 11)
				return 0;
			// Not yet within 500 ppm.
			if (d1 + d2 >= delta >> 11)
				continue;
			// The next byte must read as expected, or a wrap fooled us.
			if (!pit_expect_msb(static_cast<u8>(0xfe - i), &d2, &d2))
				break;
			delta *= PIT_TICK_RATE;
			delta /= static_cast<u64>(i) * 256 * 1000;
			pr_info("tsc: Fast TSC calibration using PIT\n");
			return static_cast<unsigned long>(delta);
		}
	}
	pr_info("tsc: Fast TSC calibration failed\n");
	return 0;
}

// --- PIT against HPET or PM timer ---------------------------------------------------------

// kHz of the TSC over a PIT interval of ms milliseconds; ~0 on failure.
u64 pit_calibrate_tsc(u32 latch, unsigned long ms, int loopmin)
{
	if (!legacy_pic_present()) {
		// Without the PIC there may be no PIT either: wait the time the
		// measurement would take and give up.
		mdelay(5 * 10);
		return ~0ULL;
	}
	pit_gate_open();
	outb(0xb0, PIT_MODE_PORT);
	outb(static_cast<u8>(latch & 0xff), PIT_CH2_PORT);
	outb(static_cast<u8>(latch >> 8), PIT_CH2_PORT);

	u64 tsc = rdtsc(), t1 = tsc, t2 = tsc;
	u64 tscmin = ~0ULL, tscmax = 0;
	int pitcnt = 0;
	while ((inb(SPEAKER_PORT) & 0x20) == 0) {
		t2 = rdtsc();
		u64 step = t2 - tsc;
		tsc = t2;
		if (step < tscmin)
			tscmin = step;
		if (step > tscmax)
			tscmax = step;
		pitcnt++;
	}
	// Too few loops, or a disturbance (an SMI) in the middle.
	if (pitcnt < loopmin || tscmax > 10 * tscmin)
		return ~0ULL;
	return (t2 - t1) / ms;
}

} // namespace

bool tsc_reference_is_hpet() { return is_hpet_enabled() != 0; }

u64 tsc_reference_read(u64* ref, bool hpet)
{
	u64 thresh = tsc_khz ? tsc_khz >> 5 : 128 * 1024;
	for (int i = 0; i < 5; i++) {
		u64 t1 = rdtsc_ordered();
		if (hpet)
			*ref = hpet_readl(HPET_COUNTER);
		else
			*ref = pmtmr_ioport ? acpi_pm_read_early() : 0;
		u64 t2 = rdtsc_ordered();
		if (t2 - t1 < thresh)
			return t2;
	}
	return ~0ULL;
}

u64 tsc_calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2)
{
	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	hpet2 -= hpet1;
	u64 tmp = hpet2 * hpet_period_fs;
	tmp /= 1000000;
	return tmp ? deltatsc / tmp : 0;
}

u64 tsc_calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	if (!pm1 && !pm2)
		return ~0ULL;
	if (pm2 < pm1)
		pm2 += static_cast<u64>(ACPI_PM_MASK) + 1;
	pm2 -= pm1;
	u64 tmp = pm2 * 1000000000LL;
	tmp /= PMTMR_KHZ_SCALE;
	return tmp ? deltatsc / tmp : 0;
}

// Waits until the reference has run for ms since the value ref0.
static void reference_wait(u64 ref0, unsigned long ms, bool hpet)
{
	if (!hpet && !pmtmr_ioport)
		return;
	u64 wrap = hpet ? 0x100000000ULL : static_cast<u64>(ACPI_PM_MASK) + 1;
	u64 ticks = hpet ? ms * 1000000000000ULL / hpet_period_fs : ms * PMTMR_TICKS_PER_SEC / 1000;
	for (;;) {
		u64 now = hpet ? hpet_readl(HPET_COUNTER) : (acpi_pm_read_early() & ACPI_PM_MASK);
		if ((now + wrap - ref0) % wrap >= ticks)
			return;
		cpu_relax();
	}
}

unsigned long pit_reference_calibrate()
{
	u32 latch = 11931;
	unsigned long ms = 10;
	int loopmin = 1000;
	u64 tsc_pit_min = ~0ULL, tsc_ref_min = ~0ULL;
	bool hpet = is_hpet_enabled() != 0;

	for (int i = 0; i < 3; i++) {
		u64 ref1, ref2;
		unsigned long flags = arch_local_irq_save();
		u64 tsc1 = tsc_reference_read(&ref1, hpet);
		u64 tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
		// A PIT that does not count (a machine without one still has the
		// speaker port) ends the measurement at once: the reference then
		// still spans the measurement's time, not a few microseconds.
		if (tsc_pit_khz == ~0ULL && tsc1 != ~0ULL)
			reference_wait(ref1, ms, hpet);
		u64 tsc2 = tsc_reference_read(&ref2, hpet);
		arch_local_irq_restore(flags);

		if (tsc_pit_khz < tsc_pit_min)
			tsc_pit_min = tsc_pit_khz;

		// No reference, or a disturbed read: the next round.
		if (ref1 != ref2 && tsc1 != ~0ULL && tsc2 != ~0ULL) {
			u64 delta = (tsc2 - tsc1) * 1000000;
			u64 ref_khz = hpet ? tsc_calc_hpet_ref(delta, ref1, ref2) : tsc_calc_pmtimer_ref(delta, ref1, ref2);
			if (ref_khz < tsc_ref_min)
				tsc_ref_min = ref_khz;
			// Within 10%: the reference is the better value.
			if (tsc_pit_min != ~0ULL && tsc_ref_min != ~0ULL && tsc_ref_min) {
				u64 ratio = tsc_pit_min * 100 / tsc_ref_min;
				if (ratio >= 90 && ratio <= 110) {
					pr_info("tsc: PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER", i + 1);
					return static_cast<unsigned long>(tsc_ref_min);
				}
			}
		}
		// The PIT gave nothing in two rounds: a longer, slower last try.
		if (i == 1 && tsc_pit_min == ~0ULL) {
			latch = 59659;
			ms = 50;
			loopmin = 5000;
		}
	}

	bool have_ref = hpet || pmtmr_ioport;
	if (tsc_pit_min == ~0ULL) {
		pr_warn("tsc: Unable to calibrate against PIT\n");
		if (!have_ref) {
			pr_notice("tsc: No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == ~0ULL || !tsc_ref_min) {
			pr_warn("tsc: HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("tsc: using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
		return static_cast<unsigned long>(tsc_ref_min);
	}
	if (!have_ref) {
		pr_info("tsc: Using PIT calibration value\n");
		return static_cast<unsigned long>(tsc_pit_min);
	}
	if (tsc_ref_min == ~0ULL || !tsc_ref_min) {
		pr_warn("tsc: HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return static_cast<unsigned long>(tsc_pit_min);
	}
	pr_warn("tsc: PIT calibration deviates from %s: %lu %lu\n", hpet ? "HPET" : "PMTIMER",
		static_cast<unsigned long>(tsc_pit_min), static_cast<unsigned long>(tsc_ref_min));
	pr_info("tsc: Using PIT calibration value\n");
	return static_cast<unsigned long>(tsc_pit_min);
}

// --- CPUID and MSR methods ----------------------------------------------------------------

unsigned long calibrate_tsc_cpuid()
{
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL || boot_cpu_data.cpuid_level < 0x15)
		return 0;
	u32 denominator, numerator, ecx_hz, edx;
	cpuid_regs_of(0x15, 0, &denominator, &numerator, &ecx_hz, &edx);
	if (!denominator || !numerator)
		return 0;
	unsigned long crystal_khz = ecx_hz / 1000;
	// Goldmont D reports no crystal: it is 25 MHz.
	if (!crystal_khz && boot_cpu_data.family == 6 && boot_cpu_data.model == 0x5f)
		crystal_khz = 25000;
	if (crystal_khz) {
		setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	} else if (boot_cpu_data.cpuid_level >= 0x16) {
		u32 base_mhz, b, c, d;
		cpuid_regs_of(0x16, 0, &base_mhz, &b, &c, &d);
		crystal_khz = static_cast<unsigned long>(base_mhz) * 1000 * denominator / numerator;
	}
	if (!crystal_khz)
		return 0;
	if (boot_cpu_data.family == 6 && boot_cpu_data.model == 0x5c)
		setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	lapic_timer_period = crystal_khz * 1000 / HZ;
	return crystal_khz * numerator / denominator;
}

namespace {

struct freq_desc {
	bool use_msr_plat; // the ratio from MSR 0xce, else from 0x198
	u32 mask;
	u32 muldiv[16][2]; // multiplier/divider of 100 MHz per index, or
	u32 freqs[16];	   // a fixed bus frequency in kHz per index
};

struct freq_model {
	u8 model;
	freq_desc desc;
};

const freq_model freq_models[] = {
	{ 0x27, { false, 0x07, {}, { 0, 0, 0, 0, 0, 99840, 0, 83200 } } },
	{ 0x35, { false, 0x07, {}, { 0, 133200, 0, 0, 0, 99840, 0, 83200 } } },
	{ 0x37, { true, 0x07, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 7, 6 }, { 4, 5 } }, {} } },
	{ 0x4a, { true, 0x07, { { 0, 0 }, { 1, 1 }, { 4, 3 } }, {} } },
	{ 0x4c,
	  { true, 0x0f, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 7, 6 }, { 4, 5 }, { 14, 15 }, { 9, 10 }, { 8, 9 }, { 7, 8 } }, {} } },
	{ 0x5a, { true, 0x0f, { { 5, 6 }, { 1, 1 }, { 4, 3 }, { 1, 1 } }, {} } },
	{ 0x75,
	  { true, 0x0f, {}, { 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000,
			      78000, 78000, 78000 } } },
};

unsigned long cpu_khz_from_msr()
{
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL || boot_cpu_data.family != 6)
		return 0;
	const freq_desc* desc = nullptr;
	for (const freq_model& m : freq_models)
		if (m.model == boot_cpu_data.model)
			desc = &m.desc;
	if (!desc)
		return 0;
	u64 v;
	u32 ratio;
	if (desc->use_msr_plat) {
		if (rdmsr_safe(0xce, &v))
			return 0;
		ratio = static_cast<u32>((v >> 8) & 0xff);
	} else {
		if (rdmsr_safe(0x198, &v))
			return 0;
		ratio = static_cast<u32>((v >> 40) & 0x1f);
	}
	if (rdmsr_safe(0xcd, &v))
		return 0;
	u32 index = static_cast<u32>(v) & desc->mask;
	u32 md = desc->muldiv[index][0];
	unsigned long freq, res;
	if (md) {
		u32 div = desc->muldiv[index][1];
		freq = (100000UL * md + div / 2) / div;
		res = (100000UL * md * ratio + div / 2) / div;
	} else {
		freq = desc->freqs[index];
		res = freq * ratio;
	}
	if (!freq) {
		pr_err("Error MSR_FSB_FREQ index %d is unknown\n", index);
		return 0;
	}
	lapic_timer_period = freq * 1000 / HZ;
	setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	return res;
}

} // namespace

unsigned long calibrate_cpu_early()
{
	unsigned long khz = 0;
	if (boot_cpu_data.vendor == X86_VENDOR_INTEL && boot_cpu_data.cpuid_level >= 0x16) {
		u32 base_mhz, b, c, d;
		cpuid_regs_of(0x16, 0, &base_mhz, &b, &c, &d);
		khz = static_cast<unsigned long>(base_mhz) * 1000;
	}
	if (!khz)
		khz = cpu_khz_from_msr();
	if (!khz) {
		unsigned long flags = arch_local_irq_save();
		khz = quick_pit_calibrate();
		arch_local_irq_restore(flags);
	}
	return khz;
}

unsigned long calibrate_cpu_late()
{
	unsigned long khz = calibrate_cpu_early();
	return khz ? khz : pit_reference_calibrate();
}

// The always-running timer needs CPUID 0x15 on bare metal, which TCG and
// hypervisors do not give: detected only where it can exist.
static u32 art_denominator, art_numerator;
static u64 art_offset;
static clocksource_base art_base_clk;

void tsc_detect_art()
{
	if (boot_cpu_data.cpuid_level < 0x15 || boot_cpu_has(X86_FEATURE_HYPERVISOR) ||
	    !boot_cpu_has(X86_FEATURE_NONSTOP_TSC) || !boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return;
	u32 c, d;
	cpuid_regs_of(0x15, 0, &art_denominator, &art_numerator, &c, &d);
	if (!art_denominator)
		return;
	if (rdmsr_safe(0x3b, &art_offset))
		return;
	art_base_clk.id = CSID_X86_ART;
	art_base_clk.offset = art_offset;
	art_base_clk.numerator = art_numerator;
	art_base_clk.denominator = art_denominator;
	setup_force_cpu_cap(X86_FEATURE_ART);
}

extern clocksource clocksource_tsc;

void tsc_use_art_base()
{
	if (boot_cpu_has(X86_FEATURE_ART))
		clocksource_tsc.base = &art_base_clk;
}

} // namespace tarvo
