// Start-up patching of the kernel's alternative sites, once the boot CPU's
// features are final and before any other CPU runs.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <tarvo/irqflags.h>
#include <tarvo/panic.h>
#include <tarvo/string.h>

namespace tarvo {

// The processor may hold stale copies of bytes just written: make it
// refetch. SERIALIZE where present, else an IRET to the next instruction.
static void serialize_core()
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

void alt_startup_patch()
{
	alt_apply_all(__alt_instructions, __alt_instructions_end);
	alternatives_patched = true;
}

} // namespace tarvo
