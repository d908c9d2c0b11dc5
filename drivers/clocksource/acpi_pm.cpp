// The ACPI power-management timer: a 24-bit counter at 3,579,545 Hz, the
// clock source "acpi_pm", and the early read used in calibration.
#include <asm/io.h>
#include <tarvo/acpi_pmtmr.h>
#include <tarvo/clocksource.h>
#include <tarvo/delay.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/seams/x86_timers.h>

namespace tarvo {

u32 pmtmr_ioport;
static bool acpi_pm_good;

static u32 inl_port(u32 port)
{
	u32 v;
	asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(static_cast<u16>(port)));
	return v;
}

static u32 read_pmtmr() { return inl_port(pmtmr_ioport) & ACPI_PM_MASK; }

u32 acpi_pm_read_early() { return pmtmr_ioport ? read_pmtmr() : 0; }

static u64 acpi_pm_read(clocksource*) { return read_pmtmr(); }

// Chipsets whose timer is not latched: a middle value between its
// neighbours is trusted.
static u64 acpi_pm_read_slow(clocksource*)
{
	u32 v1 = read_pmtmr(), v2 = read_pmtmr(), v3 = read_pmtmr();
	while ((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2)) {
		v1 = v2;
		v2 = v3;
		v3 = read_pmtmr();
	}
	return v2;
}

static clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = ACPI_PM_MASK,
	.name = "acpi_pm",
	.rating = 200,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

// For the chipset quirks: the timer is read three times, rated lower.
void acpi_pm_need_workaround()
{
	if (acpi_pm_good)
		return;
	clocksource_acpi_pm.read = acpi_pm_read_slow;
	clocksource_acpi_pm.rating = 120;
}

// The timer must move forward, and wrap only where it wraps.
static int acpi_pm_verify()
{
	for (unsigned int k = 0; k < 10; k++) {
		udelay(100 * k);
		u64 value1 = read_pmtmr();
		u64 value2 = value1;
		int i;
		for (i = 0; i < 10000; i++) {
			value2 = read_pmtmr();
			if (value2 != value1)
				break;
		}
		if (value2 == value1) {
			pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n",
				static_cast<unsigned long long>(value1));
			pmtmr_ioport = 0;
			return -ENODEV;
		}
		if (value2 < value1 && value2 >= 0xfff) {
			pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
				static_cast<unsigned long long>(value1), static_cast<unsigned long long>(value2));
			pmtmr_ioport = 0;
			return -EINVAL;
		}
	}
	return 0;
}

static int init_acpi_pm_clocksource()
{
	if (!pmtmr_ioport)
		return -ENODEV;
	int ret = acpi_pm_verify();
	if (ret)
		return ret;
	if (tsc_watchdog_test && tsc_watchdog_test())
		clocksource_acpi_pm.flags |= CLOCK_SOURCE_MUST_VERIFY;
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
fs_initcall(init_acpi_pm_clocksource);

static int acpi_pm_good_setup(char*)
{
	acpi_pm_good = true;
	return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);

static int parse_pmtmr(char* arg)
{
	unsigned int base;
	if (!arg || kstrtouint(arg, 16, &base)) {
		pr_warn("PMTMR: invalid 'pmtmr=' value: '%s'\n", arg ? arg : "");
		return 1;
	}
	pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);

} // namespace tarvo
