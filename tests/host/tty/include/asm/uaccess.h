// User memory for the tty host tests: "user" pointers are test memory; a
// null pointer faults.
#pragma once

#include <cstring>

#include <tarvo/types.h>

namespace tarvo {

[[nodiscard]] inline unsigned long copy_from_user(void* dst, const void* usrc, unsigned long n)
{
	if (!usrc)
		return n;
	std::memcpy(dst, usrc, n);
	return 0;
}

[[nodiscard]] inline unsigned long copy_to_user(void* udst, const void* src, unsigned long n)
{
	if (!udst)
		return n;
	std::memcpy(udst, src, n);
	return 0;
}

} // namespace tarvo
