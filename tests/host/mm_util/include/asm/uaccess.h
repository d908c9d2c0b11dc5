// User memory for host tests: ordinary memory of the test process, except
// one range that faults, as an unmapped user page would. A copy stops at
// the first byte that faults and returns the bytes not copied, like the
// architecture's copy does through its exception-table fix-up.
#pragma once

#include <tarvo/errno.h>
#include <tarvo/types.h>

namespace mm_util_host {

// Bytes in [fault_start, fault_end) fault; NULL always faults.
extern const char* fault_start;
extern const char* fault_end;
// What the single reads (word or byte) did: how many touched the faulting
// range, and the highest byte any of them reached.
extern unsigned long faulting_reads;
extern const char* highest_read;

[[nodiscard]] inline bool read_faults(const char* at, unsigned long n)
{
	if (!at)
		return true;
	if (at + n - 1 > highest_read)
		highest_read = at + n - 1;
	if (at < fault_end && at + n > fault_start) {
		faulting_reads++;
		return true;
	}
	return false;
}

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

constexpr unsigned long TASK_SIZE_MAX = 0x7ffffffff000UL;

inline void user_access_begin_smap() {}
inline void user_access_end_smap() {}

template <typename T>
[[nodiscard]] inline int unsafe_get_user(T* value, const void* uptr)
{
	auto* at = static_cast<const char*>(uptr);
	*value = 0;
	if (mm_util_host::read_faults(at, sizeof(*value)))
		return -EFAULT;
	__builtin_memcpy(value, at, sizeof(*value));
	return 0;
}

} // namespace tarvo
