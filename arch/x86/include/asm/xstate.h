// The XSAVE components the kernel manages: which ones, where each lies in
// the standard and the compacted format, and the boot-time selection.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr unsigned int XFEATURE_MAX = 19;     // components 0..18
constexpr unsigned int XFEATURE_NAMES = 20;   // index 19: the catch-all name
constexpr u64 XFEATURE_MASK_FPSSE = 0x3;
constexpr u64 XFEATURE_MASK_USER_SUPPORTED = 0x602ff;
constexpr u64 XFEATURE_MASK_SUPERVISOR_SUPPORTED = 0xc00;
constexpr u64 XFEATURE_MASK_SUPERVISOR_ALL = 0x9d00;
constexpr u64 XFEATURE_MASK_INDEPENDENT = 0x8000;
constexpr u64 XFEATURE_MASK_USER_DYNAMIC = 0x40000;
constexpr u64 XFEATURE_MASK_USER_RESTORE = 0x600ff;
constexpr u64 XFEATURE_MASK_FULL_RESTORE = 0x60cff;
constexpr u64 XFEATURE_MASK_SIGFRAME_INITOPT = 0x60000;
constexpr u64 XFEATURE_MASK_AVX512 = 0xc0;
constexpr u64 XFEATURE_MASK_USER_DEFAULT = 0x202ff;

// CPUID 0xd sub-leaf ECX bits of a component.
constexpr u32 XSTATE_FLAG_SUPERVISOR = 1u << 0;
constexpr u32 XSTATE_FLAG_ALIGNED64 = 1u << 1;

// Offsets in the standard format, sizes, and CPUID flags, per component.
extern u32 xstate_offset[XFEATURE_MAX];
extern u32 xstate_sizes[XFEATURE_MAX];
extern u32 xstate_comp_flags[XFEATURE_MAX];
// The compacted format is in use (XSAVEC or XSAVES).
extern bool xstate_compacted;

// The component's name; the name of a mask is that of its highest bit.
[[nodiscard]] const char* xfeature_name(unsigned int nr);
// The size the kernel expects of a component; 0 when it has no structure.
[[nodiscard]] u32 xfeature_expected_size(unsigned int nr);
// Fills entries 0 and 1, which are fixed.
void xstate_tables_reset();

// The offset of component nr in a buffer whose compaction bitmap is
// xcomp_bv (the standard offset without the compacted format).
[[nodiscard]] u32 xfeature_offset(u64 xcomp_bv, unsigned int nr);
// The size of a buffer holding the components of mask.
[[nodiscard]] u32 xstate_size_for(u64 mask, bool compacted);

// Boot: the selection on the boot CPU (legacy_size is the FXSAVE size),
// and the register programming on every CPU.
void xsave_system_setup(u32 legacy_size);
void xsave_cpu_setup();

} // namespace tarvo
