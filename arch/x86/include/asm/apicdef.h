// Local APIC registers and their bits (memory-mapped offsets; in x2APIC
// mode register r is MSR 0x800 + r / 16).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr u32 APIC_DEFAULT_PHYS_BASE = 0xfee00000;

constexpr u32 APIC_ID = 0x20;
constexpr u32 APIC_LVR = 0x30;
constexpr u32 APIC_TASKPRI = 0x80;
constexpr u32 APIC_EOI = 0xb0;
constexpr u32 APIC_LDR = 0xd0;
constexpr u32 APIC_DFR = 0xe0;
constexpr u32 APIC_SPIV = 0xf0;
constexpr u32 APIC_ISR = 0x100;
constexpr u32 APIC_TMR = 0x180;
constexpr u32 APIC_IRR = 0x200;
constexpr u32 APIC_ESR = 0x280;
constexpr u32 APIC_LVTCMCI = 0x2f0;
constexpr u32 APIC_ICR = 0x300;
constexpr u32 APIC_ICR2 = 0x310;
constexpr u32 APIC_LVTT = 0x320;
constexpr u32 APIC_LVTTHMR = 0x330;
constexpr u32 APIC_LVTPC = 0x340;
constexpr u32 APIC_LVT0 = 0x350;
constexpr u32 APIC_LVT1 = 0x360;
constexpr u32 APIC_LVTERR = 0x370;
constexpr u32 APIC_TMICT = 0x380;
constexpr u32 APIC_TMCCT = 0x390;
constexpr u32 APIC_SELF_IPI = 0x3f0;
constexpr u32 APIC_TDCR = 0x3e0;
constexpr u32 APIC_EILVTn(unsigned int n) { return 0x500 + 0x10 * n; }

// The register word holding a vector's bit in the 256-bit ISR, TMR and IRR.
constexpr u32 APIC_VECTOR_TO_REG_OFFSET(unsigned int vector) { return (vector / 32) * 0x10; }
constexpr u32 APIC_VECTOR_TO_BIT(unsigned int vector) { return 1u << (vector % 32); }

constexpr u32 APIC_LVR_MAXLVT(u32 v) { return (v >> 16) & 0xff; }
constexpr u32 APIC_LVR_VERSION(u32 v) { return v & 0xff; }
constexpr u32 APIC_TPRI_MASK = 0xff;
constexpr u32 APIC_SPIV_APIC_ENABLED = 1u << 8;
constexpr u32 APIC_SPIV_FOCUS_DISABLED = 1u << 9;
constexpr u32 APIC_VECTOR_MASK = 0xff;

constexpr u32 APIC_LVT_MASKED = 0x10000;
constexpr u32 APIC_LVT_LEVEL_TRIGGER = 1u << 15;
constexpr u32 APIC_LVT_REMOTE_IRR = 1u << 14;
constexpr u32 APIC_INPUT_POLARITY = 1u << 13;
constexpr u32 APIC_SEND_PENDING = 1u << 12;
constexpr u32 APIC_MODE_MASK = 0x700;
constexpr u32 APIC_DM_FIXED = 0x000;
constexpr u32 APIC_DM_LOWEST = 0x100;
constexpr u32 APIC_DM_SMI = 0x200;
constexpr u32 APIC_DM_NMI = 0x400;
constexpr u32 APIC_DM_INIT = 0x500;
constexpr u32 APIC_DM_STARTUP = 0x600;
constexpr u32 APIC_DM_EXTINT = 0x700;

constexpr u32 APIC_ICR_BUSY = 0x1000;
constexpr u32 APIC_DEST_LOGICAL = 0x800;
constexpr u32 APIC_DEST_PHYSICAL = 0x000;
constexpr u32 APIC_INT_LEVELTRIG = 0x8000;
constexpr u32 APIC_INT_ASSERT = 0x4000;
constexpr u32 APIC_DEST_SELF = 0x40000;
constexpr u32 APIC_DEST_ALLINC = 0x80000;
constexpr u32 APIC_DEST_ALLBUT = 0xc0000;

constexpr u32 APIC_LVT_TIMER_PERIODIC = 0x20000;
constexpr u32 APIC_LVT_TIMER_TSCDEADLINE = 0x40000;
constexpr u32 APIC_TDR_DIV_16 = 0x3;
constexpr u32 APIC_TDR_DIV_TMBASE = 1u << 2;
constexpr u32 APIC_DIVISOR = 16;

constexpr u32 MSR_IA32_APICBASE = 0x1b;
constexpr u64 MSR_IA32_APICBASE_BSP = 1ULL << 8;
constexpr u64 MSR_IA32_APICBASE_EXTD = 1ULL << 10;
constexpr u64 MSR_IA32_APICBASE_ENABLE = 1ULL << 11;
constexpr u64 MSR_IA32_APICBASE_BASE = 0xfffff000ULL;
constexpr u32 MSR_IA32_TSC_DEADLINE = 0x6e0;
constexpr u32 APIC_BASE_MSR = 0x800;
constexpr u32 MSR_IA32_XAPIC_DISABLE_STATUS = 0xbd;

// The error bits of the error-status register, lowest first.
inline constexpr const char* apic_error_names[8] = {
	"Send CS error",	"Receive CS error",	"Send accept error",	  "Receive accept error",
	"Redirectable IPI",	"Send illegal vector",	"Received illegal vector", "Illegal register address",
};

} // namespace tarvo
