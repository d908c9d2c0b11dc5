// The High Precision Event Timer: the clock source "hpet", channel 0 in
// legacy-replacement mode as the global tick device "hpet", the clock-event
// operations of its channels, and the CMOS clock's interrupt emulation on
// channel 1. The block's address comes from the ACPI HPET table.
#include <asm/cpufeature.h>
#include <asm/direct_map.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/hpet.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/rtc.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <tarvo/clockchips.h>
#include <tarvo/clocksource.h>
#include <tarvo/delay.h>
#include <tarvo/errno.h>
#include <tarvo/hardirq.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/mc146818rtc.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/string.h>

namespace tarvo {

unsigned long hpet_phys_address;
u8 hpet_block_id;
bool hpet_forced;
bool hpet_boot_disabled;
bool hpet_msi_disabled;
unsigned long hpet_period_fs;
unsigned long hpet_rate_hz;
static bool hpet_debug_dump;
static bool hpet_legacy_on;
static unsigned long hpet_virt;

// Channel modes.
enum class hpet_mode { unused = 0, legacy = 1, clockevent = 2, device = 3, reserved = 4 };

struct hpet_chan {
	clockevent_device evt; // first: the device is the channel
	unsigned int num;
	int cpu;
	unsigned int irq;
	bool busy;
	hpet_mode mode;
	u32 cfg_at_boot;
	char name[10];
};

constexpr unsigned int HPET_MAX_CHANNELS = 32;

struct hpet_block {
	u32 cfg_at_boot;
	unsigned int channel_count;
	unsigned int percpu_count;
	hpet_chan channels[HPET_MAX_CHANNELS];
};
static hpet_block hpet_base;

// One-shot programming needs this much headroom on the counter.
constexpr u32 HPET_MIN_CYCLES = 128;
constexpr unsigned long HPET_MIN_PROG_DELTA = HPET_MIN_CYCLES + (HPET_MIN_CYCLES >> 1); // 192

u32 hpet_readl(unsigned int off) { return *reinterpret_cast<volatile u32*>(hpet_virt + off); }

void hpet_writel(u32 value, unsigned int off) { *reinterpret_cast<volatile u32*>(hpet_virt + off) = value; }

bool hpet_capable() { return !hpet_boot_disabled && hpet_phys_address; }

int is_hpet_enabled() { return hpet_capable() && hpet_legacy_on; }

// "hpet=": a comma-separated list; each item needs only begin with the word.
static int hpet_param(char* str)
{
	while (str && *str) {
		char* next = strchr(str, ',');
		if (next)
			*next++ = 0;
		if (!strncmp("disable", str, 7))
			hpet_boot_disabled = true;
		if (!strncmp("force", str, 5))
			hpet_forced = true;
		if (!strncmp("verbose", str, 7))
			hpet_debug_dump = true;
		str = next;
	}
	return 1;
}
__setup("hpet=", hpet_param);

static int nohpet_param(char*)
{
	hpet_boot_disabled = true;
	return 1;
}
__setup("nohpet", nohpet_param);

static void hpet_dump_regs(const char* function, int line)
{
	pr_info("hpet: %s(%d):\n", function, line);
	pr_info("hpet: ID: 0x%x, PERIOD: 0x%x\n", hpet_readl(HPET_ID), hpet_readl(HPET_PERIOD));
	pr_info("hpet: CFG: 0x%x, STATUS: 0x%x\n", hpet_readl(HPET_CFG), hpet_readl(HPET_STATUS));
	pr_info("hpet: COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", hpet_readl(HPET_COUNTER), hpet_readl(HPET_COUNTER + 4));
	unsigned int last = (hpet_readl(HPET_ID) & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT;
	for (unsigned int i = 0; i <= last; i++) {
		pr_info("hpet: T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, hpet_readl(HPET_Tn_CFG(i)), hpet_readl(HPET_Tn_CFG(i) + 4));
		pr_info("hpet: T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, hpet_readl(HPET_Tn_CMP(i)), hpet_readl(HPET_Tn_CMP(i) + 4));
		pr_info("hpet: T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, hpet_readl(HPET_Tn_ROUTE(i)),
			hpet_readl(HPET_Tn_ROUTE(i) + 4));
	}
}

static void hpet_stop_counter()
{
	hpet_writel(hpet_readl(HPET_CFG) & ~HPET_CFG_ENABLE, HPET_CFG);
}

static void hpet_reset_counter()
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

static void hpet_start_counter()
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_ENABLE, HPET_CFG);
}

static void hpet_restart_counter()
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

static void hpet_enable_legacy_int()
{
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
	hpet_legacy_on = true;
}

// --- Clock-event operations of a channel ----------------------------------------------------

static hpet_chan* chan_of(clockevent_device* evt) { return reinterpret_cast<hpet_chan*>(evt); }

int hpet_clkevt_set_oneshot(clockevent_device* evt)
{
	unsigned int n = chan_of(evt)->num;
	u32 cfg = hpet_readl(HPET_Tn_CFG(n));
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(n));
	return 0;
}

int hpet_clkevt_shutdown(clockevent_device* evt)
{
	unsigned int n = chan_of(evt)->num;
	hpet_writel(hpet_readl(HPET_Tn_CFG(n)) & ~HPET_TN_ENABLE, HPET_Tn_CFG(n));
	return 0;
}

int hpet_clkevt_set_periodic(clockevent_device* evt)
{
	unsigned int n = chan_of(evt)->num;
	hpet_stop_counter();
	u64 delta = (static_cast<u64>(TICK_NSEC) * evt->mult) >> evt->shift;
	u32 now = hpet_readl(HPET_COUNTER);
	u32 cmp = now + static_cast<u32>(delta);
	u32 cfg = hpet_readl(HPET_Tn_CFG(n));
	cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(n));
	hpet_writel(cmp, HPET_Tn_CMP(n));
	// Some chipsets load the period only from a second write, made once the
	// set-value bit no longer applies.
	udelay(1);
	hpet_writel(static_cast<u32>(delta), HPET_Tn_CMP(n));
	hpet_start_counter();
	if (hpet_debug_dump)
		hpet_dump_regs(__func__, __LINE__);
	return 0;
}

