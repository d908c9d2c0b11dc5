// User memory for host tests: ordinary memory of the test process, except
// one range that faults, as an unmapped user page would. A copy stops at
// the first byte that faults and returns the bytes not copied, like the
// architecture's copy does through its exception-table fix-up.
#pragma once

#include <tarvo/types.h>

namespace mm_util_host {

// Bytes in [fault_start, fault_end) fault; NULL always faults.
extern const char* fault_start;
extern const char* fault_end;

} // namespace mm_util_host

namespace tarvo {

[[nodiscard]] inline unsigned long copy_from_user(void* dst, const void* usrc, unsigned long n)
{
	auto* d = static_cast<char*>(dst);
	auto* s = static_cast<const char*>(usrc);
	for (unsigned long i = 0; i < n; i++) {
		const char* at = s + i;
		if (!s || (at >= mm_util_host::fault_start && at < mm_util_host::fault_end))
			return n - i;
		d[i] = *at;
	}
	return 0;
}

} // namespace tarvo
