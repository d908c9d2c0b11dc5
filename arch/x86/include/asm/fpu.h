// Per-task FPU state: the floating-point, vector and other extended
// registers each task owns, switched lazily. A task's registers stay in the
// processor after it is switched out; they are saved at the switch and
// loaded back only on its way to user mode, and not at all when this CPU
// still holds exactly that task's state.
//
// Ownership: CPU c holds task T's user registers exactly when c's
// `fpu_regs_owner` is T's record and T's `loaded_cpu` is c. Any other use
// of the registers clears the owner, forcing the next restore.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// The register area of a buffer: the XSAVE area (512-byte legacy area,
// 64-byte header, extended components). The default features always fit:
// a larger default disables XSAVE at boot.
constexpr unsigned int FPU_REGS_AREA_MAX = 4096;
constexpr unsigned int FXSAVE_SIZE = 512;
constexpr unsigned int XSAVE_HDR_OFFSET = 512;
constexpr unsigned int XSAVE_HDR_SIZE = 64;
constexpr unsigned int XSAVE_EXTENDED_OFFSET = FXSAVE_SIZE + XSAVE_HDR_SIZE; // 576

// Legacy-area fields.
constexpr unsigned int FXSAVE_CWD = 0;
constexpr unsigned int FXSAVE_SWD = 2;
constexpr unsigned int FXSAVE_MXCSR = 24;
constexpr unsigned int FXSAVE_MXCSR_MASK = 28;
constexpr unsigned int XSAVE_XSTATE_BV = 512;
constexpr unsigned int XSAVE_XCOMP_BV = 520;
constexpr u64 XCOMP_BV_COMPACTED = 1ULL << 63;

constexpr u32 MXCSR_DEFAULT = 0x1f80;
constexpr u16 FCW_DEFAULT = 0x37f;

struct fpu_perm {
	u64 features; // bit 63: locked (guest permissions)
	u32 kernel_size;
	u32 user_size;
};

constexpr u32 FPU_STATE_ALLOCATED = 1u << 0;
constexpr u32 FPU_STATE_GUEST = 1u << 1;
constexpr u32 FPU_STATE_CONFIDENTIAL = 1u << 2;
constexpr u32 FPU_STATE_IN_USE = 1u << 3;

struct fpu_regs_state {
	u32 size;	    // register area in the kernel's format
	u32 user_bytes;	    // the standard (non-compacted) user format
	u64 xfeatures;	    // features this buffer holds
	u64 user_features;  // features user space may see and set
	u64 xfd;	    // extended-feature-disable value while this buffer is active
	u32 flags;	    // FPU_STATE_*
	alignas(64) u8 regs[FPU_REGS_AREA_MAX];
};

struct task_fpu {
	u32 loaded_cpu; // the CPU that last held this state; ~0u: none
	unsigned long avx512_used_at;
	fpu_regs_state* state; // the embedded buffer or a larger allocated one
	fpu_perm permission;
	fpu_perm guest_permission;
	fpu_regs_state embedded_state;
};

constexpr u32 FPU_NOT_LOADED = ~0u;

struct fpu_size_config {
	u32 max_size;
	u32 default_size;
	u64 max_features;
	u64 default_features;
	u64 legacy_features;
	u64 independent_features;
};

extern fpu_size_config fpu_kernel_config;
extern fpu_size_config fpu_user_config;
extern fpu_regs_state init_fpstate;
extern u32 mxcsr_feature_mask;

// Kernel use of the vector registers.
constexpr unsigned int FPU_KERNEL_X87 = 1;
constexpr unsigned int FPU_KERNEL_MXCSR = 2;
void kernel_fpu_begin_mask(unsigned int mask);
inline void kernel_fpu_begin() { kernel_fpu_begin_mask(FPU_KERNEL_MXCSR); }
void kernel_fpu_end();
[[nodiscard]] bool irq_fpu_usable();

// Save and restore primitives.
void fpu_save_regs(task_fpu* fpu);
void fpu_restore_regs(fpu_regs_state* state, u64 mask);
void fpu_regs_lock();
void fpu_regs_unlock();
void fpu_regs_mark_active();

// Hooks of the task life cycle and of the way to user mode.
void fpu_switch_out(task_struct* prev, unsigned int cpu);
void switch_fpu_return();
void fpu_state_reset(task_fpu* fpu);
int fpu_state_clone(task_struct* dst, u64 clone_flags, bool minimal);
// The current task's state back to the initial values, for a new program.
void fpu_state_flush_for_exec();
void fpu_state_drop(task_fpu* fpu);
void fpu_state_sync(task_fpu* fpu);

// The floating-point signal code of an x87 (16) or SIMD (19) trap, from
// the saved legacy area; 0 for a spurious trap.
[[nodiscard]] int fpu_fault_code(const u8* legacy_area, int trap);

// Boot: per CPU, and once on the boot CPU.
void fpu_cpu_setup();
void fpu_system_setup();
void fpu_check_fdiv();

} // namespace tarvo
