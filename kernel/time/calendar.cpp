// Calendar conversions between seconds since 1970-01-01 00:00:00 UTC and
// Gregorian dates, both on a computational year that starts on 1 March so
// that the leap day is the last day of the year.
#include <tarvo/time64.h>

namespace tarvo {

time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour, unsigned int min,
		  unsigned int sec)
{
	unsigned int mon = mon0;
	unsigned int year = year0;
	// 1..12 -> 11, 12, 1..10: February becomes the last month.
	mon -= 2;
	if (static_cast<int>(mon) <= 0) {
		mon += 12;
		year -= 1;
	}
	u64 days = static_cast<u64>(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
		   static_cast<u64>(year) * 365 - 719499;
	return static_cast<time64_t>(((days * 24 + hour) * 60 + min) * 60 + sec);
}

// The Euclidean affine calendar algorithm (Neri and Schneider), in unsigned
// arithmetic on a day number moved far enough forward to be positive for
// every input.
void time64_to_tm(time64_t totalsecs, int offset, tm* result)
{
	constexpr s64 secs_per_day = 86400;
	s64 days = totalsecs / secs_per_day;
	s64 rem = totalsecs % secs_per_day + offset;
	while (rem < 0) {
		rem += secs_per_day;
		--days;
	}
	while (rem >= secs_per_day) {
		rem -= secs_per_day;
		++days;
	}

	result->tm_hour = static_cast<int>(rem / 3600);
	rem %= 3600;
	result->tm_min = static_cast<int>(rem / 60);
	result->tm_sec = static_cast<int>(rem % 60);

	// 1970-01-01 was a Thursday.
	int wday = static_cast<int>((days + 4) % 7);
	result->tm_wday = wday < 0 ? wday + 7 : wday;

	// Day 0 is 1 March of year 0, moved by 15,782,959,329,850 cycles of
	// 400 years (146,097 days each) so that u is positive.
	u64 u = static_cast<u64>(days) + 2305843009213814918ULL;
	u64 n = 4 * u + 3;
	u64 century = n / 146097;
	u32 day_of_century = static_cast<u32>((n % 146097) / 4);
	u64 m = 2939745ULL * (4ULL * day_of_century + 3);
	u64 year_of_century = m >> 32;
	u32 day_of_year = static_cast<u32>(m & 0xffffffffULL) / 2939745 / 4;

	u64 year = 100 * century + year_of_century;
	bool leap = year_of_century ? (year_of_century % 4 == 0) : (century % 4 == 0);

	u32 t = 2141 * day_of_year + 132377;
	u32 month = t >> 16;
	u32 mday = (t & 0xffff) / 2141;

	if (day_of_year >= 306) {
		year += 1;
		month -= 12;
		day_of_year -= 306;
	} else {
		day_of_year += 59 + (leap ? 1 : 0);
	}

	result->tm_year = static_cast<long>(year - 6313183731941900ULL);
	result->tm_mon = static_cast<int>(month);
	result->tm_mday = static_cast<int>(mday + 1);
	result->tm_yday = static_cast<int>(day_of_year);
}

} // namespace tarvo
