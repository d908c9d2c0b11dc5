// Calendar arithmetic of the real-time-clock library: between seconds
// since 1970-01-01 00:00:00 UTC and the broken-down time of the clocks.
#include <tarvo/errno.h>
#include <tarvo/mc146818rtc.h>

namespace tarvo {

static const unsigned char rtc_days_in_month[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
static const unsigned short rtc_ydays[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

static bool is_leap_year(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return rtc_ydays[is_leap_year(year)][month] + static_cast<int>(day) - 1;
}

void rtc_time64_to_tm(time64_t time, rtc_time* tm)
{
	tarvo::tm t;
	time64_to_tm(time, 0, &t);
	tm->tm_sec = t.tm_sec;
	tm->tm_min = t.tm_min;
	tm->tm_hour = t.tm_hour;
	tm->tm_mday = t.tm_mday;
	tm->tm_mon = t.tm_mon;
	tm->tm_year = static_cast<int>(t.tm_year);
	tm->tm_wday = t.tm_wday;
	tm->tm_yday = t.tm_yday + 1;
	tm->tm_isdst = 0;
}

time64_t rtc_tm_to_time64(const rtc_time* tm)
{
	return mktime64(static_cast<unsigned int>(tm->tm_year) + 1900, static_cast<unsigned int>(tm->tm_mon) + 1,
			static_cast<unsigned int>(tm->tm_mday), static_cast<unsigned int>(tm->tm_hour),
			static_cast<unsigned int>(tm->tm_min), static_cast<unsigned int>(tm->tm_sec));
}

int rtc_valid_tm(const rtc_time* tm)
{
	if (tm->tm_year < 70 || tm->tm_year > 2147483647 - 1900 || static_cast<unsigned int>(tm->tm_mon) >= 12 ||
	    tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days(static_cast<unsigned int>(tm->tm_mon),
					 static_cast<unsigned int>(tm->tm_year) + 1900) ||
	    static_cast<unsigned int>(tm->tm_hour) >= 24 || static_cast<unsigned int>(tm->tm_min) >= 60 ||
	    static_cast<unsigned int>(tm->tm_sec) >= 60)
		return -EINVAL;
	return 0;
}

} // namespace tarvo
