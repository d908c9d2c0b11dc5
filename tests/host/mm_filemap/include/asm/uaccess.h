// User memory for the page-cache tests: ordinary memory of the test
// process, except one range that faults as an unmapped user page would. A
// copy stops at the first byte that faults and returns the bytes not
// copied, as the architecture's copy does through its exception-table
// fix-up.
#pragma once

#include <tarvo/types.h>

namespace filemap_host {

// Bytes in [fault_start, fault_end) fault (none unless a test says so).
inline const char* fault_start = nullptr;
inline const char* fault_end = nullptr;

inline bool faults(const char* at) { return at >= fault_start && at < fault_end; }

} // namespace filemap_host

namespace tarvo {

// The user range ends at 2^47 - 4096, as on the machine.
inline bool access_ok(const void* ptr, size_t size)
{
	constexpr unsigned long limit = (1UL << 47) - 4096;
	unsigned long addr = reinterpret_cast<unsigned long>(ptr);
	return size <= limit && addr <= limit - size;
}

[[nodiscard]] inline unsigned long copy_from_user(void* dst, const void* usrc, unsigned long n)
{
	auto* d = static_cast<char*>(dst);
	auto* s = static_cast<const char*>(usrc);
	if (!access_ok(usrc, n))
		return n;
	for (unsigned long i = 0; i < n; i++) {
		if (filemap_host::faults(s + i))
			return n - i;
		d[i] = s[i];
	}
	return 0;
}

[[nodiscard]] inline unsigned long copy_to_user(void* udst, const void* src, unsigned long n)
{
	auto* d = static_cast<char*>(udst);
	auto* s = static_cast<const char*>(src);
	if (!access_ok(udst, n))
		return n;
	for (unsigned long i = 0; i < n; i++) {
		if (filemap_host::faults(d + i))
			return n - i;
		d[i] = s[i];
	}
	return 0;
}

} // namespace tarvo
