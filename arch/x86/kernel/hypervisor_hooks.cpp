// Hypervisor hooks of the processor code that need nothing of the
// hypervisor's own set-up beyond the state it fills: VMware steal time,
// the pvclock frequency, the KVM asynchronous page-fault reason word, the
// Xen hypercall instruction choice.
#include <asm/cpufeature.h>
#include <asm/hypervisor_hooks.h>

namespace tarvo {

// --- VMware ---------------------------------------------------------------------

cyc2ns_data vmware_cyc2ns;
unsigned long vmware_tsc_khz;
// Set by the VMware set-up when the hypervisor offers steal time.
bool vmware_steal_time_enabled;
DEFINE_PER_CPU(vmware_steal_time, vmw_steal_time);

unsigned long vmware_tsc_khz_get() { return vmware_tsc_khz; }

u64 vmware_steal_clock(int cpu)
{
	u64 clock = __atomic_load_n(&per_cpu(vmw_steal_time, static_cast<unsigned int>(cpu)).clock, __ATOMIC_RELAXED);
	return mul_u64_u32_shr(clock, vmware_cyc2ns.mult, vmware_cyc2ns.shift);
}

// --- KVM -------------------------------------------------------------------------------

DEFINE_PER_CPU(kvm_vcpu_pv_apf_data, apf_reason);

u32 kvm_read_and_reset_apf_flags()
{
	kvm_vcpu_pv_apf_data& data = this_cpu_var(apf_reason);
	if (!data.enabled)
		return 0;
	u32 flags = data.flags;
	data.flags = 0;
	return flags;
}

// --- Xen -------------------------------------------------------------------------------

// One routine per instruction; arguments in the hypervisor's registers.
template <bool amd>
static unsigned long xen_hypercall_insn(unsigned long nr, unsigned long a1, unsigned long a2, unsigned long a3)
{
	register unsigned long r1 asm("rdi") = a1;
	register unsigned long r2 asm("rsi") = a2;
	register unsigned long r3 asm("rdx") = a3;
	if constexpr (amd)
		asm volatile("vmmcall" : "+a"(nr), "+r"(r1), "+r"(r2), "+r"(r3) : : "memory");
	else
		asm volatile("vmcall" : "+a"(nr), "+r"(r1), "+r"(r2), "+r"(r3) : : "memory");
	return nr;
}

xen_hypercall_fn xen_hypercall;

// AMD and Hygon use VMMCALL, everyone else VMCALL. The vendor is known:
// the boot CPU's early identification runs before any hypervisor set-up.
xen_hypercall_fn xen_hypercall_select()
{
	u8 vendor = boot_cpu_data.vendor;
	xen_hypercall = (vendor == X86_VENDOR_AMD || vendor == X86_VENDOR_HYGON) ? xen_hypercall_insn<true>
										  : xen_hypercall_insn<false>;
	return xen_hypercall;
}

} // namespace tarvo
