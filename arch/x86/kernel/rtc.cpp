// The PC's CMOS clock as the platform's wall clock, the persistent-clock
// entry points of timekeeping, and the I/O delay between slow port
// accesses.
#include <asm/io.h>
#include <asm/rtc.h>
#include <asm/x86_init.h>
#include <tarvo/delay.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/mc146818rtc.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>

namespace tarvo {

DEFINE_SPINLOCK(rtc_lock);
int io_delay_type;
bool io_delay_override;

u8 rtc_cmos_read(unsigned char reg)
{
	outb(reg, RTC_PORT_INDEX);
	return inb(RTC_PORT_DATA);
}

void rtc_cmos_write(unsigned char value, unsigned char reg)
{
	outb(reg, RTC_PORT_INDEX);
	outb(value, RTC_PORT_DATA);
}

void native_io_delay()
{
	switch (io_delay_type) {
	case 0:
		outb(0, 0x80);
		break;
	case 1:
		outb(0, 0xed);
		break;
	case 2:
		udelay(2);
		break;
	default:
		break;
	}
}

static int io_delay_param(char* s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "0x80"))
		io_delay_type = 0;
	else if (!strcmp(s, "0xed"))
		io_delay_type = 1;
	else if (!strcmp(s, "udelay"))
		io_delay_type = 2;
	else if (!strcmp(s, "none"))
		io_delay_type = 3;
	else
		return -EINVAL;
	io_delay_override = true;
	return 0;
}
early_param("io_delay", io_delay_param);

// Machines whose port 0x80 must not be used: found by their firmware's
// board identification, which this image cannot read yet.
void io_delay_init()
{
	if (io_delay_override)
		return;
}

int cmos_time_set(time64_t seconds)
{
	rtc_time tm;
	rtc_time64_to_tm(seconds, &tm);
	if (rtc_valid_tm(&tm)) {
		pr_err("%s: Invalid RTC value: write of %llx to RTC failed\n", "mach_set_cmos_time",
		       static_cast<unsigned long long>(seconds));
		return -EINVAL;
	}
	int ret = mc146818_set_time(&tm);
	if (ret)
		pr_err("%s: RTC write failed with error %d\n", "mach_set_cmos_time", ret);
	return ret;
}

void cmos_time_get(timespec64* ts)
{
	rtc_time tm;
	if (mc146818_get_time(&tm, 1000)) {
		pr_err("Unable to read current time from RTC\n");
		ts->tv_sec = 0;
		ts->tv_nsec = 0;
		return;
	}
	ts->tv_sec = rtc_tm_to_time64(&tm);
	ts->tv_nsec = 0;
}

void persistent_clock_read(timespec64* ts)
{
	if (x86_platform.get_wallclock)
		x86_platform.get_wallclock(ts);
	else
		cmos_time_get(ts);
}

int persistent_clock_write(const timespec64* ts)
{
	if (x86_platform.set_wallclock)
		return x86_platform.set_wallclock(ts->tv_sec);
	return cmos_time_set(ts->tv_sec);
}

} // namespace tarvo
