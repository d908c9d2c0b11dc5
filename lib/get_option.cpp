// Integers, integer lists and sizes in option values.
#include <tarvo/cmdline.h>
#include <tarvo/kstrtox.h>
#include <tarvo/minmax.h>

namespace tarvo {

int get_option(char** str, int* pint)
{
	char* cur = *str;
	if (!cur || !(*cur))
		return 0;
	// Negated as unsigned: "-2147483648" must not overflow an int.
	if (*cur == '-')
		*pint = static_cast<int>(0 - simple_strtoull(++cur, str, 0));
	else
		*pint = static_cast<int>(simple_strtoull(cur, str, 0));
	if (cur == *str)
		return 0;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

char* get_options(const char* str, int nints, int* ints)
{
	bool counting = (nints == 0);
	// Wide enough that no range count of ints overflows it.
	long long i = 1;

	while (i < nints || counting) {
		int* pint = counting ? ints : ints + i;
		int res = get_option(const_cast<char**>(&str), pint);
		if (res == 0)
			break;
		if (res == 3) {
			// A range a-b: a .. b-1 go into the slots from a's own on;
			// the next round reads b itself.
			long long room = counting ? 0 : nints - i;
			str++;
			int upper = static_cast<int>(simple_strtol(str, nullptr, 0));
			long long range_nums = static_cast<long long>(upper) - *pint;
			for (int x = *pint; room && x < upper; x++, room--)
				*pint++ = x;
			if (range_nums < 0)
				break;
			i += range_nums;
			continue;
		}
		i++;
		if (res == 1)
			break;
	}
	// A range may run past the array: never report more values than
	// were stored, or callers read beyond it.
	long long stored = (counting || i - 1 < nints - 1) ? i - 1 : nints - 1;
	ints[0] = static_cast<int>(min(stored, static_cast<long long>(__INT_MAX__)));
	return const_cast<char*>(str);
}

unsigned long long memparse(const char* ptr, char** retptr)
{
	char* endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);

	unsigned int shift = 0;
	switch (*endptr) {
	case 'E': case 'e': shift = 60; break;
	case 'P': case 'p': shift = 50; break;
	case 'T': case 't': shift = 40; break;
	case 'G': case 'g': shift = 30; break;
	case 'M': case 'm': shift = 20; break;
	case 'K': case 'k': shift = 10; break;
	default: break;
	}
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

} // namespace tarvo
