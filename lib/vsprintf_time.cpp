// %ptR (calendar record) and %ptT (seconds since the epoch).
#include <tarvo/ctype.h>
#include <tarvo/time64.h>

#include "vsprintf_forms.h"

namespace tarvo {

namespace {

char* put_padded(char* p, long value, int digits)
{
	return emit_number(p, p + 24, static_cast<unsigned long long>(value),
			   number_spec(10, digits, FMT_ZEROPAD | FMT_SIGNED));
}

char* emit_calendar_time(char* buf, char* end, const rtc_time* tm, format_spec spec, const char* fmt)
{
	bool have_date = true, have_time = true, raw = false, space = false;
	for (const char* o = fmt + 2; isalnum(*o); o++) {
		switch (*o) {
		case 'd':
			have_time = false;
			break;
		case 't':
			have_date = false;
			break;
		case 'r':
			raw = true;
			break;
		case 's':
			space = true;
			break;
		default:
			break;
		}
	}
	char text[64];
	char* p = text;
	if (have_date) {
		p = put_padded(p, raw ? tm->tm_year : tm->tm_year + 1900L, 4);
		*p++ = '-';
		p = put_padded(p, raw ? tm->tm_mon : tm->tm_mon + 1, 2);
		*p++ = '-';
		p = put_padded(p, tm->tm_mday, 2);
	}
	if (have_date && have_time)
		*p++ = space ? ' ' : 'T';
	if (have_time) {
		p = put_padded(p, tm->tm_hour, 2);
		*p++ = ':';
		p = put_padded(p, tm->tm_min, 2);
		*p++ = ':';
		p = put_padded(p, tm->tm_sec, 2);
	}
	*p = '\0';
	return emit_text_unchecked(buf, end, text, spec);
}

} // namespace

char* emit_time(char* buf, char* end, const void* ptr, format_spec spec, const char* fmt)
{
	switch (fmt[1]) {
	case 'R':
		if (check_pointer_arg(&buf, end, ptr, spec))
			return buf;
		return emit_calendar_time(buf, end, static_cast<const rtc_time*>(ptr), spec, fmt);
	case 'T': {
		if (check_pointer_arg(&buf, end, ptr, spec))
			return buf;
		tm t;
		time64_to_tm(*static_cast<const time64_t*>(ptr), 0, &t);
		rtc_time rt = {};
		rt.tm_sec = t.tm_sec;
		rt.tm_min = t.tm_min;
		rt.tm_hour = t.tm_hour;
		rt.tm_mday = t.tm_mday;
		rt.tm_mon = t.tm_mon;
		rt.tm_year = static_cast<int>(t.tm_year);
		return emit_calendar_time(buf, end, &rt, spec, fmt);
	}
	default:
		return emit_error_marker(buf, end, "(%pt?)", spec);
	}
}

} // namespace tarvo
