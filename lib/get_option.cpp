// Integers, integer lists and sizes in option values.
#include <tarvo/cmdline.h>
#include <tarvo/kstrtox.h>

namespace tarvo {

int get_option(char** str, int* pint)
{
	char* cur = *str;
	if (!cur || !(*cur))
		return 0;
	if (*cur == '-')
		*pint = -static_cast<int>(simple_strtoull(++cur, str, 0));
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
	int i = 1;

	while (i < nints || counting) {
		int* pint = counting ? ints : ints + i;
		int res = get_option(const_cast<char**>(&str), pint);
		if (res == 0)
			break;
		if (res == 3) {
			// A range a-b: a .. b-1 go into the slots from a's own on;
			// the next round reads b itself.
			int room = counting ? 0 : nints - i;
			str++;
			int upper = static_cast<int>(simple_strtol(str, nullptr, 0));
			int range_nums = upper - *pint;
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
	ints[0] = (counting || i - 1 < nints - 1) ? i - 1 : nints - 1;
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
