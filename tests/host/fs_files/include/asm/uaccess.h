// User memory for these host tests: ordinary memory of the test process;
// a null address faults.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

inline bool access_ok(const void*, size_t) { return true; }

[[nodiscard]] inline unsigned long copy_from_user(void* dst, const void* usrc, unsigned long n)
{
	if (!usrc)
		return n;
	__builtin_memcpy(dst, usrc, n);
	return 0;
}

[[nodiscard]] inline unsigned long copy_to_user(void* udst, const void* src, unsigned long n)
{
	if (!udst)
		return n;
	__builtin_memcpy(udst, src, n);
	return 0;
}

} // namespace tarvo