int hpet_clkevt_set_next_event(unsigned long delta, clockevent_device* evt)
{
	unsigned int n = chan_of(evt)->num;
	u32 cnt = hpet_readl(HPET_COUNTER);
	cnt += static_cast<u32>(delta);
	hpet_writel(cnt, HPET_Tn_CMP(n));
	// The counter may have passed the comparator while we wrote it: the
	// interrupt would then come only after the counter wraps. A passed
	// deadline reads as a negative difference.
	s32 res = static_cast<s32>(cnt - hpet_readl(HPET_COUNTER));
	return res < static_cast<s32>(HPET_MIN_CYCLES) ? -ETIME : 0;
}

static int hpet_clkevt_legacy_resume(clockevent_device*)
{
	hpet_enable_legacy_int();
	if (hpet_debug_dump)
		hpet_dump_regs(__func__, __LINE__);
	return 0;
}

// A channel's interrupt (per-CPU channels signal through MSI).
int hpet_msi_interrupt(unsigned int, void* data)
{
	hpet_chan* hc = static_cast<hpet_chan*>(data);
	if (!hc->evt.handler) {
		pr_info("hpet: Spurious interrupt HPET channel %d\n", hc->num);
		return 1;
	}
	hc->evt.handler(&hc->evt);
	return 1;
}

static void hpet_chan_event_init(hpet_chan* hc, int rating)
{
	hc->evt.rating = rating;
	hc->evt.irq = static_cast<int>(hc->irq);
	hc->evt.name = hc->name;
	hc->evt.features = CE_FEAT_ONESHOT;
	hc->evt.program_delta = hpet_clkevt_set_next_event;
	hc->evt.enter_oneshot = hpet_clkevt_set_oneshot;
	hc->evt.enter_shutdown = hpet_clkevt_shutdown;
	if (hc->cfg_at_boot & HPET_TN_PERIODIC_CAP) {
		hc->evt.features |= CE_FEAT_PERIODIC;
		hc->evt.enter_periodic = hpet_clkevt_set_periodic;
	}
}

