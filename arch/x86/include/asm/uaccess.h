// Access to user memory, and reads of kernel memory that may fault. Every
// access that may fault has an exception-table entry, so a bad address ends
// in an error return instead of an oops.
#pragma once

#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/traps.h>
#include <tarvo/errno.h>
#include <tarvo/types.h>

namespace tarvo {

// Opens and closes user-page access where supervisor-mode access
// prevention is in force: three NOP bytes, patched at start-up to STAC/CLAC
// on processors that have it.
__always_inline void user_access_begin_smap()
{
	asm volatile(ALTERNATIVE("", "stac", ALT_FEATURE) : : [alt_feature] "i"(X86_FEATURE_SMAP) : "memory");
}

__always_inline void user_access_end_smap()
{
	asm volatile(ALTERNATIVE("", "clac", ALT_FEATURE) : : [alt_feature] "i"(X86_FEATURE_SMAP) : "memory");
}

inline bool access_ok(const void* ptr, size_t size)
{
	unsigned long addr = reinterpret_cast<unsigned long>(ptr);
	return size <= TASK_SIZE_MAX && addr <= TASK_SIZE_MAX - size;
}

// Reads one value of 1 to 8 bytes (of any alignment) of user memory inside
// an open user-access window, unchecked: 0, or -EFAULT with *value 0.
template <typename T>
[[nodiscard]] __always_inline int unsafe_get_user(T* value, const void* uptr)
{
	static_assert(sizeof(T) <= sizeof(u64));
	int err;
	T v;
	asm volatile("1:	mov (%[ptr]), %[val]\n"
		     "	xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_IMM_REG, EX_REG_AX, EX_DATA_FLAG_CLEAR_DX, -14))
		     : [err] "=a"(err), [val] "=d"(v)
		     : [ptr] "r"(uptr)
		     : "memory");
	*value = v;
	return err;
}

// Reads one 64-bit word from user memory: 0, or -EFAULT with *value 0.
[[nodiscard]] __always_inline int get_user_u64(u64* value, const u64* uptr)
{
	if (!access_ok(uptr, sizeof(*uptr))) {
		*value = 0;
		return -EFAULT;
	}
	user_access_begin_smap();
	int err = unsafe_get_user(value, uptr);
	user_access_end_smap();
	return err;
}

// Writes one 64-bit word to user memory: 0 or -EFAULT.
[[nodiscard]] __always_inline int put_user_u64(u64 value, u64* uptr)
{
	if (!access_ok(uptr, sizeof(*uptr)))
		return -EFAULT;
	int err;
	user_access_begin_smap();
	asm volatile("1:	movq %[val], (%[ptr])\n"
		     "	xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_IMM_REG, EX_REG_AX, 0, -14))
		     : [err] "=a"(err)
		     : [val] "r"(value), [ptr] "r"(uptr)
		     : "memory");
	user_access_end_smap();
	return err;
}

// Byte copy that stops at a fault; returns the bytes not copied.
__always_inline unsigned long copy_bytes_nofault(void* dst, const void* src, unsigned long n)
{
	asm volatile("1:	rep movsb\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_UACCESS, 0, 0, 0))
		     : "+c"(n), "+D"(dst), "+S"(src)
		     :
		     : "memory");
	return n;
}

// Copies between kernel memory and the user range [uaddr, uaddr + n):
// returns the number of bytes that could not be copied.
[[nodiscard]] inline unsigned long copy_user(void* dst, const void* src, const void* uaddr, unsigned long n)
{
	if (!access_ok(uaddr, n))
		return n;
	user_access_begin_smap();
	unsigned long left = copy_bytes_nofault(dst, src, n);
	user_access_end_smap();
	return left;
}

[[nodiscard]] inline unsigned long copy_from_user(void* dst, const void* usrc, unsigned long n)
{
	return copy_user(dst, usrc, usrc, n);
}

[[nodiscard]] inline unsigned long copy_to_user(void* udst, const void* src, unsigned long n)
{
	return copy_user(udst, src, udst, n);
}

// Reads kernel memory that may not be mapped: 0 or -EFAULT.
[[nodiscard]] inline long copy_from_kernel_nofault(void* dst, const void* src, size_t n)
{
	if (reinterpret_cast<unsigned long>(src) < TASK_SIZE_MAX)
		return -EFAULT;
	return copy_bytes_nofault(dst, src, n) ? -EFAULT : 0;
}

} // namespace tarvo
