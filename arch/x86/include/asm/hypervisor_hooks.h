// Hooks that a hypervisor's guest set-up installs into the processor and
// platform code. Each is inert until its hypervisor's set-up (not part of
// this kernel yet) fills the state it reads and installs it.
#pragma once

#include <asm/percpu.h>
#include <tarvo/types.h>

namespace tarvo {

// --- VMware ---------------------------------------------------------------------

struct vmware_steal_time {
	u64 clock; // stolen time in TSC cycles, written by the hypervisor
	u64 reserved[7];
};

// (cycles * mult) >> shift gives nanoseconds.
struct cyc2ns_data {
	u32 mult;
	u32 shift;
};

extern cyc2ns_data vmware_cyc2ns;
extern unsigned long vmware_tsc_khz;
DECLARE_PER_CPU(vmware_steal_time, vmw_steal_time);

// The full 128-bit product, shifted: shifts of 64 or more take the high half.
u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift);
unsigned long vmware_tsc_khz_get();
u64 vmware_steal_clock(int cpu);

// --- pvclock (KVM and Xen time records) ---------------------------------------------

struct pvclock_vcpu_time_info {
	u32 version;
	u32 pad0;
	u64 tsc_timestamp;
	u64 system_time;
	u32 tsc_to_system_mul;
	s8 tsc_shift;
	u8 flags;
	u8 pad[2];
} __attribute__((packed));
static_assert(sizeof(pvclock_vcpu_time_info) == 32);

unsigned long pvclock_tsc_khz(const pvclock_vcpu_time_info* src);

// --- KVM -------------------------------------------------------------------------------

struct kvm_vcpu_pv_apf_data {
	u32 flags;
	u32 token;
	u8 pad[56];
	u32 enabled;
};

DECLARE_PER_CPU(kvm_vcpu_pv_apf_data, apf_reason);
u32 kvm_read_and_reset_apf_flags();

// --- Xen -------------------------------------------------------------------------------

using xen_hypercall_fn = unsigned long (*)(unsigned long nr, unsigned long a1, unsigned long a2,
					   unsigned long a3);
// The routine that issues hypercalls (a static call in the design).
extern xen_hypercall_fn xen_hypercall;
xen_hypercall_fn xen_hypercall_select();

} // namespace tarvo
