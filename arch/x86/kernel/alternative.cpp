// Start-up patching of the kernel's alternative sites, once the boot CPU's
// features are final and before any other CPU runs.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/text_patch.h>
#include <asm/nmi.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tarvo/compiler.h>
#include <tarvo/irqflags.h>
#include <tarvo/notifier.h>
#include <tarvo/panic.h>
#include <tarvo/string.h>

namespace tarvo {

// The processor may hold stale copies of bytes just written: make it
// refetch. SERIALIZE where present, else an IRET to the next instruction.
void serialize_core()
{
	if (boot_cpu_has(X86_FEATURE_SERIALIZE)) {
		asm volatile(".byte 0x0f, 0x01, 0xe8" : : : "memory");
		return;
	}
	unsigned long tmp;
	asm volatile("mov %%ss, %0\n\t"
		     "pushq %q0\n\t"
		     "pushq %%rsp\n\t"
		     "addq $8, (%%rsp)\n\t"
		     "pushfq\n\t"
		     "mov %%cs, %0\n\t"
		     "pushq %q0\n\t"
		     "pushq $1f\n\t"
		     "iretq\n"
		     "1:"
		     : "=&r"(tmp)
		     :
		     : "cc", "memory");
}

// Only this CPU runs the text being written.
void text_patch_early(u8* addr, const u8* bytes, size_t len)
{
	unsigned long flags;
	local_irq_save(flags);
	memcpy(addr, bytes, len);
	serialize_core();
	arch_local_irq_restore(flags);
}

extern "C" void BUG_func()
{
	panic("SMP alternatives: direct call through a null pointer");
}

extern "C" void nop_func() {}

static bool boot_feature_present(unsigned int feature) { return boot_cpu_has(feature); }

static const alt_patch_ops kernel_alt_ops = {
	.feature_present = boot_feature_present,
	.write = text_patch_early,
	.bug_func = reinterpret_cast<void*>(BUG_func),
	.nop_func = reinterpret_cast<void*>(nop_func),
};

void alt_apply_all(alt_record* start, alt_record* end)
{
	if (alt_apply_table(start, end, &kernel_alt_ops))
		panic("SMP alternatives: bad patch data in table %px\n", start);
}

// The breakpoint self-test: a die notifier emulates a call at a known
// INT3, the way live patching emulates one; this checks that the trap
// leaves room below the interrupted stack for the return address.
extern "C" char int3_selftest_ip[];

extern "C" void int3_selftest_magic(unsigned int* word) { WRITE_ONCE(*word, 1); }

static int int3_selftest_notify(notifier_block*, unsigned long action, void* data)
{
	pt_regs* regs = static_cast<die_args*>(data)->regs;
	if (action != DIE_INT3 || !regs || user_mode(regs) ||
	    regs->ip - 1 != reinterpret_cast<unsigned long>(int3_selftest_ip))
		return NOTIFY_DONE;
	regs->sp -= sizeof(unsigned long);
	*reinterpret_cast<unsigned long*>(regs->sp) = regs->ip + 4;	// the end of the 5-byte site
	regs->ip = reinterpret_cast<unsigned long>(int3_selftest_magic);
	return NOTIFY_STOP;
}

static noinline void int3_selftest_run(unsigned int* word)
{
	asm volatile(".globl int3_selftest_ip\n"
		     "int3_selftest_ip:\n\t"
		     "int3\n\t"
		     ".byte 0x0f, 0x1f, 0x40, 0x00\n"
		     : "+D"(word)
		     :
		     : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "cc", "memory");
}

static void int3_selftest()
{
	static notifier_block nb = { .notifier_call = int3_selftest_notify };
	if (register_die_notifier(&nb))
		panic("SMP alternatives: cannot register the breakpoint self-test\n");
	unsigned int word = 0;
	int3_selftest_run(&word);
	if (READ_ONCE(word) != 1)
		panic("SMP alternatives: the breakpoint self-test did not run its call\n");
	(void)unregister_die_notifier(&nb);
}

void alt_startup_patch()
{
	int3_selftest();
	// An NMI handler may run the very code being patched.
	nmi_ignore_begin();
	alt_apply_all(__alt_instructions, __alt_instructions_end);
	smp_alt_startup();
	nmi_ignore_end();
	alternatives_patched = true;
}

} // namespace tarvo