// --- The clock source -------------------------------------------------------------------------

// Contending readers share one read of the slow register: a lock word and
// the last value read, in one 64-bit word.
union hpet_lock_word {
	u64 word;
	struct {
		u32 lock;
		u32 value;
	};
};
static hpet_lock_word hpet_shared;

static u64 hpet_read_counter(clocksource*)
{
	if (in_nmi())
		return hpet_readl(HPET_COUNTER);
	hpet_lock_word old;
	old.word = __atomic_load_n(&hpet_shared.word, __ATOMIC_ACQUIRE);
	if (!old.lock) {
		unsigned long flags = arch_local_irq_save();
		hpet_lock_word want = old;
		want.lock = 1;
		if (__atomic_compare_exchange_n(&hpet_shared.word, &old.word, want.word, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED)) {
			u32 value = hpet_readl(HPET_COUNTER);
			hpet_lock_word done;
			done.lock = 0;
			done.value = value;
			__atomic_store_n(&hpet_shared.word, done.word, __ATOMIC_RELEASE);
			arch_local_irq_restore(flags);
			return value;
		}
		arch_local_irq_restore(flags);
	}
	// Someone else reads it: take theirs.
	for (;;) {
		hpet_lock_word now;
		now.word = __atomic_load_n(&hpet_shared.word, __ATOMIC_ACQUIRE);
		if (now.value != old.value || !now.lock)
			return now.value;
		cpu_relax();
	}
}

static void hpet_counter_resume(clocksource*) { hpet_restart_counter(); }

static clocksource hpet_clocksource = {
	.read = hpet_read_counter,
	.mask = CLOCKSOURCE_MASK(32),
	.name = "hpet",
	.rating = 250,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
	.resume = hpet_counter_resume,
};

// --- Set-up ----------------------------------------------------------------------------------

// Intel package C-state 10 stops the HPET; detected by MWAIT sub-states.
static bool hpet_is_pc10_damaged()
{
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL || !boot_cpu_has(X86_FEATURE_MONITOR) ||
	    boot_cpu_data.cpuid_level < 5)
		return false;
	unsigned int eax = 5, ebx = 0, ecx = 0, edx = 0;
	pv_ops.cpu.cpuid(&eax, &ebx, &ecx, &edx);
	// Extensions with interrupt break-out, and C10 sub-states.
	if ((ecx & 0x3) != 0x3 || !((edx >> 28) & 0xf))
		return false;
	u64 pcfg;
	if (rdmsr_safe(0xe2, &pcfg) || (pcfg & 0xf) < 8)
		return false;
	if (hpet_forced) {
		pr_warn("hpet: HPET force enabled via command line, but dysfunctional in PC10.\n");
		return false;
	}
	return true;
}

static bool hpet_counting()
{
	hpet_restart_counter();
	u32 t1 = hpet_readl(HPET_COUNTER);
	u64 start = rdtsc();
	// The counter must move within 200000 TSC cycles.
	do {
		if (t1 != hpet_readl(HPET_COUNTER))
			return true;
	} while (rdtsc() - start < 200000);
	return false;
}

static int hpet_setup_failed()
{
	hpet_virt = 0;
	hpet_phys_address = 0;
	hpet_base.channel_count = 0;
	return 0;
}

