// Hardened user-copy checks: before a variable-length copy between user
// memory and a kernel buffer, the buffer must lie inside one legitimate
// kernel object (a vmalloc area, a slab object's user-copy window, one
// large page-allocator block) and not in kernel text.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// Returns when the copy is allowed; reports and stops otherwise. `to_user`:
// kernel memory is about to be copied out ("exposure"), else written
// ("overwrite").
void __check_object_size(const void* ptr, unsigned long n, bool to_user);

[[noreturn]] void usercopy_report_fatal(const char* kind, const char* detail, bool to_user, unsigned long offset,
					unsigned long len);

// A copy whose size known at build time is exceeded: warns. The caller must
// not perform the copy (it fails it instead).
void __copy_overflow(int size, unsigned long count);

// > 0: checks skipped ("hardened_usercopy=off", set late in start-up).
extern int usercopy_bypass;
void usercopy_late_init();

} // namespace tarvo
