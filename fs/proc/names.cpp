// Process numbers as names: the proc root and the descriptor directories
// accept only the canonical decimal form, so "0123" never names 123.
#include "internal.h"

namespace tarvo {

unsigned int proc_name_to_int(const char* name, unsigned int len)
{
	constexpr unsigned int NOT_A_NUMBER = ~0u;
	if (len == 0 || (len > 1 && name[0] == '0'))
		return NOT_A_NUMBER;
	unsigned int n = 0;
	for (unsigned int i = 0; i < len; i++) {
		unsigned int digit = unsigned(name[i] - '0');
		if (digit > 9 || n > 429496727u)
			return NOT_A_NUMBER;
		n = n * 10 + digit;
	}
	return n;
}

} // namespace tarvo