int hpet_setup()
{
	if (!hpet_capable())
		return 0;
	if (hpet_is_pc10_damaged()) {
		pr_info("hpet: HPET dysfunctional in PC10. Force disabled.\n");
		hpet_boot_disabled = true;
		return 0;
	}

	kernel_map_fixed_slot(FIX_HPET_BASE, hpet_phys_address, __PAGE_KERNEL_IO);
	hpet_virt = fix_to_virt(FIX_HPET_BASE) + (hpet_phys_address & 0xfff);

	u32 cfg = 0xffffffff;
	for (int i = 0; cfg == 0xffffffff && i < 1000; i++)
		cfg = hpet_readl(HPET_CFG);
	if (cfg == 0xffffffff) {
		pr_warn("hpet: Config register invalid. Disabling HPET\n");
		return hpet_setup_failed();
	}

	hpet_period_fs = hpet_readl(HPET_PERIOD);
	if (hpet_period_fs < 100000 || hpet_period_fs > 100000000)
		return hpet_setup_failed();
	hpet_rate_hz = static_cast<unsigned long>(FSEC_PER_SEC / hpet_period_fs);

	u32 id = hpet_readl(HPET_ID);
	if (hpet_debug_dump)
		hpet_dump_regs(__func__, __LINE__);

	// Channel 1 serves the CMOS clock's emulation: at least two are needed.
	unsigned int channels = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	if (channels < 2 || channels > HPET_MAX_CHANNELS)
		return hpet_setup_failed();
	hpet_base.channel_count = channels;

	hpet_base.cfg_at_boot = cfg;
	cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
	hpet_writel(cfg, HPET_CFG);
	if (cfg)
		pr_warn("hpet: Global config: Unknown bits %#x\n", cfg);

	for (unsigned int i = 0; i < channels; i++) {
		hpet_chan* hc = &hpet_base.channels[i];
		hc->num = i;
		u32 ccfg = hpet_readl(HPET_Tn_CFG(i));
		hc->cfg_at_boot = ccfg;
		hc->irq = (ccfg & HPET_TN_ROUTE) >> HPET_TN_ROUTE_SHIFT;
		ccfg &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
		hpet_writel(ccfg, HPET_Tn_CFG(i));
		u32 known = HPET_TN_LEVEL | HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_PERIODIC_CAP |
			    HPET_TN_64BIT_CAP | HPET_TN_32BIT | HPET_TN_ROUTE | HPET_TN_FSB | HPET_TN_FSB_CAP;
		ccfg &= ~known;
		if (ccfg)
			pr_warn("hpet: Channel #%u config: Unknown bits %#x\n", i, ccfg);
	}

	if (!hpet_counting()) {
		pr_warn("hpet: Counter not counting. HPET disabled\n");
		return hpet_setup_failed();
	}

	(void)clocksource_register_hz(&hpet_clocksource, static_cast<u32>(hpet_rate_hz));

	if (!(id & HPET_ID_LEGSUP))
		return 0;

	// Channel 0 in legacy-replacement mode: the boot CPU's global tick.
	hpet_chan* hc = &hpet_base.channels[0];
	(void)strscpy(hc->name, "hpet");
	hc->cpu = 0;
	hpet_chan_event_init(hc, 50);
	hc->evt.cpumask = cpumask_of_cpu(0);
	hc->evt.irq = 0;
	// Channel 0 can always run periodically in legacy mode.
	hc->evt.features |= CE_FEAT_PERIODIC;
	hc->evt.enter_periodic = hpet_clkevt_set_periodic;
	hc->evt.resume_tick = hpet_clkevt_legacy_resume;
	hpet_enable_legacy_int();
	clockevents_config_and_register(&hc->evt, static_cast<u32>(hpet_rate_hz), HPET_MIN_PROG_DELTA, 0x7fffffff);
	global_clock_event = &hc->evt;
	hpet_base.channels[0].mode = hpet_mode::legacy;
	hpet_base.channels[1].mode = hpet_mode::legacy;
	return 1;
}

