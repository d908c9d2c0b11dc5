// Page-fault decisions that depend on the error code and the area's
// access bits only.
#include <asm/fault.h>
#include <asm/uaccess.h>
#include <tarvo/mm_fault.h>

namespace tarvo {

namespace {

constexpr unsigned long VSYSCALL_ADDR = 0xffffffffff600000UL;
constexpr unsigned long USER32_CS = 0x23;
constexpr unsigned long SEGMENT_LDT = 0x4;

} // namespace

bool fault_is_kernel_address(unsigned long address)
{
	return address >= TASK_SIZE_MAX && (address & ~0xfffUL) != VSYSCALL_ADDR;
}

bool fault_access_denied(unsigned long error_code, unsigned long vm_flags)
{
	if (error_code & (ERRCODE_PKEY | ERRCODE_SHADOW_STACK | ERRCODE_ENCLAVE))
		return true;
	if (error_code & ERRCODE_WRITE)
		return !(vm_flags & vmf::write);
	if (error_code & ERRCODE_PROTECTION)
		return true;
	return !(vm_flags & vmf::access);
}

u32 fault_core_flags(unsigned long error_code, bool user)
{
	u32 flags = FAULTF_DEFAULT;
	if (error_code & (ERRCODE_SHADOW_STACK | ERRCODE_WRITE))
		flags |= FAULTF_WRITE;
	if (error_code & ERRCODE_FETCH)
		flags |= FAULTF_EXEC;
	if (user)
		flags |= FAULTF_FROM_USER;
	return flags;
}

unsigned long fault_error_sanitize(unsigned long error_code, unsigned long address)
{
	return address >= TASK_SIZE_MAX ? error_code | ERRCODE_PROTECTION : error_code;
}

bool fault_erratum_100(unsigned long cs, unsigned long address)
{
	return (cs == USER32_CS || (cs & SEGMENT_LDT)) && (address >> 32);
}

} // namespace tarvo
