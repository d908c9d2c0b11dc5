// The FPU area of signal frames: its size, placement below the frame, the
// save into it and the restore from it at signal return.
#pragma once

namespace tarvo {

// The area's size for the current task, and the largest any task can need.
[[nodiscard]] unsigned long fpu_sigframe_size();
[[nodiscard]] unsigned long fpu_sigframe_size_max();
// Reserves the area below sp (64-byte aligned); returns the new sp.
[[nodiscard]] unsigned long fpu_sigframe_alloc(unsigned long sp, unsigned long* area_out, unsigned long* size_out);
[[nodiscard]] bool fpu_copy_to_sigframe(unsigned long user_area, unsigned long size);
// False for an unusable image; the user registers are then initial.
[[nodiscard]] bool fpu_restore_sigframe(unsigned long user_area);
// Puts the user registers in their initial state (a handler starts so).
void fpu_clear_user_regs();

} // namespace tarvo