int hpet_late_setup()
{
	if (!hpet_phys_address || !hpet_virt)
		return -ENODEV;
	// The first free channel goes to the HPET device.
	for (unsigned int i = 0; i < hpet_base.channel_count; i++) {
		if (hpet_base.channels[i].mode == hpet_mode::unused) {
			hpet_base.channels[i].mode = hpet_mode::device;
			break;
		}
	}
	// Per-CPU channels are needed only where the local APIC timer stops.
	if (!hpet_msi_disabled && !boot_cpu_has(X86_FEATURE_ARAT)) {
		unsigned int candidates = 0;
		for (unsigned int i = 0; i < hpet_base.channel_count; i++)
			if (hpet_base.channels[i].mode == hpet_mode::unused &&
			    (hpet_base.channels[i].cfg_at_boot & HPET_TN_FSB_CAP))
				candidates++;
		// Their MSI delivery needs the HPET interrupt domain, which is not
		// part of this image: none is reserved.
		pr_info("hpet: %d channels of %d reserved for per-cpu timers\n", hpet_base.channel_count, 0);
		(void)candidates;
	}
	for (unsigned int i = 0; i < hpet_base.channel_count; i++)
		if (hpet_base.channels[i].mode == hpet_mode::unused)
			hpet_base.channels[i].mode = hpet_mode::device;
	if (hpet_debug_dump)
		hpet_dump_regs(__func__, __LINE__);
	return 0;
}

static int hpet_late_setup_initcall()
{
	(void)hpet_late_setup();
	return 0;
}
fs_initcall(hpet_late_setup_initcall);

void hpet_restore_boot_config()
{
	if (!hpet_capable() || !hpet_virt)
		return;
	hpet_writel(hpet_base.cfg_at_boot & ~HPET_CFG_ENABLE, HPET_CFG);
	for (unsigned int i = 0; i < hpet_base.channel_count; i++)
		hpet_writel(hpet_base.channels[i].cfg_at_boot, HPET_Tn_CFG(i));
	if (hpet_base.cfg_at_boot & HPET_CFG_ENABLE)
		hpet_writel(hpet_base.cfg_at_boot, HPET_CFG);
}

// --- The CMOS clock's interrupt emulation on channel 1 ------------------------------------------

constexpr unsigned long RTC_UIE_BIT = 0x10;
constexpr unsigned long RTC_AIE_BIT = 0x20;
constexpr unsigned long RTC_PIE_BIT = 0x40;
constexpr int RTC_IRQF_BIT = 0x80;
constexpr int RTC_NUM_INTS = 0x100;

static unsigned long rtc_emul_flags;
static u32 rtc_tick_delta, rtc_periodic_delta;
static unsigned long rtc_periodic_divider, rtc_periodic_count;
static u32 rtc_channel_cmp;
static int rtc_last_second = -1;
static int rtc_alarm_hour, rtc_alarm_min, rtc_alarm_sec;
static hpet_rtc_irq_handler hpet_rtc_handler;

int hpet_register_irq_handler(hpet_rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return -ENODEV;
	if (hpet_rtc_handler)
		return -EBUSY;
	hpet_rtc_handler = handler;
	return 0;
}

void hpet_unregister_irq_handler(hpet_rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return;
	hpet_rtc_handler = nullptr;
	rtc_emul_flags = 0;
}

static u32 hpet_rtc_delta()
{
	clockevent_device* evt = &hpet_base.channels[0].evt;
	if (!rtc_tick_delta)
		rtc_tick_delta = static_cast<u32>((static_cast<u64>(evt->mult) * NSEC_PER_SEC) >> (evt->shift + 6));
	if ((rtc_emul_flags & RTC_PIE_BIT) && !rtc_periodic_divider)
		return rtc_periodic_delta;
	return rtc_tick_delta;
}

int hpet_rtc_timer_init()
{
	if (!is_hpet_enabled())
		return 0;
	u32 delta = hpet_rtc_delta();
	unsigned long flags = arch_local_irq_save();
	rtc_channel_cmp = hpet_readl(HPET_COUNTER) + delta;
	hpet_writel(rtc_channel_cmp, HPET_Tn_CMP(1));
	u32 cfg = hpet_readl(HPET_Tn_CFG(1));
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(1));
	arch_local_irq_restore(flags);
	return 1;
}

