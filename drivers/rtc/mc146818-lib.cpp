// Reading and writing an MC146818-compatible CMOS clock without tearing
// across its once-per-second update.
#include <asm/cpufeature.h>
#include <asm/rtc.h>
#include <tarvo/delay.h>
#include <tarvo/errno.h>
#include <tarvo/mc146818rtc.h>
#include <tarvo/printk.h>

namespace tarvo {

unsigned char mc146818_century_register;

static unsigned int bcd2bin(unsigned char v) { return (v & 0x0f) + (v >> 4) * 10; }
static unsigned char bin2bcd(unsigned int v) { return static_cast<unsigned char>(((v / 10) << 4) | (v % 10)); }

bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void* param), int timeout, void* param)
{
	// Registers read during an update may be half old, half new: the read
	// counts only when no update ran before or after it and the seconds
	// held still (lock held; an update in progress is waited out unlocked).
	auto settled = [](unsigned char seconds, unsigned long flags) {
		if (rtc_cmos_read(RTC_REG_A) & RTC_UIP) {
			spin_unlock_irqrestore(&rtc_lock, flags);
			udelay(100);
			return false;
		}
		if (seconds != rtc_cmos_read(RTC_SECONDS)) {
			spin_unlock_irqrestore(&rtc_lock, flags);
			return false;
		}
		return true;
	};
	for (int i = 0; i / 10 < timeout; i++) {
		unsigned long flags;
		spin_lock_irqsave(&rtc_lock, flags);
		unsigned char seconds = rtc_cmos_read(RTC_SECONDS);
		if (!settled(seconds, flags))
			continue;
		if (callback)
			callback(seconds, param);
		if (!settled(seconds, flags))
			continue;
		spin_unlock_irqrestore(&rtc_lock, flags);
		if (i >= 1000)
			pr_warn("Reading current time from RTC took around %li ms\n", static_cast<long>(i / 10));
		return true;
	}
	return false;
}

bool mc146818_does_rtc_work() { return mc146818_avoid_UIP(nullptr, 1000, nullptr); }

namespace {

struct get_time_snapshot {
	rtc_time* time;
	unsigned char ctrl;
	unsigned char century;
};

void mc146818_get_time_callback(unsigned char seconds, void* param)
{
	get_time_snapshot* p = static_cast<get_time_snapshot*>(param);
	p->time->tm_sec = seconds;
	p->time->tm_min = rtc_cmos_read(RTC_MINUTES);
	p->time->tm_hour = rtc_cmos_read(RTC_HOURS);
	p->time->tm_mday = rtc_cmos_read(RTC_DAY_OF_MONTH);
	p->time->tm_mon = rtc_cmos_read(RTC_MONTH);
	p->time->tm_year = rtc_cmos_read(RTC_YEAR);
	p->century = mc146818_century_register ? rtc_cmos_read(mc146818_century_register) : 0;
	p->ctrl = rtc_cmos_read(RTC_REG_B);
}

} // namespace

int mc146818_get_time(rtc_time* time, int timeout)
{
	get_time_snapshot p{ time, 0, 0 };
	if (!mc146818_avoid_UIP(mc146818_get_time_callback, timeout, &p)) {
		*time = rtc_time{};
		return -ETIMEDOUT;
	}
	// This platform keeps the clock in BCD whatever the binary-mode bit.
	time->tm_sec = static_cast<int>(bcd2bin(static_cast<unsigned char>(time->tm_sec)));
	time->tm_min = static_cast<int>(bcd2bin(static_cast<unsigned char>(time->tm_min)));
	time->tm_hour = static_cast<int>(bcd2bin(static_cast<unsigned char>(time->tm_hour)));
	time->tm_mday = static_cast<int>(bcd2bin(static_cast<unsigned char>(time->tm_mday)));
	time->tm_mon = static_cast<int>(bcd2bin(static_cast<unsigned char>(time->tm_mon)));
	time->tm_year = static_cast<int>(bcd2bin(static_cast<unsigned char>(time->tm_year)));
	unsigned int century = bcd2bin(p.century);
	if (century >= 20)
		time->tm_year += static_cast<int>(century - 19) * 100;
	// Two-digit years: 70-99 are 1970-1999, the rest 2000-2069.
	if (time->tm_year < 70)
		time->tm_year += 100;
	time->tm_mon -= 1;
	return 0;
}

int mc146818_set_time(const rtc_time* time)
{
	unsigned int yrs = static_cast<unsigned int>(time->tm_year);
	unsigned int mon = static_cast<unsigned int>(time->tm_mon) + 1;
	unsigned int day = static_cast<unsigned int>(time->tm_mday);
	unsigned int hrs = static_cast<unsigned int>(time->tm_hour);
	unsigned int min = static_cast<unsigned int>(time->tm_min);
	unsigned int sec = static_cast<unsigned int>(time->tm_sec);
	unsigned int century = 0;

	if (yrs > 255)
		return -EINVAL;
	if (mc146818_century_register) {
		century = (yrs + 1900) / 100;
		yrs %= 100;
	} else {
		if (yrs > 169)
			return -EINVAL;
		if (yrs >= 100)
			yrs -= 100;
	}

	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	unsigned char save_control = rtc_cmos_read(RTC_REG_B);
	rtc_cmos_write(static_cast<unsigned char>(save_control | RTC_SET), RTC_REG_B);
	unsigned char save_freq_select = rtc_cmos_read(RTC_REG_A);
	bool amd = boot_cpu_data.vendor == X86_VENDOR_AMD || boot_cpu_data.vendor == X86_VENDOR_HYGON;
	if (amd)
		rtc_cmos_write(static_cast<unsigned char>(save_freq_select & ~RTC_AMD_BANK_SELECT), RTC_REG_A);
	else
		rtc_cmos_write(static_cast<unsigned char>(save_freq_select | RTC_DIV_RESET2), RTC_REG_A);
	rtc_cmos_write(bin2bcd(yrs), RTC_YEAR);
	rtc_cmos_write(bin2bcd(mon), RTC_MONTH);
	rtc_cmos_write(bin2bcd(day), RTC_DAY_OF_MONTH);
	rtc_cmos_write(bin2bcd(hrs), RTC_HOURS);
	rtc_cmos_write(bin2bcd(min), RTC_MINUTES);
	rtc_cmos_write(bin2bcd(sec), RTC_SECONDS);
	if (mc146818_century_register)
		rtc_cmos_write(bin2bcd(century), mc146818_century_register);
	rtc_cmos_write(save_control, RTC_REG_B);
	rtc_cmos_write(save_freq_select, RTC_REG_A);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

} // namespace tarvo
