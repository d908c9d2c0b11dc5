// User memory for the path-name tests: ordinary test memory, except one
// range that faults as an unmapped user page would. A copy stops at the
// first faulting byte and returns the bytes not copied.
#pragma once

#include <tarvo/errno.h>
#include <tarvo/types.h>

namespace fs_names_host {

// Bytes in [fault_start, fault_end) fault; NULL always faults.
extern const char* fault_start;
extern const char* fault_end;
// The highest byte any read of user memory reached.
extern const char* highest_read;

} // namespace fs_names_host

namespace tarvo {

[[nodiscard]] inline unsigned long copy_from_user(void* dst, const void* usrc, unsigned long n)
{
	auto* d = static_cast<char*>(dst);
	auto* s = static_cast<const char*>(usrc);
	for (unsigned long i = 0; i < n; i++) {
		const char* at = s + i;
		if (!s || (at >= fs_names_host::fault_start && at < fs_names_host::fault_end))
			return n - i;
		if (at > fs_names_host::highest_read)
			fs_names_host::highest_read = at;
		d[i] = *at;
	}
	return 0;
}

[[nodiscard]] inline unsigned long copy_to_user(void* udst, const void* src, unsigned long n)
{
	auto* d = static_cast<char*>(udst);
	auto* s = static_cast<const char*>(src);
	for (unsigned long i = 0; i < n; i++) {
		char* at = d + i;
		if (!d || (at >= fs_names_host::fault_start && at < fs_names_host::fault_end))
			return n - i;
		*at = s[i];
	}
	return 0;
}

constexpr unsigned long TASK_SIZE_MAX = 0x7ffffffff000UL;

inline void user_access_begin_smap() {}
inline void user_access_end_smap() {}

// Single reads of the string copy: a read faults when any of its bytes would.
template <typename T>
[[nodiscard]] inline int unsafe_get_user(T* value, const void* uptr)
{
	*value = 0;
	return copy_from_user(value, uptr, sizeof(*value)) ? -EFAULT : 0;
}

// Kernel memory in the tests is always readable.
[[nodiscard]] inline long copy_from_kernel_nofault(void* dst, const void* src, size_t n)
{
	__builtin_memcpy(dst, src, n);
	return 0;
}

} // namespace tarvo
