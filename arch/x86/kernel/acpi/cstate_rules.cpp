// Which bus-master flags a processor's deep idle states need, and whether
// an MWAIT hint names a C-state the processor has, from its CPUID leaf 5.
#include <asm/acpi_processor.h>

namespace tarvo {

void acpi_bm_flags_apply(acpi_processor_flags* flags, const x86_cpu_info& c, unsigned int online_cpus)
{
	flags->bm_check = online_cpus == 1 || c.vendor == X86_VENDOR_INTEL;
	switch (c.vendor) {
	case X86_VENDOR_INTEL:
		// Newer Intel processors keep their caches coherent in deep
		// states without arbitration being turned off.
		if (c.family > 0xf || (c.family == 6 && c.model >= 0xf))
			flags->bm_control = 0;
		break;
	case X86_VENDOR_CENTAUR:
		if (c.family > 6 || (c.family == 6 && c.model == 0xf && c.stepping >= 0xe)) {
			flags->bm_check = 1;
			flags->bm_control = 0;
		}
		break;
	case X86_VENDOR_ZHAOXIN:
		flags->bm_check = 1;
		flags->bm_control = 0;
		break;
	case X86_VENDOR_AMD:
		if (c.family >= 0x17) {
			flags->bm_check = 1;
			flags->bm_control = 0;
		}
		break;
	default:
		break;
	}
}

mwait_cstate_check_result mwait_cstate_check(u32 hint, const cpuid_regs& leaf5)
{
	// The hint's type field counts from C1; one past C15 wraps to C0.
	unsigned int type = (((hint >> 4) & 0xf) + 1) & 0xf;
	// EDX holds eight nibbles (C0-C7); types past C7 have none. The
	// shift is done in 64 bits so that it stays defined up to C15.
	u32 shifted = static_cast<u32>(static_cast<u64>(leaf5.edx) >> (4 * type));
	if (!(shifted & 0xf))
		return {mwait_verdict::no_substates, type, shifted};
	constexpr u32 needed = CPUID5_ECX_EXTENSIONS_SUPPORTED | CPUID5_ECX_INTERRUPT_BREAK;
	if ((leaf5.ecx & needed) != needed)
		return {mwait_verdict::no_extensions, type, shifted};
	return {mwait_verdict::ok, type, shifted};
}

} // namespace tarvo
