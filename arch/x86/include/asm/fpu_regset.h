// FPU state as user space and debuggers see it: conversion between the
// kernel's register buffer (standard or compacted XSAVE format) and the
// standard user format, and the FX and XSTATE register sets.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// What the user image holds: x87 only, x87 and SSE (the FXSAVE image), or
// the full XSAVE image of the user features.
enum class xstate_copy_mode : int { x87 = 0, fx = 1, xsave = 2 };

// A buffer's legacy area, header and components with their layout.
struct xstate_image_source {
	const u8* regs;	      // the task's buffer
	const u8* init_regs;  // the initial values, same format
	u64 user_features;
	const u8* sw_bytes;   // 48 bytes for the software descriptor
};

// Writes the user-format image of size bytes (at least 512; the full
// XSAVE image for mode xsave). pkru is the value reported for component 9.
void xstate_to_user_format(u8* to, unsigned int size, const xstate_image_source* src, u64 mask, u32 pkru,
			   xstate_copy_mode mode);

// Fills the buffer regs (its format as xcomp_bv at byte 520 says) from a
// user-format image: 0, or -EINVAL for a header or MXCSR it refuses.
// *pkru_out gets component 9's value, or 0.
[[nodiscard]] int xstate_from_user_format(u8* regs, const u8* image, u64 user_features, u32 mxcsr_mask,
					  u32* pkru_out);

// The register sets: FX (512 bytes) and XSTATE (the user maximum size).
// get: bytes written or a negative error; set: 0 or a negative error.
[[nodiscard]] int fx_regset_get(task_struct* task, void* to, unsigned int size);
[[nodiscard]] int fx_regset_set(task_struct* task, unsigned int pos, unsigned int count, const void* from);
[[nodiscard]] int xstate_regset_get(task_struct* task, void* to, unsigned int size);
[[nodiscard]] int xstate_regset_set(task_struct* task, unsigned int pos, unsigned int count, const void* from);

} // namespace tarvo
