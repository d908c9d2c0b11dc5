// Copies between kernel and user memory, which the x86 user-access library
// does not provide yet. Weak references: absent, every copy fails
// (-EFAULT) as if the user range were unmapped.
#pragma once

namespace tarvo {

// The bytes not copied.
__attribute__((weak)) unsigned long _copy_from_user(void* to, const void* from, unsigned long n);
__attribute__((weak)) unsigned long _copy_to_user(void* to, const void* from, unsigned long n);

} // namespace tarvo
