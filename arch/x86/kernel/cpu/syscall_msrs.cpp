// The registers that configure the SYSCALL instruction on this processor.
// No system-call entry exists yet: until it does, both entry addresses
// point at a stub that reports the call and stops the machine, so that a
// SYSCALL never runs kernel code on the caller's stack.
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <tarvo/panic.h>

extern "C" char syscall_entry_unbuilt[];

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
	u64 entry = reinterpret_cast<u64>(syscall_entry_unbuilt);
	msr_write(MSR_STAR, SYSCALL_STAR_VALUE);
	msr_write(MSR_LSTAR, entry);
	// Intel processors raise #UD for SYSCALL outside 64-bit mode and keep
	// CSTAR unused.
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL)
		msr_write(MSR_CSTAR, entry);
	// Processors without SYSENTER refuse these; nothing depends on them.
	(void)pv_ops.cpu.write_msr_safe(MSR_SYSENTER_CS, 0, 0);
	(void)pv_ops.cpu.write_msr_safe(MSR_SYSENTER_ESP, 0, 0);
	(void)pv_ops.cpu.write_msr_safe(MSR_SYSENTER_EIP, 0, 0);
	msr_write(MSR_SYSCALL_MASK, SYSCALL_FLAGS_MASK);
}

extern "C" [[noreturn]] void syscall_entry_unbuilt_report(unsigned long nr, unsigned long ip)
{
	panic("System call %ld from %#lx: no system-call entry in this kernel", static_cast<long>(nr), ip);
}

} // namespace tarvo

// Entered by SYSCALL with the caller's stack and GS base, interrupts off
// (the flags mask clears IF): take the kernel's GS base and a stack of its
// own, then report. The frame-pointer chain ends here.
asm(".pushsection .text\n"
    ".globl syscall_entry_unbuilt\n"
    ".type syscall_entry_unbuilt, @function\n"
    "syscall_entry_unbuilt:\n"
    "	swapgs\n"
    "	leaq syscall_unbuilt_stack_top(%rip), %rsp\n"
    "	xorl %ebp, %ebp\n"
    "	movq %rax, %rdi\n"
    "	movq %rcx, %rsi\n"
    "	call syscall_entry_unbuilt_report\n"
    "	ud2\n"
    ".size syscall_entry_unbuilt, . - syscall_entry_unbuilt\n"
    ".popsection\n"
    ".pushsection .bss\n"
    ".balign 16\n"
    "syscall_unbuilt_stack:\n"
    "	.skip 4096\n"
    "syscall_unbuilt_stack_top:\n"
    ".popsection\n");