static void hpet_disable_rtc_channel()
{
	hpet_writel(hpet_readl(HPET_Tn_CFG(1)) & ~HPET_TN_ENABLE, HPET_Tn_CFG(1));
}

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	rtc_emul_flags &= ~bit_mask;
	if (!rtc_emul_flags)
		hpet_disable_rtc_channel();
	return 1;
}

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	unsigned long old = rtc_emul_flags;
	rtc_emul_flags |= bit_mask;
	if ((bit_mask & RTC_UIE_BIT) && !(old & RTC_UIE_BIT))
		rtc_last_second = -1;
	if (!old)
		(void)hpet_rtc_timer_init();
	return 1;
}

int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
	if (!is_hpet_enabled())
		return 0;
	rtc_alarm_hour = hrs;
	rtc_alarm_min = min;
	rtc_alarm_sec = sec;
	return 1;
}

int hpet_set_periodic_freq(unsigned long freq)
{
	if (!is_hpet_enabled())
		return 0;
	// A frequency of 0 would divide by 0: refused as nothing to do.
	if (!freq)
		return 0;
	if (freq <= 64) {
		rtc_periodic_divider = 64 / freq;
	} else {
		clockevent_device* evt = &hpet_base.channels[0].evt;
		u64 clc = static_cast<u64>(evt->mult) * NSEC_PER_SEC / freq;
		rtc_periodic_delta = static_cast<u32>(clc >> evt->shift);
		rtc_periodic_divider = 0;
	}
	return 1;
}

int hpet_rtc_dropped_irq() { return is_hpet_enabled(); }

static rate_limit_state hpet_lost_rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
static rate_limit_state hpet_read_rs = RATELIMIT_STATE_INIT(5 * HZ, 10);

int hpet_rtc_interrupt(unsigned int, void*)
{
	if (!rtc_emul_flags)
		hpet_disable_rtc_channel();
	u32 delta = hpet_rtc_delta();
	int lost = 0;
	do {
		rtc_channel_cmp += delta;
		hpet_writel(rtc_channel_cmp, HPET_Tn_CMP(1));
		lost++;
	} while (static_cast<s32>(hpet_readl(HPET_COUNTER) - rtc_channel_cmp) > 0);
	if (lost > 1) {
		if (rtc_emul_flags & RTC_PIE_BIT)
			rtc_periodic_count += static_cast<unsigned long>(lost - 1);
		if (___ratelimit(&hpet_lost_rs, "hpet_rtc_timer_reinit"))
			pr_warn("hpet: Lost %d RTC interrupts\n", lost - 1);
	}

	rtc_time now{};
	if (rtc_emul_flags & (RTC_UIE_BIT | RTC_AIE_BIT)) {
		if (mc146818_get_time(&now, 10)) {
			if (___ratelimit(&hpet_read_rs, "hpet_rtc_interrupt"))
				pr_err("hpet: unable to read current time from RTC\n");
			return 1;
		}
	}

	int rtc_int_flag = 0;
	if (rtc_emul_flags & RTC_UIE_BIT) {
		if (now.tm_sec != rtc_last_second) {
			if (rtc_last_second != -1)
				rtc_int_flag = RTC_UF;
			rtc_last_second = now.tm_sec;
		}
	}
	if (rtc_emul_flags & RTC_PIE_BIT) {
		if (++rtc_periodic_count >= rtc_periodic_divider) {
			rtc_int_flag |= RTC_PF;
			rtc_periodic_count = 0;
		}
	}
	if ((rtc_emul_flags & RTC_AIE_BIT) && now.tm_sec == rtc_alarm_sec && now.tm_min == rtc_alarm_min &&
	    now.tm_hour == rtc_alarm_hour)
		rtc_int_flag |= RTC_AF;
	if (rtc_int_flag && hpet_rtc_handler)
		hpet_rtc_handler(rtc_int_flag | RTC_IRQF_BIT | RTC_NUM_INTS);
	return 1;
}

} // namespace tarvo
