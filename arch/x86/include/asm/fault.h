// The page-fault error code and the decisions the fault handler takes on
// it alone.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

enum pf_errcode : unsigned long {
	ERRCODE_PROTECTION = 0x1,
	ERRCODE_WRITE = 0x2,
	ERRCODE_USER = 0x4,
	ERRCODE_RESERVED = 0x8,
	ERRCODE_FETCH = 0x10,
	ERRCODE_PKEY = 0x20,
	ERRCODE_SHADOW_STACK = 0x40,
	ERRCODE_ENCLAVE = 0x8000,
	ERRCODE_RMP = 0x80000000,
};

// Whether an area with these access bits (read 1, write 2, exec 4) refuses
// the access the error code describes.
bool fault_access_denied(unsigned long error_code, unsigned long vm_flags);
// The fault-core flags for the error code, from user mode or not.
u32 fault_core_flags(unsigned long error_code, bool user);
// A user fault on a kernel address reads as a protection fault, so that a
// program cannot tell whether the page is mapped.
unsigned long fault_error_sanitize(unsigned long error_code, unsigned long address);
// Erratum 100: a 32-bit task's fault above 4 GiB is retried.
bool fault_erratum_100(unsigned long cs, unsigned long address);
bool fault_is_kernel_address(unsigned long address);

} // namespace tarvo
