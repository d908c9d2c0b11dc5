// The registers that configure the SYSCALL instruction on this processor:
// the 64-bit entry, the compatibility-mode refusal, no SYSENTER.
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <asm/syscall.h>

namespace tarvo {

constexpr u32 MSR_STAR = 0xc0000081;
constexpr u32 MSR_LSTAR = 0xc0000082;
constexpr u32 MSR_CSTAR = 0xc0000083;
constexpr u32 MSR_SYSCALL_MASK = 0xc0000084;
constexpr u32 MSR_SYSENTER_CS = 0x174;
constexpr u32 MSR_SYSENTER_ESP = 0x175;
constexpr u32 MSR_SYSENTER_EIP = 0x176;

static void msr_write(u32 msr, u64 v) { pv_ops.cpu.write_msr(msr, static_cast<u32>(v), static_cast<u32>(v >> 32)); }

void syscall_msrs_setup()
{
	msr_write(MSR_STAR, SYSCALL_STAR_VALUE);
	msr_write(MSR_LSTAR, reinterpret_cast<u64>(syscall_entry));
	// Intel processors raise #UD for SYSCALL outside 64-bit mode and keep
	// CSTAR unused.
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL)
		msr_write(MSR_CSTAR, reinterpret_cast<u64>(syscall_entry_compat_reject));
	// Processors without SYSENTER refuse these; nothing depends on them.
	(void)pv_ops.cpu.write_msr_safe(MSR_SYSENTER_CS, 0, 0);
	(void)pv_ops.cpu.write_msr_safe(MSR_SYSENTER_ESP, 0, 0);
	(void)pv_ops.cpu.write_msr_safe(MSR_SYSENTER_EIP, 0, 0);
	msr_write(MSR_SYSCALL_MASK, SYSCALL_FLAGS_MASK);
}

} // namespace tarvo
